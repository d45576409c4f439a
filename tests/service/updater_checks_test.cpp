// The window's three update checks against the loopback control plane: with
// the service off nothing is asked; with it on, the runtime configuration and
// the keys are brought up to date and reported, and failures come back as
// text, never as an exception.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "platform/keystore.h"
#include "service/credential_cache.h"
#include "service/runtime_config.h"
#include "service/updater.h"
#include "service_client_fixture.h"

namespace kestrune::service {
namespace {

using testing::ControlEndpoint;
using testing::FakeReply;
using testing::sample_runtime_config;

// The callback holds a pointer to this object, so a Progress has to stay alive and in place until
// the check that reports into it has returned.
struct Progress {
  std::vector<std::string> reports;
  UpdateProgress callback() {
    return [this](double value, const std::string& message) {
      // The cast drops the fraction, so 99.9 would be recorded as "99" and only a value that
      // reached 100 reads "100".
      reports.push_back(std::to_string(static_cast<int>(value)) + " " + message);
    };
  }
};

// Turns the five booleans into one string in a fixed order, so a single comparison also proves
// that the flags not named are unset: runtime and keys alone, with checked, give "checked runtime
// keys ". Each word keeps its trailing blank, which the expected strings must repeat.
std::string flags(const UpdateCheckResult& r) {
  std::string out;
  if (r.checked) out += "checked ";
  if (r.runtime_updated) out += "runtime ";
  if (r.credentials_updated) out += "keys ";
  if (r.client_update_available) out += "client ";
  if (r.entry_updated) out += "entry ";
  return out;
}

class UpdaterChecks : public ServiceClientTest {
 protected:
  // The three checks with the test's context, the visible one reporting into
  // `progress`.
  std::vector<std::pair<std::string, UpdateCheckResult>> all_checks(Progress& progress) {
    // A braced list is evaluated from left to right, so the visible check runs first, and all
    // three have finished before a caller sees the first result.
    return {{"visible", check_updates_in_app_with(context_, progress.callback())},
            {"entrance", check_entry_updates_with(context_)},
            {"runtime", check_runtime_and_version_with(context_)}};
  }
};

TEST_F(UpdaterChecks, WithTheServiceOffNothingIsAsked) {
  // The pass without a settings file has to come first, because the second pass writes one.
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "switched off" : "no settings file");
    if (file) server(fake_->base_url(), false);
    Progress progress;
    for (const auto& [name, r] : all_checks(progress)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(flags(r), "");
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.base_url, "");
      EXPECT_EQ(r.manifest, ojson::object());
    }
    EXPECT_TRUE(progress.reports.empty());
  }
  // Looked at once after both passes, so it covers all six calls.
  EXPECT_TRUE(fake_->received_all().empty());
}

TEST_F(UpdaterChecks, ANewConfigurationAndNewKeysAreReportedAndInstalled) {
  // The extra slash is there to be dropped: the result's base_url is compared below with the
  // address without it.
  server(fake_->base_url() + "/");
  fake_->set_standing(ControlEndpoint::credentials,
                      FakeReply::credentials(ojson{{"image", "fake-image-key"}}, "2099-01-01T00:00:00Z", 5));
  fake_->script(ControlEndpoint::runtime_config, {FakeReply::runtime_config(sample_runtime_config(2), 5)});
  Progress progress;
  const auto r = check_updates_in_app_with(context_, progress.callback());
  EXPECT_EQ(flags(r), "checked runtime keys ");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.base_url, fake_->base_url());
  EXPECT_EQ(progress.reports, (std::vector<std::string>{"0 正在检查软件更新……", "100 运行配置/API Key已更新"}));
  EXPECT_EQ(active_runtime_config(root_.path())["image"]["active_route"], "fake_route");
  EXPECT_EQ(platform::KeyStore::instance().get(IMAGE_API_KEY_VAR), "fake-image-key");
  // The check and the key installation together cost one fetch; this count is the baseline for the
  // second half.
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 1u) << "the fresh cache serves the install";

  // Asked again with nothing new: up to date, no further key fetch.
  fake_->script(ControlEndpoint::runtime_config, {FakeReply::runtime_config(sample_runtime_config(2), 5),
                                                  FakeReply::runtime_config(sample_runtime_config(2), 5)});
  Progress again;
  const auto same = check_runtime_and_version_with(context_);
  EXPECT_EQ(flags(same), "checked ");
  EXPECT_EQ(check_updates_in_app_with(context_, again.callback()).error, "");
  EXPECT_EQ(again.reports.back(), "100 当前已是最新版本");
  // The count runs from the start of the test, so an unchanged 1 means that neither repeated check
  // fetched keys.
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 1u);
  // The entrance check asks for nothing yet.
  EXPECT_EQ(flags(check_entry_updates_with(context_)), "");
  // Covers the visible and runtime checks above as well as the entrance one.
  EXPECT_EQ(fake_->count(ControlEndpoint::update_manifest), 0u);
}

TEST_F(UpdaterChecks, FailuresComeBackAsText) {
  struct Case {
    const char* name;
    std::vector<FakeReply> config_replies;
    std::vector<FakeReply> credential_replies;
    bool runtime_error;  // the refresh itself failed
  };
  // The first two cases fail at the configuration request. The third gets a valid configuration
  // and fails at the keys, and still must report neither part as updated.
  const std::vector<Case> cases = {
      {"the service answers with an error", {FakeReply::error_detail("维护中", 503)}, {}, true},
      {"a gateway page", {FakeReply::html_page(502)}, {}, true},
      {"the key fetch fails", {FakeReply::runtime_config(sample_runtime_config(2), 9)},
       {FakeReply::error_detail("凭证服务维护中", 503)}, true},
  };
  server(fake_->base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(ControlEndpoint::runtime_config, c.config_replies);
    if (!c.credential_replies.empty()) fake_->script(ControlEndpoint::credentials, c.credential_replies);
    Progress progress;
    const auto r = check_updates_in_app_with(context_, progress.callback());
    EXPECT_EQ(flags(r), "");
    EXPECT_FALSE(r.error.empty());
    // Both sides are booleans: with runtime_error true the right side is false, so the text must
    // not be empty.
    EXPECT_EQ(r.runtime_error.empty(), !c.runtime_error);
    EXPECT_EQ(progress.reports, std::vector<std::string>{"0 正在检查软件更新……"}) << "no all-clear after a failure";
    // The cases run in one fixture, so a key left by an earlier case would show here too.
    EXPECT_TRUE(platform::KeyStore::instance().snapshot().empty());
  }
}

// rfind from position 0 can match only at the very start, so it gives 0 for the prefix and npos
// for anything else. It needs no fixture, as nothing is requested.
TEST(UpdaterDownloadPage, IsAnHttpsAddress) {
  EXPECT_EQ(download_page_address().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace kestrune::service
