// A template package (600 MiB unless told) downloaded from a loopback server
// by `download` (streamed, written on the receiving thread and digested on one
// of its own while the next piece arrives, one rename, flushed behind it) and
// by the same download in Python requests + hashlib, in PAIRS pairs that
// alternate which side goes first. Each side's file is flushed and removed as
// soon as it is done, so that neither meets the other's writeback and each
// starts just after the other's pages were freed. Prints every pair with the
// C++ side's steps, then the ratios' least and median, and `sha256` over the
// installed file.
//
//   template_download_bench [MiB] [PAIRS]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "core/sha256_stream.h"
#include "fakes/loopback.h"
#include "mockup_core/mockup_client.h"
#include "platform/paths.h"

namespace kestrune::bench::template_download_bench {

namespace fs = std::filesystem;
using kestrune::mockups::DownloadPhases;
using kestrune::mockups::MAX_BYTES;

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Waits until the file's bytes are on the disk, whoever wrote them.
void flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct CppSide {
  double seconds = 0, cpu = 0, flushed = 0;
  kestrune::mockups::ThreadTimes receiving;
  DownloadPhases phases;
  DownloadPhases::Clock::time_point start;
  long peak_growth = 0;
};

struct PythonSide {
  double seconds = 0, cpu = 0;  // the script's CPU with the server's, start-up left out
  long peak = 0;
  bool ok = false;
};

double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU of an interpreter that only imports what the script imports, least
// of three: what the script costs before its clock starts.
double python_start_cpu_s() {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const double before = children_cpu_s();
    if (std::system("python3 -c 'import hashlib, os, resource, sys, time, uuid, requests'") != 0) return 0;
    runs.push_back(children_cpu_s() - before);
  }
  return *std::min_element(runs.begin(), runs.end());
}

PythonSide run_python(const std::string& command, const fs::path& written, double start_cpu) {
  PythonSide out;
  std::string output;
  const double own_before = process_cpu_s(), children_before = children_cpu_s();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) output += line;
  }
  const int rc = pipe ? pclose(pipe) : -1;
  out.cpu = process_cpu_s() - own_before + children_cpu_s() - children_before - start_cpu;
  // The script times its own download, so the interpreter's start-up stays out.
  if (auto at = output.find("python_seconds="); at != std::string::npos)
    out.seconds = std::strtod(output.c_str() + at + 15, nullptr);
  if (auto at = output.find("python_peak_kib="); at != std::string::npos)
    out.peak = std::strtol(output.c_str() + at + 16, nullptr, 10);
  out.ok = rc == 0 && out.seconds > 0;
  flush_file(written);
  std::error_code ec;
  fs::remove(written, ec);
  return out;
}

}  // namespace

