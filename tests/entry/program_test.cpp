// The real program on the test display: it maps its window, refuses a second
// copy, admits a new one after the first was killed, and ends with status 0
// when its window is closed.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"
#include "support/x11_windows.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "KestruneAI 2026v05.07";

// The libraries a 64-bit executable names as needed (its DT_NEEDED entries).
std::vector<std::string> needed_libraries(const fs::path& exe) {
  const std::string elf = testing::read_file(exe);
  auto at = [&](std::uint64_t offset, auto& out) {
    if (offset + sizeof out > elf.size()) throw std::runtime_error("cut short");
    std::memcpy(&out, elf.data() + offset, sizeof out);
  };
  Elf64_Ehdr header{};
  at(0, header);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (size_t i = 0; i < segments.size(); ++i) at(header.e_phoff + i * header.e_phentsize, segments[i]);
  // Addresses to file offsets through the loaded segments.
  auto offset_of = [&](std::uint64_t address) -> std::uint64_t {
    for (const auto& s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return address - s.p_vaddr + s.p_offset;
    throw std::runtime_error("address outside the file");
  };
  std::vector<std::uint64_t> names;
  std::uint64_t strings = 0;
  for (const auto& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    for (std::uint64_t off = s.p_offset; off + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      at(off, entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) names.push_back(entry.d_un.d_val);
      if (entry.d_tag == DT_STRTAB) strings = offset_of(entry.d_un.d_ptr);
    }
  }
  std::vector<std::string> out;
  for (std::uint64_t name : names) out.emplace_back(elf.c_str() + strings + name);
  return out;
}

bool maps_library(pid_t pid, std::string_view library) {
  std::error_code ec;
  const fs::path maps = "/proc/" + std::to_string(pid) + "/maps";
  return fs::exists(maps, ec) && testing::read_file(maps).find(library) != std::string::npos;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb could not be started";
    fs::create_directories(dir_ / "runtime");
    exe_ = dir_ / "runtime" / "tolvendrix";
    fs::copy_file(KESTRUNE_APP_BINARY, exe_);
    env_ = {"APPDATA=" + (dir_ / "roaming").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
            "KESTRUNE_DIALOG_SINK=" + (dir_ / "dialogs.jsonl").string(), "DISPLAY=" + display_.name()};
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // With `stderr_file`, the copy's standard error goes there.
  pid_t start(const std::vector<std::string>& args = {}, const fs::path& stderr_file = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!stderr_file.empty()) {
        const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
      }
      for (const auto& kv : env_) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv{const_cast<char*>(exe_.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe_.c_str(), argv.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  int wait_exit(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string dialogs() {
    std::error_code ec;
    return fs::exists(dir_ / "dialogs.jsonl", ec) ? testing::read_file(dir_ / "dialogs.jsonl") : "";
  }

  // Each test has a display of its own: parallel tests must not find and
  // close each other's windows.
  testing::PrivateDisplay display_;
  testing::TempDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  fs::path exe_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(Program, MapsItsWindowAndEndsWithZeroWhenClosed) {
  pid_t pid = start({"--updated"});
  auto window = testing::wait_for_mapped_window(kTitle, 20000, display_.name());
  ASSERT_TRUE(window) << "no window titled " << kTitle;
  ASSERT_TRUE(testing::request_window_close(*window, display_.name()));
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(dialogs(), "");
  // The fault log is opened beside the executable.
  EXPECT_TRUE(fs::exists(dir_ / "runtime" / "日志" / "运行异常诊断.log"));
}

TEST_F(Program, OpensThePictureLibraryAfterItsWindowShowsNotAtStart) {
  // The executable itself does not name libvips (nor the hundred-odd
  // libraries behind it): nothing loads it before main.
  const std::vector<std::string> needed = needed_libraries(exe_);
  ASSERT_FALSE(needed.empty());
  for (const std::string& library : needed) EXPECT_EQ(library.find("libvips"), std::string::npos) << library;
  // With the shipped icon beside it, the title bar's icon is fitted through
  // the library once the window shows: the library comes, and the program
  // lives on and ends normally.
  fs::copy_file(fs::path(KESTRUNE_APP_BINARY).parent_path() / "app_icon.png", dir_ / "runtime" / "app_icon.png");
  pid_t pid = start({"--updated"});
  auto window = testing::wait_for_mapped_window(kTitle, 20000, display_.name());
  ASSERT_TRUE(window) << "no window titled " << kTitle;
  bool opened = false;
  for (int i = 0; i < 2000 && !(opened = maps_library(pid, "libvips-cpp.so")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(opened) << "the picture library was never opened";
  ASSERT_TRUE(testing::request_window_close(*window, display_.name()));
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(dialogs(), "");
}

TEST_F(Program, SecondCopyIsRefusedAndAdmittedAfterTheFirstIsKilled) {
  pid_t first = start();
  ASSERT_TRUE(testing::wait_for_mapped_window(kTitle, 20000, display_.name()));

  pid_t second = start();
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_EQ(dialogs(),
            "{\"icon\":\"info\",\"title\":\"KestruneAI\",\"message\":\"软件已经在运行，请勿重复打开。\",\"type\":\"ok\"}\n");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first copy is not disturbed

  ::kill(first, SIGKILL);
  EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
  pid_t third = start();
  auto window = testing::wait_for_mapped_window(kTitle, 20000, display_.name());
  ASSERT_TRUE(window);
  ASSERT_TRUE(testing::request_window_close(*window, display_.name()));
  EXPECT_EQ(wait_exit(third), 0);
}

TEST_F(Program, UncreatableLockFileIsExplainedInsteadOfSilence) {
  // A runtime folder of locks that is a file: the lock cannot be created.
  fs::remove_all(dir_ / "run");
  testing::write_file(dir_ / "run", "not a folder");
  testing::write_file(dir_ / "roaming", "not a folder either");
  pid_t pid = start();
  EXPECT_EQ(wait_exit(pid), 0);
  std::string shown = dialogs();
  EXPECT_NE(shown.find("\"icon\":\"error\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("单实例"), std::string::npos) << shown;
}

// However a start ends before its window, or ends on a fault, it says why in
// Chinese on standard error and in the fault log beside the executable, also
// when its box went elsewhere (here: the dialog sink).
TEST_F(Program, EveryEndOfTheStartIsSaidOnStandardErrorAndInTheFaultLog) {
  const fs::path fault_log = dir_ / "runtime" / "日志" / "运行异常诊断.log";
  auto said = [&](const fs::path& err, const std::string& words) {
    const std::string text = fs::exists(err) ? testing::read_file(err) : "";
    const std::string log = fs::exists(fault_log) ? testing::read_file(fault_log) : "";
    EXPECT_NE(text.find("KestruneAI：" + words), std::string::npos) << text;
    EXPECT_NE(log.find("KestruneAI：" + words), std::string::npos) << log;
  };

  // A second copy while the first runs.
  pid_t first = start({}, dir_ / "first.txt");
  auto window = testing::wait_for_mapped_window(kTitle, 20000, display_.name());
  ASSERT_TRUE(window);
  pid_t second = start({}, dir_ / "second.txt");
  EXPECT_EQ(wait_exit(second), 0);
  said(dir_ / "second.txt", "软件已经在运行，请勿重复打开。");

  // A fault once the window is up.
  ::kill(first, SIGSEGV);
  EXPECT_EQ(wait_exit(first), 128 + SIGSEGV);
  said(dir_ / "first.txt", "程序因致命错误意外结束（内存访问错误 SIGSEGV）。诊断信息见：" + fault_log.string());

  // A display that cannot be opened, and none named: said as such, with no
  // crash log.
  for (const std::string& display : {":" + std::to_string(60000 + ::getpid() % 5000), std::string()}) {
    env_.push_back("DISPLAY=" + display);
    const fs::path err = dir_ / ("headless" + display + ".txt");
    pid_t headless = start({"--updated"}, err);
    EXPECT_EQ(wait_exit(headless), 1) << display;
    said(err, "无法启动：没有可用的图形显示（DISPLAY 未设置或无法连接）。请在桌面环境中打开本软件。");
    EXPECT_EQ(testing::read_file(err).find("E-GENERATION"), std::string::npos) << display;
    for (const auto& entry : fs::directory_iterator(dir_ / "runtime" / "日志"))
      EXPECT_EQ(entry.path().filename().string().find("崩溃日志"), std::string::npos) << entry.path();
    env_.pop_back();
  }

  // A lock file that cannot be made.
  fs::remove_all(dir_ / "run");
  fs::remove_all(dir_ / "roaming");
  testing::write_file(dir_ / "run", "not a folder");
  testing::write_file(dir_ / "roaming", "not a folder either");
  pid_t unlocked = start({}, dir_ / "unlocked.txt");
  EXPECT_EQ(wait_exit(unlocked), 0);
  said(dir_ / "unlocked.txt", "无法启动：单实例检查失败。");
}

}  // namespace
}  // namespace kestrune
