#pragma once
// A copy of a program build started as a user starts it: its own runtime
// folder, per-user folders, lock folder and private display, all temporary;
// dialogs go to a sink file. The scripted whole-program runs use it, and
// talk to the driven build through its drive folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/x11_windows.h"

namespace kestrune::testing {

inline constexpr const char* kProgramTitle = "KestruneAI 2026v05.07";

// The regular files below `root`, at any depth; none when it is missing.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

// The driver's "status" reply as words: "worker=1 start=disabled ..." by name.
inline std::map<std::string, std::string> status_words(const std::string& reply) {
  std::map<std::string, std::string> out;
  std::istringstream words(reply);
  std::string word;
  while (words >> word)
    if (auto eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  return out;
}

class ProgramRun {
 public:
  // `binary` is copied into the runtime folder under the shipped name.
  explicit ProgramRun(const std::filesystem::path& binary) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "run");
    fs::create_directories(drive_dir());
    exe_ = dir_ / "runtime" / "tolvendrix";
    fs::copy_file(binary, exe_);
    env_ = {"APPDATA=" + (dir_ / "roaming").string(),   "LOCALAPPDATA=" + (dir_ / "local").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
            "KESTRUNE_DIALOG_SINK=" + (dir_ / "dialogs.jsonl").string(),
            "KESTRUNE_DRIVE_DIR=" + drive_dir().string(), "DISPLAY=" + display_.name()};
  }
  ~ProgramRun() {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool display_ok() const { return display_.ok(); }
  const std::string& display() const { return display_.name(); }
  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path runtime_dir() const { return dir_ / "runtime"; }
  std::filesystem::path drive_dir() const { return dir_ / "drive"; }
  void add_env(std::string kv) { env_.push_back(std::move(kv)); }

  pid_t start() {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& kv : env_) ::putenv(const_cast<char*>(kv.c_str()));
      char* argv[] = {const_cast<char*>(exe_.c_str()), nullptr};
      ::execv(exe_.c_str(), argv);
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  // What each thread of a program that still runs is doing, for a failure
  // message: a start that hangs before its window leaves nothing else to read.
  // Empty when no debugger can attach.
  static std::string thread_stacks(pid_t pid) {
    const std::string command = "timeout 30 gdb -nx -batch -p " + std::to_string(pid) +
                                " -ex 'thread apply all bt 40' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < 64 * 1024) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }
  // The display's server and every process that has it as its display, with
  // what each is doing, for a failure message: a start waiting on the display
  // (its connection set up but never answered) names who holds it.
  std::string display_state() const {
    namespace fs = std::filesystem;
    std::string out = "display " + display_.name() + ", server " + std::to_string(display_.server_pid()) +
                      " cpu ticks " + process_cpu_ticks(display_.server_pid()) + ":\n" +
                      thread_stacks(display_.server_pid()) + server_connections(display_.server_pid());
    const std::string mark = "DISPLAY=" + display_.name();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const std::string environ = read_proc(entry.path() / "environ");
      bool uses = false;
      for (std::size_t at = 0; at < environ.size() && !uses;) {
        const std::size_t end = std::min(environ.find('\0', at), environ.size());
        uses = environ.compare(at, end - at, mark) == 0;
        at = end + 1;
      }
      if (!uses) continue;
      std::string command = read_proc(entry.path() / "cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      const std::string stat = read_proc(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      out += "process " + pid + " state " + (close == std::string::npos ? "?" : stat.substr(close + 2, 1)) +
             " wchan " + read_proc(entry.path() / "wchan") + " cpu ticks " + cpu_ticks(stat) + ": " + command +
             "\n";
    }
    return out;
  }
  // User plus system time from a /proc stat line, in clock ticks: a process
  // that waits shows the same figure at every look, one that spins a growing one.
  static std::string cpu_ticks(const std::string& stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return "?";
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    // After the name: state is field 3 of proc(5), utime 14 and stime 15.
    if (field.size() < 13) return "?";
    return std::to_string(std::stoull(field[11]) + std::stoull(field[12]));
  }
  static std::string process_cpu_ticks(pid_t pid) {
    return cpu_ticks(read_proc(std::filesystem::path("/proc") / std::to_string(pid) / "stat"));
  }
  // Who is connected to the server `server` and which of those connections it
  // still listens to: its sockets with their queues and the process at each
  // far end (ss), and the descriptors its poll set holds. A client the server
  // no longer reads while another holds a grab shows here.
  static std::string server_connections(pid_t server) {
    namespace fs = std::filesystem;
    std::string out = "server descriptors:\n";
    const fs::path fds = fs::path("/proc") / std::to_string(server) / "fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      out += "  fd " + entry.path().filename().string() + " " + target + "\n";
      if (target == "anon_inode:[eventpoll]")
        out += read_proc(fs::path("/proc") / std::to_string(server) / "fdinfo" / entry.path().filename());
    }
    // ss: Netid State Recv-Q Send-Q Local Inode Peer PeerInode Process.
    std::vector<std::vector<std::string>> rows;
    if (FILE* pipe = ::popen("ss -xpna 2>/dev/null", "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        if (row.size() >= 8) rows.push_back(std::move(row));
      }
      ::pclose(pipe);
    }
    const std::string mark = "pid=" + std::to_string(server) + ",";
    std::vector<std::string> peers;
    for (const auto& row : rows)
      if (row.size() > 8 && row[8].find(mark) != std::string::npos) peers.push_back(row[7]);
    out += "server sockets and their far ends (state recv-q send-q local inode peer inode process):\n";
    for (const auto& row : rows) {
      const bool server_side = row.size() > 8 && row[8].find(mark) != std::string::npos;
      const bool far_end = std::find(peers.begin(), peers.end(), row[5]) != peers.end();
      if (!server_side && !far_end) continue;
      out += server_side ? "  server " : "  client ";
      for (std::size_t i = 1; i < row.size(); ++i) out += row[i] + " ";
      out += "\n";
    }
    return out;
  }
  // How the killed program ended, as wait_exit says: -1 when it still ran 30 s
  // after the signal (a thread in an uninterruptible wait holds it).
  int kill_hard(pid_t pid) {
    ::kill(pid, SIGKILL);
    return wait_exit(pid);
  }
  // The exit status, 128 + signal when killed; -1 when it outlived `limit`.
  int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::optional<unsigned long> wait_window(int timeout_ms = 20000) {
    return wait_for_mapped_window(kProgramTitle, timeout_ms, display_.name());
  }
  bool close_window(unsigned long window) { return request_window_close(window, display_.name()); }

  // Hands the driver one command and waits for its reply line; nullopt when
  // no driver answered within `limit`.
  std::optional<std::string> drive(const std::string& command,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(drive_dir() / "reply", ec);
    write_file(drive_dir() / "command.new", command + "\n");
    fs::rename(drive_dir() / "command.new", drive_dir() / "command");
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(drive_dir() / "reply", ec)) {
        const std::string text = read_file(drive_dir() / "reply");
        const std::string head = command + "\n";
        if (text.starts_with(head)) {
          std::string answer = text.substr(head.size());
          while (!answer.empty() && answer.back() == '\n') answer.pop_back();
          return answer;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  // A /proc file's bytes; empty when the process ended or hides it.
  static std::string read_proc(const std::filesystem::path& file) {
    std::string out;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < 256 * 1024) out.append(buffer, n);
      std::fclose(f);
    }
    return out;
  }

  PrivateDisplay display_;
  TempDir holder_;
  std::filesystem::path dir_ = holder_.path();
  std::filesystem::path exe_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

}  // namespace kestrune::testing
