#pragma once
// A running leftover_child (tests/leftover_child/): the stand-in for a
// program killed in the middle of its work, with the lines it printed up to
// "ready". Killed and reaped when it goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace kestrune::testing {

struct LeftoverChild {
  int pid = -1;
  std::vector<std::string> made;

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    platform::wait_process(pid);
    pid = -1;
  }
  ~LeftoverChild() { kill(); }
};

// Reads lines until "ready" (false when the child ends or is silent for long).
inline bool read_until_ready(int fd, std::vector<std::string>& lines) {
  using namespace std::chrono_literals;
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "ready") return true;
      lines.push_back(line);
    }
  }
  return false;
}

// Starts `program` with `args` and waits for its "ready".
inline void start_leftover_child(LeftoverChild& child, const std::string& program,
                                 const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::ChildProcess started = platform::spawn_process(argv, options);
  child.pid = started.pid;
  const bool ready = read_until_ready(started.stdout_fd, child.made);
  ::close(started.stdout_fd);
  ASSERT_TRUE(ready) << "the child never got ready";
}

// Two folders of photos for "leftover_child rename", killed once `settled`
// photos carry their new names. The first folder's photos are named
// "图片00001.jpg" on and numbered from 2, so each new name is the next photo's
// old one and the photos still hidden there can only go forward; the second
// folder's go back to their old names.
struct HalfRenamedPhotos {
  std::filesystem::path shop, gifts;
  std::vector<std::string> child_args;
  std::map<std::string, std::filesystem::path> expected;  // content -> where it must end

  HalfRenamedPhotos(std::filesystem::path shop_folder, int shop_count, std::filesystem::path gift_folder,
                    int gift_count, int settled)
      : shop(std::move(shop_folder)), gifts(std::move(gift_folder)) {
    child_args = {"rename", std::to_string(settled), "图片", "2"};
    for (int i = 1; i <= shop_count; ++i) add(shop / fmt::format("图片{:05}.jpg", i), "shop " + std::to_string(i),
                                              shop / fmt::format("图片{:05}.jpg", i + 1));
    for (int i = 1; i <= gift_count; ++i) {
      const std::filesystem::path photo = gifts / fmt::format("赠品 {}.JPG", i);
      add(photo, "gift " + std::to_string(i), photo);
    }
  }
  // Content -> where it lies now, in both folders.
  std::map<std::string, std::filesystem::path> on_disk() const {
    std::map<std::string, std::filesystem::path> now;
    for (const auto& folder : {shop, gifts})
      for (const auto& e : std::filesystem::directory_iterator(folder)) now[read_file(e.path())] = e.path();
    return now;
  }
  std::size_t hidden() const {
    std::size_t n = 0;
    for (const auto& [content, path] : on_disk()) n += path.filename().string().starts_with(".qvrn_rename_");
    return n;
  }
  // The sweep's line for a folder that got `old_names` + `new_names` back,
  // where `renamed` of its `listed` photos had their new names before the kill.
  static std::string line(const std::filesystem::path& folder, int old_names, int new_names, int listed = 0,
                          int renamed = 0) {
    std::string text = fmt::format("已恢复上次中断的批量重命名：{} 张图片已恢复到 {}（原名 {} 张，新名 {} 张）",
                                   old_names + new_names, folder.string(), old_names, new_names);
    if (renamed > 0) text += fmt::format("；该批重命名在中途停止，共 {} 张，其中 {} 张已改为新名", listed, renamed);
    return text;
  }

 private:
  void add(const std::filesystem::path& photo, const std::string& content, const std::filesystem::path& end) {
    write_file(photo, content);
    child_args.push_back(photo.string());
    expected[content] = end;
  }
};

}  // namespace kestrune::testing
