// The run command in smoke mode, started by a user who is not root and by the
// same user through plain sudo, with a provider key in that user's
// environment: the program runs as that user and is given the key. A
// throw-away user is made for it, so it needs root; without sudo on the
// machine the sudo half is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

// The files the build lists as read beside the program, by their path below
// the program's folder.
std::vector<std::string> program_files() {
  const fs::path build = fs::path(KESTRUNE_APP_BINARY).parent_path().parent_path();
  std::ifstream in(build / "program_files");
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  return files;
}

// The program as the build lays it out, under `build`: the program in "app"
// with every file it reads beside itself, and the build's list of them.
fs::path copy_built_program(const fs::path& build) {
  const fs::path from = fs::path(KESTRUNE_APP_BINARY).parent_path();
  fs::create_directories(build / "app");
  fs::copy_file(KESTRUNE_APP_BINARY, build / "app" / "tolvendrix");
  for (const std::string& file : program_files()) {
    fs::create_directories((build / "app" / fs::u8path(file)).parent_path());
    fs::copy_file(from / fs::u8path(file), build / "app" / fs::u8path(file));
  }
  fs::copy_file(from.parent_path() / "program_files", build / "program_files");
  return build / "app" / "tolvendrix";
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
    program_ = copy_built_program(dir_.path());
    ASSERT_EQ(testing::run_program({find_tool("chown"), "-R", user_ + ":", (dir_.path() / "app").string()}).status, 0);
    // The scripts too: a clone under a folder only its owner may enter
    // (mktemp -d) is out of the user's reach.
    fs::create_directories(dir_.path() / "scripts");
    for (const char* name : {"run.sh", "setup.sh"})
      fs::copy_file(fs::path(KESTRUNE_TEST_SOURCE_DIR) / ".." / "scripts" / name, dir_.path() / "scripts" / name);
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
  std::string script() const { return (dir_.path() / "scripts" / "run.sh").string(); }

  // The throw-away user reaches the program's folder whatever TMPDIR is.
  testing::TempDir dir_{testing::TempDir::ForOtherUsers{}};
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

// The smoke mode checks the files the program reads beside itself before it
// starts anything: each one missing fails it, naming the file, and a program
// that lacks none of them gets as far as its window.
TEST(RunCommandSmoke, FailsWhenAFileBesideTheProgramIsMissing) {
  const std::vector<std::string> files = program_files();
  ASSERT_FALSE(files.empty()) << "the build lists no file beside the program";
  for (const char* needed : {"title_templates/TEMU标题格式.xlsx", "title_templates/亚马逊标题格式.xlsx",
                             "tolvendrix-keeper", "mockup_integrity.json"})
    EXPECT_NE(std::find(files.begin(), files.end(), needed), files.end()) << needed;
  const std::string script = std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../scripts/run.sh";
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    testing::TempDir dir;
    const fs::path program = copy_built_program(dir.path());
    fs::remove(program.parent_path() / fs::u8path(file));
    const testing::RunResult run = testing::run_program(
        {"/usr/bin/env", "KESTRUNE_RUN_SMOKE=1", "KESTRUNE_RUN_PROGRAM=" + program.string(), "bash", script}, {}, 120);
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("smoke: missing beside the program: " + (program.parent_path() / fs::u8path(file)).string()),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("viewable"), std::string::npos) << run.output;
  }
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is missing";
  testing::TempDir dir;
  const fs::path program = copy_built_program(dir.path());
  const testing::RunResult whole = testing::run_program(
      {"/usr/bin/env", "KESTRUNE_RUN_SMOKE=1", "KESTRUNE_RUN_SMOKE_TIMEOUT=120", "KESTRUNE_RUN_PROGRAM=" + program.string(),
       "bash", script},
      {}, 300);
  EXPECT_EQ(whole.status, 0) << whole.output;
  EXPECT_NE(whole.output.find("is viewable"), std::string::npos) << whole.output;
}

}  // namespace
}  // namespace kestrune
