// A 600 MiB template package downloaded from a loopback server by `download`
// (streamed, digested while written, one rename) and by the same download in
// Python requests + hashlib, side by side; then `sha256` over the installed
// file. Prints throughput, the ratio and the growth of peak memory.
//
//   template_download_bench [MiB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/sha256_stream.h"
#include "fakes/loopback.h"
#include "mockup_core/mockup_client.h"
#include "platform/paths.h"

namespace kestrune::bench::template_download_bench {

namespace fs = std::filesystem;
using kestrune::mockups::MAX_BYTES;

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int template_download_bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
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

  const long peak_before = peak_kib();
  auto t = std::chrono::steady_clock::now();
  const fs::path installed = kestrune::mockups::download(root, item, [](std::uint64_t, std::uint64_t) {}, program);
  const double cpp_seconds = seconds_since(t);
  const long peak_growth = peak_kib() - peak_before;

  const std::string script = fs::path(KESTRUNE_BENCH_DIR) / "template_download_requests.py";
  const std::string command = fmt::format("python3 '{}' '{}' '{}' '{}'", script, server.url("/packages/big.zip"),
                                          root.string(), sha);
  // The script times its own download, so the interpreter's start-up stays out.
  std::string python_output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) python_output += line;
  }
  const int rc = pipe ? pclose(pipe) : -1;
  double python_seconds = 0;
  if (auto at = python_output.find("python_seconds="); at != std::string::npos)
    python_seconds = std::strtod(python_output.c_str() + at + 15, nullptr);
  long python_peak = 0;
  if (auto at = python_output.find("python_peak_kib="); at != std::string::npos)
    python_peak = std::strtol(python_output.c_str() + at + 16, nullptr, 10);

  t = std::chrono::steady_clock::now();
  const std::string again = kestrune::mockups::sha256(installed);
  const double sha_seconds = seconds_since(t);

  const double mb = static_cast<double>(size) / (1 << 20);
  fmt::print("package {} MiB\n", mb);
  fmt::print("download (C++): {:.3f} s, {:.1f} MiB/s, peak memory growth {} KiB\n", cpp_seconds, mb / cpp_seconds,
             peak_growth);
  fmt::print("download (Python requests + hashlib): {:.3f} s, {:.1f} MiB/s, peak resident {} KiB{}\n",
             python_seconds, mb / python_seconds, python_peak, rc == 0 && python_seconds > 0 ? "" : " (failed)");
  fmt::print("ratio Python / C++: {:.2f}\n", python_seconds / cpp_seconds);
  fmt::print("sha256 of the installed file: {:.3f} s, {:.1f} MiB/s{}\n", sha_seconds, mb / sha_seconds,
             again == sha ? "" : " (MISMATCH)");
  server.stop();
  fs::remove_all(work);
  return again == sha && rc == 0 ? 0 : 1;
}

}  // namespace kestrune::bench::template_download_bench
