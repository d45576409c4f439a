// The real program asks the control-plane service for the provider keys before
// its window exists, and stops with an explanation when it gets none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/control_plane_fake.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ControlEndpoint;
using testing::FakeReply;

// Members are built anew for each test, so tests share no folder or fake service, but the cases
// looped over inside one test do.
class CredentialStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "run");
    exe_ = dir_ / "runtime" / "tolvendrix";
    // Running a copy lets the settings file written below sit beside the executable without
    // touching the build folder.
    fs::copy_file(KESTRUNE_APP_BINARY, exe_);
    nlohmann::ordered_json settings = {{"server", {{"enabled", true}, {"base_url", fake_.base_url()}}}};
    testing::write_file(dir_ / "runtime" / "runtime_api_config.json", settings.dump());
  }
  // Runs the program without a display: it must end before it would need one.
  testing::RunResult run() {
    return testing::run_program({exe_.string()},
                                {"APPDATA=" + (dir_ / "roaming").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
                                 "KESTRUNE_DIALOG_SINK=" + (dir_ / "dialogs.jsonl").string(), "DISPLAY",
                                 "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
                                120);
  }
  std::string dialogs() {
    std::error_code ec;
    // With no dialog file this gives an empty string, so a run that showed nothing fails on the
    // missing message instead of on reading the file.
    return fs::exists(dir_ / "dialogs.jsonl", ec) ? testing::read_file(dir_ / "dialogs.jsonl") : "";
  }
  fs::path credential_cache() const { return dir_ / "roaming" / "Pelorin_Auth" / "runtime_credential.bin"; }

  testing::TempDir dir_holder_;
  // Initialized from dir_holder_, which must therefore stay declared before it.
  fs::path dir_ = dir_holder_.path();
  fs::path exe_;
  testing::ControlPlaneFake fake_;
};

TEST_F(CredentialStartup, NoImageKeyOrNoAnswerStopsTheStartWithAMessage) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool cached;
  };
  // Only the first reply delivers credentials, so it alone is expected to leave a cache file, even
  // though the start still stops for want of an image key.
  const std::vector<Case> cases = {
      {"keys without an image key", FakeReply::credentials({{"chat", "sk-chat"}}, "2099-01-01T00:00:00Z"), true},
      {"client version refused", FakeReply::upgrade_required(), false},
      {"service error", FakeReply::error_detail("维护中", 503), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder: the first case's cache file would otherwise fail the later
    // checks that none exists, and an old dialog could satisfy the message check.
    fs::remove(dir_ / "dialogs.jsonl");
    fs::remove(credential_cache());
    const size_t before = fake_.count(ControlEndpoint::credentials);
    fake_.script(ControlEndpoint::credentials, {c.reply});
    const auto result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    // The fake's count carries over between cases, so the difference shows exactly one request per
    // start, with no retry after a 503.
    EXPECT_EQ(fake_.count(ControlEndpoint::credentials), before + 1);
    const std::string shown = dialogs();
    EXPECT_NE(shown.find("安全凭证获取失败："), std::string::npos) << shown;
    // The message must not reveal a key that was received; only the first case can trip this.
    EXPECT_EQ(shown.find("sk-chat"), std::string::npos);
    EXPECT_EQ(fs::exists(credential_cache()), c.cached);
  }
}

}  // namespace
}  // namespace kestrune
