// Ending a template host's tree: the fake template host under the keeper
// forks until the tree holds the given number of processes (host and
// grandchildren, every other one in a session of its own), then the page's
// way of stopping it, stop_tree with the tree as owner, closes the lifeline.
// Reports the time the call takes and the time until every process of the
// tree has ended (seen through pidfds), and the same for a host that no tree
// holds (stop_tree without an owner: group, /proc descendants, pidfds).
// Median and worst of several runs.
//   process_tree_bench [processes] [runs]
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "platform/paths.h"
#include "platform/process_tree.h"

namespace kestrune::bench::process_tree_bench {

namespace fs = std::filesystem;
using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;
using namespace kestrune::platform;

namespace {

// Starts the fake host's tree of `processes` and waits until every one of them
// is recorded; returns pidfds of them all.
std::vector<int> grow_tree(ChildHandle& host, const fs::path& root, int processes) {
  nlohmann::json script = nlohmann::json::array();
  for (int i = 1; i < processes; ++i) script.push_back({{"fork", i % 2 ? "child" : "setsid"}});
  script.push_back({{"hang", true}});
  const nlohmann::json line{{"root", root.string()}, {"status_file", (root / ".runtime_bench.json").string()},
                            {"item", {{"fake_host", script}}}};
  const std::string bytes = line.dump() + "\n";
  if (::write(host.stdin_fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
  host.close_stdin();
  const fs::path pids_file = root / "fake_host_pids.txt";
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::vector<pid_t> pids;
    std::ifstream in(pids_file);
    std::string role;
    for (pid_t pid; in >> role >> pid;) pids.push_back(pid);
    if (static_cast<int>(pids.size()) >= processes) {
      std::vector<int> fds;
      for (pid_t pid : pids) fds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      return fds;
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the tree did not grow to %d processes\n", processes);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Figures {
  std::vector<double> call, ended;
  void report(const char* what) const {
    std::printf("%-28s call median %7.2f ms  worst %7.2f ms | all ended median %7.2f ms  worst %7.2f ms\n", what,
                median(call), *std::max_element(call.begin(), call.end()), median(ended),
                *std::max_element(ended.begin(), ended.end()));
  }
};

void finish(Figures& figures, std::vector<int>& fds, Clock::time_point t0, Clock::time_point t1) {
  if (!wait_for_pidfds(fds, std::chrono::seconds(120))) {
    std::fprintf(stderr, "a process of the tree did not end\n");
    std::exit(1);
  }
  const auto t2 = Clock::now();
  for (int fd : fds) ::close(fd);
  figures.call.push_back(ms(t0, t1));
  figures.ended.push_back(ms(t0, t2));
}

}  // namespace

int process_tree_bench_main(int argc, char** argv) {
  const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  Figures owned, unowned;
  for (int run = 0; run < runs; ++run) {
    {
      const fs::path root = make_temp_dir("tree-bench-");
      ProcessTree tree(KESTRUNE_KEEPER);
      Process host = tree.start({KESTRUNE_FAKE_TEMPLATE_HOST});
      tree.attach(host);
      std::vector<int> fds = grow_tree(*host, root, processes);
      const auto t0 = Clock::now();
      stop_tree(host, &tree);
      const auto t1 = Clock::now();
      finish(owned, fds, t0, t1);
      host->wait();
      fs::remove_all(root);
    }
    {
      const fs::path root = make_temp_dir("tree-bench-");
      SpawnOptions options;
      options.new_process_group = options.pipe_stdin = true;
      auto host = std::make_shared<ChildHandle>(spawn_process({KESTRUNE_FAKE_TEMPLATE_HOST}, options));
      std::vector<int> fds = grow_tree(*host, root, processes);
      const auto t0 = Clock::now();
      stop_tree(host);
      const auto t1 = Clock::now();
      finish(unowned, fds, t0, t1);
      fs::remove_all(root);
    }
  }
  std::printf("tree of %d processes, %d runs\n", processes, runs);
  owned.report("stop_tree with its tree:");
  unowned.report("stop_tree without a tree:");
  return 0;
}

}  // namespace kestrune::bench::process_tree_bench