int template_download_bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::uint64_t size = std::min<std::uint64_t>(mib << 20, MAX_BYTES);
  // One 1 MiB block, varied per block, so the server holds nothing large.
  auto block = std::make_shared<std::string>(std::size_t{1} << 20, '\0');
  for (size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<char>((i * 131) ^ (i >> 9));
  kestrune::Sha256Stream digest;
  for (std::uint64_t off = 0; off < size; off += block->size())
    digest.update(std::string_view(*block).substr(0, std::min<std::uint64_t>(block->size(), size - off)));
  const std::string sha = digest.hex_digest();

  kestrune::testing::LoopbackServer server;
  server.server().Get("/packages/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [block, size](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t n = static_cast<size_t>(std::min<std::uint64_t>(block->size(), size - offset));
                               return sink.write(block->data(), n);
                             });
  });
  server.start();

  const fs::path work = kestrune::platform::make_temp_dir("template-bench-");
  setenv("LOCALAPPDATA", (work / "local").c_str(), 1);
  const fs::path program = work / "program";
  fs::create_directories(program);
  std::ofstream(program / "runtime_api_config.json")
      << fmt::format(R"({{"server": {{"base_url": "{}"}}}})", server.url());
  const fs::path root = kestrune::mockups::cache_root();
  const kestrune::ojson item = {{"id", "big"}, {"version", 1}, {"sha256", sha}, {"url", "packages/big.zip"},
                                {"size", size}};
  const fs::path python_file = root / "python.xwtemplate";
  const std::string script = fs::path(KESTRUNE_BENCH_DIR) / "template_download_requests.py";
  const std::string command = fmt::format("python3 '{}' '{}' '{}' '{}'", script, server.url("/packages/big.zip"),
                                          root.string(), sha);

  const double start_cpu = python_start_cpu_s();
  // The last download's file is read again by `sha256`, before it goes too.
  double sha_seconds = 0;
  bool same_digest = false;
  auto run_cpp = [&](bool last) {
    CppSide out;
    const long peak_before = peak_kib();
    const double cpu_before = process_cpu_s();
    const auto receiving_before = kestrune::mockups::calling_thread_times();
    out.start = DownloadPhases::Clock::now();
    const fs::path installed =
        kestrune::mockups::download(root, item, [](std::uint64_t, std::uint64_t) {}, program, &out.phases);
    const auto end = DownloadPhases::Clock::now();
    const auto receiving_after = kestrune::mockups::calling_thread_times();
    out.receiving = {receiving_after.cpu - receiving_before.cpu, receiving_after.waiting - receiving_before.waiting};
    out.seconds = seconds_between(out.start, end);
    out.cpu = process_cpu_s() - cpu_before;
    out.peak_growth = peak_kib() - peak_before;
    // The flush behind the rename, waited for here only so that the other
    // side starts on a quiet disk; the download itself does not wait.
    flush_file(installed);
    out.flushed = seconds_between(out.start, DownloadPhases::Clock::now());
    if (last) {
      const auto t = Clock::now();
      same_digest = kestrune::mockups::sha256(installed) == sha;
      sha_seconds = seconds_between(t, Clock::now());
    }
    // Each side's file goes at once, so that each side starts just after the
    // other's pages were freed.
    std::error_code ec;
    fs::remove(installed, ec);
    return out;
  };

  const double mb = static_cast<double>(size) / (1 << 20);
  fmt::print("package {} MiB, {} pair(s)\n", mb, pairs);
  std::vector<double> ratios, cpu_ratios, cpp_times, python_times;
  bool python_ok = true;
  for (int pair = 0; pair < pairs; ++pair) {
    const bool cpp_first = pair % 2 == 0;
    CppSide cpp;
    PythonSide python;
    const bool last = pair + 1 == pairs;
    if (cpp_first) {
      cpp = run_cpp(last);
      python = run_python(command, python_file, start_cpu);
    } else {
      python = run_python(command, python_file, start_cpu);
      cpp = run_cpp(last);
    }
    python_ok = python_ok && python.ok;
    const DownloadPhases& p = cpp.phases;
    auto at = [&](DownloadPhases::Clock::time_point t) { return seconds_between(cpp.start, t); };
    const double ratio = python.seconds / cpp.seconds;
    ratios.push_back(ratio);
    cpu_ratios.push_back(python.cpu / cpp.cpu);
    cpp_times.push_back(cpp.seconds);
    python_times.push_back(python.seconds);
    auto s = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
    auto thread_line = [&](const char* name, const kestrune::mockups::PieceWriter::Work& w) {
      return fmt::format("{} ended {:.3f}, busy {:.3f}, CPU {:.3f}, waiting for a processor {:.3f}", name, at(w.ended),
                         s(w.busy), s(w.times.cpu), s(w.times.waiting));
    };
    fmt::print(
        "pair {:2} ({} first): C++ {:.3f} s (CPU {:.3f} s), Python {:.3f} s (CPU {:.3f} s){}, ratio Python / C++ "
        "{:.2f} (CPU {:.2f})\n",
        pair + 1, cpp_first ? "C++" : "Python", cpp.seconds, cpp.cpu, python.seconds, python.cpu,
        python.ok ? "" : " (failed)", ratio, cpu_ratios.back());
    fmt::print(
        "   C++: headers {:.3f}, first byte {:.3f}, last byte {:.3f}, renamed {:.3f}, on disk "
        "{:.3f}; receiving and writing CPU {:.3f} (inside the writes {:.3f}), waiting for a processor {:.3f}, "
        "behind the digest {:.3f}; {}; peak growth {} KiB. Python peak {} KiB\n",
        at(p.headers), at(p.first_byte), at(p.last_byte), at(p.installed), cpp.flushed, s(cpp.receiving.cpu),
        s(p.writing), s(cpp.receiving.waiting), s(p.waited_for_room), thread_line("digest", p.digesting),
        cpp.peak_growth, python.peak);
    std::fflush(stdout);
  }
  fmt::print("download (C++): median {:.3f} s, {:.1f} MiB/s\n", median(cpp_times), mb / median(cpp_times));
  fmt::print("download (Python requests + hashlib): median {:.3f} s, {:.1f} MiB/s\n", median(python_times),
             mb / median(python_times));
  fmt::print("ratio Python / C++: least {:.2f}, median {:.2f}; CPU (the server's in both, the interpreter's "
             "start-up of {:.3f} s left out) least {:.2f}, median {:.2f}\n",
             *std::min_element(ratios.begin(), ratios.end()), median(ratios), start_cpu,
             *std::min_element(cpu_ratios.begin(), cpu_ratios.end()), median(cpu_ratios));

  fmt::print("sha256 of the installed file: {:.3f} s, {:.1f} MiB/s{}\n", sha_seconds, mb / sha_seconds,
             same_digest ? "" : " (MISMATCH)");
  server.stop();
  fs::remove_all(work);
  return same_digest && python_ok ? 0 : 1;
}

}  // namespace kestrune::bench::template_download_bench
