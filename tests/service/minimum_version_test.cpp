/*
 * Checks the gate that stops a client older than the minimum version in the control service's
 * update manifest. Each test writes server settings into a temporary program folder, scripts the
 * manifest reply of a local fake service and runs the gate with a replaceable launcher for the
 * updater. The outcome is read from three places: the message of the refusal, the launcher calls
 * recorded and the requests the fake received.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/control_plane_fake.h"
#include "records/generation_outcome.h"
#include "service/updater.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

using testing::ControlEndpoint;
using testing::ControlPlaneFake;
using testing::FakeReply;

class MinimumVersionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could otherwise take the requests meant for the local fake.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(name, std::nullopt);
    fake_ = std::make_unique<ControlPlaneFake>();
  }
  void enable(const std::string& base_url) {
    ojson settings = {{"server", {{"enabled", true}, {"base_url", base_url}}}};
    testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, settings.dump());
  }
  // Runs the gate; returns the message of ClientUpdateRequired, "" when it passed.
  std::string gate(const std::string& version, ClientUpdateLauncher launch = {}) {
    // The default launcher records the latest version and base URL as "version@url" and reports
    // that no updater started, so the refusal asks for a manual download.
    if (!launch) launch = [this](const ojson& manifest, const std::string& base) {
      launched_.push_back(manifest.value("latest_version", "") + "@" + base);
      return false;
    };
    try {
      enforce_minimum_client_version_with(root_.path(), version, transport_, launch);
      return "";
    } catch (const ClientUpdateRequired& e) {
      // Only the refusal becomes text. Transport and parse failures pass through, which the
      // unreadable manifest test relies on.
      return e.message();
    }
  }

  testing::EnvGuard env_;
  testing::TempDir root_;
  std::unique_ptr<ControlPlaneFake> fake_;
  // The wait function returns at once, so pauses the transport makes through it cost the tests no
  // time.
  ControlTransport transport_{[](std::chrono::milliseconds) {}};
  std::vector<std::string> launched_;
};

TEST_F(MinimumVersionGate, NothingIsAskedWhileTheServiceIsOff) {
  // No settings file exists yet, so this covers the defaults; the second call covers a service
  // that has an address but is switched off.
  EXPECT_EQ(gate("2026v05.07"), "");
  ojson off = {{"server", {{"enabled", false}, {"base_url", fake_->base_url()}}}};
  testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, off.dump());
  EXPECT_EQ(gate("2026v05.07"), "");
  EXPECT_EQ(fake_->received_all().size(), 0u);
}

TEST_F(MinimumVersionGate, ComparesTheClientWithTheManifestMinimum) {
  // Blanks and trailing slashes are added on purpose: the launcher must still receive the plain
  // base URL, as the check after the loop shows.
  enable("  " + fake_->base_url() + "//  ");
  const std::string stopped = "当前版本已停止使用，必须更新到 2026v06.01。自动更新未启动，请下载安装最新完整客户端。";
  struct Case {
    std::string name;
    std::string minimum;
    std::string message;
  };
  // Versions compare by their numbers, not as text: "2026v5.7" equals the client's "2026v05.07"
  // and lets it pass, as does a missing or blank minimum.
  const std::vector<Case> cases = {
      {"no minimum", "", ""},
      {"blank minimum", "   ", ""},
      {"an older minimum", "2026v04.30", ""},
      {"the same version written otherwise", "2026v5.7", ""},
      {"a newer minimum", "2026v06.01", stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(ControlEndpoint::update_manifest, {FakeReply::manifest(c.minimum, "2026v06.01")});
    EXPECT_EQ(gate("2026v05.07"), c.message);
  }
  // One entry for five cases: the launcher runs only when the client is refused.
  EXPECT_EQ(launched_, std::vector<std::string>{"2026v06.01@" + fake_->base_url()});
  for (const auto& got : fake_->received(ControlEndpoint::update_manifest)) {
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target.substr(0, got.target.find('?')), "/api/v1/client/update-manifest");
    EXPECT_EQ(got.query.at("client_version"), "2026v05.07");
  }
}

TEST_F(MinimumVersionGate, TellsWhetherTheUpdaterStarted) {
  enable(fake_->base_url());
  fake_->set_standing(ControlEndpoint::update_manifest, FakeReply::manifest("2027v01.01"));
  EXPECT_EQ(gate("2026v05.07", [](const ojson&, const std::string&) { return true; }),
            "当前版本已停止使用，必须更新到 2027v01.01。更新程序已启动，请完成更新后重新打开软件。");
  // A launcher that throws counts as one that did not start; its error must not replace the update
  // message.
  EXPECT_EQ(gate("2026v05.07", [](const ojson&, const std::string&) -> bool { throw Error("更新程序不存在"); }),
            "当前版本已停止使用，必须更新到 2027v01.01。自动更新未启动，请下载安装最新完整客户端。");
}

// The gate fails closed: without a readable manifest the call throws and does not let the client
// pass. An error status keeps its number in the code, while a 200 reply whose body is not a JSON
// object gives E-GENERATION.
TEST_F(MinimumVersionGate, AManifestThatCannotBeReadFailsTheGate) {
  enable(fake_->base_url());
  struct Case {
    std::string name;
    FakeReply reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"error status", FakeReply::error_detail("维护中", 503), "HTTP-503"},
      {"an HTML page", [] {
         FakeReply r = FakeReply::html_page(200);
         return r;
       }(), "E-GENERATION"},
      {"a JSON list", FakeReply::json(ojson::array({1, 2})), "E-GENERATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(ControlEndpoint::update_manifest, {c.reply});
    std::exception_ptr failure;
    try {
      gate("2026v05.07");
    } catch (...) {
      failure = std::current_exception();
    }
    // Stops here if nothing was thrown, since the lines below need an exception to inspect.
    ASSERT_TRUE(failure);
    EXPECT_EQ(error_code(failure), c.code) << failure_text(failure);
  }
  // An unreadable manifest must not start an update either.
  EXPECT_TRUE(launched_.empty());
}

}  // namespace
}  // namespace kestrune::service
