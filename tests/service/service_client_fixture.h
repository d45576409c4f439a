#pragma once
// A service client pointed at a loopback fake service: its own program folder,
// per-user folders, key store contents and clock, and a transport that does
// not pause between its two tries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "fakes/control_plane_fake.h"
#include "platform/keystore.h"
#include "service/client_context.h"
#include "service/control_settings.h"
#include "support/test_support.h"

namespace kestrune::service {

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(name, std::nullopt);
    env_.set("APPDATA", (home_ / "roaming").string())
        .set("LOCALAPPDATA", (home_ / "local").string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_DATA_HOME", (home_ / "data").string())
        .set("HOME", (home_ / "home").string());
    platform::KeyStore::instance().clear();
    fake_ = std::make_unique<testing::ControlPlaneFake>();
    now_ = std::chrono::sys_days(std::chrono::year{2026} / 5 / 7) + std::chrono::hours(10);
    context_.root = root_.path();
    context_.transport = &transport_;
    context_.now = [this] { return now_; };
  }
  void TearDown() override { platform::KeyStore::instance().clear(); }

  // runtime_api_config.json with the service switched on (or off) at `base_url`.
  void server(const std::string& base_url, bool enabled = true) {
    ojson settings = {{"server", {{"enabled", enabled}, {"base_url", base_url}}}};
    testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, settings.dump());
  }
  void enable() { server(fake_->base_url()); }

  // An ISO time `offset` away from the test's now, in UTC with "Z".
  std::string iso(std::chrono::seconds offset) const {
    const auto at = std::chrono::time_point_cast<std::chrono::seconds>(now_ + offset);
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{at - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return text;
  }

  // What a missing file reads as.
  static std::string file_or_none(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) ? testing::read_file(p) : "<none>";
  }

  // The fake got exactly one POST at `target` for `endpoint`, whose body holds
  // the client's fields and then `more`.
  void expect_one_post(testing::ControlEndpoint endpoint, const std::string& target, const ojson& more = ojson::object()) {
    const auto got = fake_->received(endpoint);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, target);
    ojson want = client_identity_fields();
    want["client_version"] = CLIENT_VERSION();
    for (const auto& [k, v] : more.items()) want[k] = v;
    EXPECT_EQ(got[0].json().dump(), want.dump());
    // Nothing about keys travels to the service.
    EXPECT_EQ(got[0].headers.count("authorization"), 0u);
  }

  testing::EnvGuard env_;
  testing::TempDir root_, home_;
  std::unique_ptr<testing::ControlPlaneFake> fake_;
  ControlTransport transport_{[](std::chrono::milliseconds) {}};
  std::chrono::system_clock::time_point now_;
  ServiceClientContext context_;
};

}  // namespace kestrune::service
