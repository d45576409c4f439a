// The run command in smoke mode, started by a user who is not root and by the
// same user through plain sudo, with a provider key in that user's
// environment: the program runs as that user and is given the key. A
// throw-away user is made for it, so it needs root; without sudo on the
// machine the sudo half is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The account tools live in the system folders, which a test's own PATH may
// leave out; they are looked up there too and called by their full path.
std::string find_tool(const std::string& program) {
  for (const char* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path candidate = fs::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a throw-away user needs root";
    for (const char* tool : {"useradd", "userdel", "setpriv", "xvfb-run"})
      if (find_tool(tool).empty()) GTEST_SKIP() << tool << " is missing";
    user_ = "kestrune_run_" + std::to_string(::getpid());
    home_ = dir_.path() / "home";
    ASSERT_EQ(testing::run_program({find_tool("useradd"), "--create-home", "--home-dir", home_.string(), "--shell", "/bin/sh",
                                    user_})
                  .status,
              0);
    made_ = true;
    // The program in a folder of the user's own: its settings and logs go
    // beside it.
    fs::create_directories(dir_.path() / "app");
    program_ = dir_.path() / "app" / "tolvendrix";
    fs::copy_file(KESTRUNE_APP_BINARY, program_);
    ASSERT_EQ(testing::run_program({find_tool("chown"), "-R", user_ + ":", (dir_.path() / "app").string()}).status, 0);
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  void TearDown() override {
    if (!sudoers_.empty()) fs::remove(sudoers_);
    if (made_) testing::run_program({find_tool("userdel"), "--remove", user_});
  }
  // `command` run as the throw-away user with a key in its environment.
  testing::RunResult as_user(const std::vector<std::string>& command) {
    std::vector<std::string> argv{find_tool("setpriv"),     "--reuid=" + user_, "--regid=" + user_, "--init-groups",
                                  "env",         "-i",               "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + home_.string(),          "USER=" + user_,
                                  "QVRN_IMAGE_API_KEY=sk-run-command-test"};
    argv.insert(argv.end(), command.begin(), command.end());
    return testing::run_program(argv, {}, 300);
  }
  std::string script() const { return std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../scripts/run.sh"; }

  testing::TempDir dir_;
  std::string user_;
  fs::path home_;
  fs::path program_;
  fs::path sudoers_;
  bool made_ = false;
};

TEST_F(RunCommand, RunsAsTheCallerWithTheCallersKeyAlsoThroughSudo) {
  const testing::RunResult plain = as_user(
      {"KESTRUNE_RUN_SMOKE=1", "KESTRUNE_RUN_SMOKE_TIMEOUT=120", "KESTRUNE_RUN_PROGRAM=" + program_.string(), "bash", script()});
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_NE(plain.output.find("smoke: user " + user_ + "\n"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("smoke: keys QVRN_IMAGE_API_KEY "), std::string::npos) << plain.output;
  EXPECT_EQ(plain.output.find("sk-run-command-test"), std::string::npos) << "a key never shows";

  if (find_tool("sudo").empty()) GTEST_SKIP() << "sudo is missing: the sudo half is not run";
  sudoers_ = "/etc/sudoers.d/" + user_;
  std::ofstream(sudoers_) << user_ << " ALL=(root) NOPASSWD: ALL\n";
  fs::permissions(sudoers_, fs::perms::owner_read | fs::perms::group_read);
  // Plain sudo resets the environment: the key is gone from the script's own.
  const testing::RunResult through_sudo = as_user({"sudo", "-n", "env", "KESTRUNE_RUN_SMOKE=1", "KESTRUNE_RUN_SMOKE_TIMEOUT=120",
                                                   "KESTRUNE_RUN_PROGRAM=" + program_.string(), "bash", script()});
  ASSERT_EQ(through_sudo.status, 0) << through_sudo.output;
  EXPECT_NE(through_sudo.output.find("smoke: user " + user_ + "\n"), std::string::npos) << through_sudo.output;
  EXPECT_NE(through_sudo.output.find("smoke: keys QVRN_IMAGE_API_KEY "), std::string::npos) << through_sudo.output;
}

}  // namespace
}  // namespace kestrune
