#pragma once
// Benchmarks that write their inputs into a folder and read them in a child
// process of their own, so that each read's peak memory is its own.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "bench_entry.h"

extern char** environ;

namespace kestrune::bench {

// The folder of the inputs: DIR after "--keep DIR" at argv[3], kept; else a
// fresh temporary one that `done` removes.
struct WorkDir {
  std::filesystem::path path;
  bool keep = false;
  WorkDir(int argc, char** argv, std::string_view name) {
    if (argc == 5 && std::string(argv[3]) == "--keep") {
      path = argv[4];
      keep = true;
    } else {
      path = std::filesystem::temp_directory_path() / fmt::format("{}_{}", name, getpid());
    }
    std::filesystem::create_directories(path);
  }
  void done() const {
    if (!keep) std::filesystem::remove_all(path);
  }
};

// Runs this benchmark again with `args` and waits: the wall time in ms, or a
// negative figure when it could not start.
inline double run_self(const std::vector<std::string>& args) {
  std::vector<std::string> command = self_command();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, command.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::printf("cannot start the reader\n");
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ms(start, Clock::now());
}

}  // namespace kestrune::bench
