// Video download benchmark: streams one large video from the loopback video
// relay fake to disk with download_video_stream, and the same video with the
// Python `requests` streaming download of bench/video_stream_requests.py, side
// by side in one run.
//
//   video_download_bench [--mib N] [--python PATH] [--script FILE] [--runs R]
//                        [--only cpp|python] [--url URL]
//
//   --mib N      size of the video in MiB (default 1024: 1 GiB).
//   --runs R     downloads per client (default 1); the figures are medians.
//   --only       measure one client only (for /usr/bin/time -v from outside:
//                the fake then still runs in a process of its own).
//   --url URL    download from URL instead of the built-in fake.
//   --serve      only the fake: prints the video's address and serves it until
//                standard input closes (to measure a client from outside, e.g.
//                with /usr/bin/time -v).
//
// The fake runs in a process of its own and generates the bytes as it sends
// them; each download runs in a child process of its own, whose wall time,
// CPU time and peak resident memory (wait4) are printed, so the two clients
// are measured the same way and memory that grows with the video shows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "fakes/video_relay_fake.h"
#include "generation/video/video_task_client.h"
#include "platform/paths.h"
#include "relay_process.h"

extern char** environ;

namespace kestrune::bench::video_download_bench {

namespace {

namespace fs = std::filesystem;
using kestrune::bench::Clock;

struct Options {
  std::size_t mib = 1024;
  int runs = 1;
  std::string python = "python3";
  std::string script = KESTRUNE_BENCH_DIR "/video_stream_requests.py";
  std::string only;
  std::string url;
  bool serve = false;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: video_download_bench [--mib N] [--runs R] [--python PATH] [--script FILE] "
               "[--only cpp|python] [--url URL] [--serve]\n",
               problem);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--mib") {
      o.mib = std::stoul(value());
    } else if (arg == "--runs") {
      o.runs = std::max(1, std::stoi(value()));
    } else if (arg == "--python") {
      o.python = value();
    } else if (arg == "--script") {
      o.script = value();
    } else if (arg == "--only") {
      o.only = value();
      if (o.only != "cpp" && o.only != "python") usage("--only takes cpp or python");
    } else if (arg == "--url") {
      o.url = value();
    } else if (arg == "--serve") {
      o.serve = true;
    } else {
      usage("unknown argument");
    }
  }
  return o;
}

struct Measure {
  double wall_s = 0;
  double cpu_s = 0;
  long peak_kib = 0;
  std::uintmax_t bytes = 0;
  bool ok = false;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

Measure wait_child(pid_t child, Clock::time_point started, const fs::path& output) {
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Measure m;
  m.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  m.cpu_s = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  m.peak_kib = usage.ru_maxrss;
  std::error_code ec;
  m.bytes = fs::file_size(output, ec);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ec;
  return m;
}

Measure run_cpp(const std::string& url, const fs::path& output) {
  std::fflush(stdout);
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    try {
      kestrune::download_video_stream(url, output);
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "C++ download failed: %s\n", e.what());
      _exit(1);
    }
  }
  return wait_child(child, started, output);
}

Measure run_python(const Options& o, const std::string& url, const fs::path& output) {
  std::fflush(stdout);
  std::vector<std::string> args = {o.python, o.script, url, output.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = Clock::now();
  pid_t child = -1;
  if (posix_spawnp(&child, o.python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) usage("python failed to start");
  return wait_child(child, started, output);
}

Measure median_of(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(), [](const Measure& a, const Measure& b) { return a.wall_s < b.wall_s; });
  Measure m = runs[runs.size() / 2];
  for (const auto& r : runs) {
    m.ok = m.ok && r.ok;
    m.peak_kib = std::max(m.peak_kib, r.peak_kib);
  }
  return m;
}

void print(const char* name, const Measure& m) {
  const double mib = static_cast<double>(m.bytes) / (1024.0 * 1024.0);
  std::printf("%-22s %10.1f MiB %9.2f s %10.1f MiB/s %9.2f s CPU %10ld KiB peak RSS %s\n", name, mib, m.wall_s,
              m.wall_s > 0 ? mib / m.wall_s : 0.0, m.cpu_s, m.peak_kib, m.ok ? "" : "FAILED");
}

}  // namespace

int video_download_bench_main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::size_t bytes = o.mib << 20;
  kestrune::bench::RelayProcess fake;
  std::string url = o.url;
  if (url.empty()) {
    // The fake serves the video, generating its bytes as it sends them.
    auto started = kestrune::bench::start_relay_process([bytes](kestrune::testing::VideoRelayFake& relay) {
      return relay.serve(kestrune::testing::VideoRelayFake::content_path("bench"),
                         {kestrune::testing::VideoRelayFake::streamed_video(bytes)});
    });
    if (!started) usage("the video relay fake did not start");
    fake = *started;
    url = fake.url;
  }
  if (o.serve) {
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    fake.stop();
    return 0;
  }
  const fs::path root = kestrune::platform::make_temp_dir("kestrune-video-bench-");
  std::printf("video download: %zu MiB from %s, %d run(s) per client, each client in a process of its own\n",
              o.mib, url.c_str(), o.runs);

  std::vector<Measure> cpp, python;
  for (int i = 0; i < o.runs; ++i) {
    if (o.only != "python") {
      const fs::path out = root / ("cpp-" + std::to_string(i) + ".mp4");
      cpp.push_back(run_cpp(url, out));
      fs::remove(out);
    }
    if (o.only != "cpp") {
      const fs::path out = root / ("python-" + std::to_string(i) + ".mp4");
      python.push_back(run_python(o, url, out));
      fs::remove(out);
    }
  }
  int status = 0;
  Measure c, p;
  if (!cpp.empty()) {
    c = median_of(cpp);
    print("download_video_stream", c);
    status |= c.ok ? 0 : 1;
  }
  if (!python.empty()) {
    p = median_of(python);
    print("python requests", p);
    status |= p.ok ? 0 : 1;
  }
  if (!cpp.empty() && !python.empty() && c.wall_s > 0 && p.peak_kib > 0) {
    std::printf("ratio C++/Python: time %.2f, throughput %.2f, peak RSS %.2f\n", c.wall_s / p.wall_s,
                p.wall_s / c.wall_s, static_cast<double>(c.peak_kib) / static_cast<double>(p.peak_kib));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fake.stop();
  return status;
}

}  // namespace kestrune::bench::video_download_bench
