// The one-time page adaptation (`adapt_html`) and the author packaging
// (`make_ready`) on a large template page: the synthetic template page of the
// tests with an inline pack of base64 scenes grown to the asked size, against
// bench/page_adapt_python.py doing the same replacements in Python. Each side
// runs in a process of its own, which reports the time of the work alone; the
// peak resident memory is the whole process's. The outputs of the two
// adaptations must be byte for byte the same, and both packages must pass the
// package reader.
//
//   page_adapt_bench [MiB]                      both sides, both operations
//   page_adapt_bench prepare <MiB> <folder>     page.html, page.zip, texts.json
//   page_adapt_bench adapt <page.html> <out>    the C++ side of one operation,
//   page_adapt_bench ready <page.zip> <out>     for timing whole processes
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_entry.h"

#include "core/json_text.h"
#include "core/zip_package.h"
#include "core/zip_writer.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_package.h"
#include "platform/paths.h"

extern char** environ;

namespace kestrune::bench::page_adapt_bench {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// Read straight into a string of the file's size, as Python's read() does.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The process's own high-water mark of resident memory (VmHWM). Unlike
// ru_maxrss it does not carry over what the spawning process held before exec.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Base64 text of pseudo-random bytes, as incompressible as a photograph's.
std::string base64_noise(size_t length, std::uint64_t& state) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(length, 'A');
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = alphabet[state & 63];
  }
  return out;
}

// The synthetic template page with scenes of about 1 MiB each put into its
// inline pack until the page holds `mib` MiB.
std::string large_page(std::uint64_t mib) {
  std::string page = read_all(fs::path(KESTRUNE_PAGES_DIR) / "zez_template.html");
  const std::string anchor = "\"scenes\":[";
  const size_t at = page.find(anchor) + anchor.size();
  std::string scenes;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; page.size() + scenes.size() < (mib << 20); ++i) {
    ojson scene = {{"id", fmt::format("b{}", i)},
                   {"title", fmt::format("场景 {}", i)},
                   {"model", base64_noise(64 << 10, state)},
                   {"background", "data:image/jpeg;base64," + base64_noise(960 << 10, state)},
                   {"thumbnail", "data:image/jpeg;base64," + base64_noise(8 << 10, state)}};
    scenes += dumps(scene, compact_style()) + ",";
  }
  page.insert(at, scenes);
  return page;
}

void prepare(std::uint64_t mib, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string page = large_page(mib);
  write_all(folder / "page.html", page);
  zip::MemoryWriter archive(zip::MemoryWriter::Method::deflate);
  archive.add("index.html", page);
  archive.add("assets/readme.txt", "基准页面");
  write_all(folder / "page.zip", archive.finish());
  const ojson texts = {{"theme_css", std::string(mockups::THEME_CSS)},
                       {"bridge_js", std::string(mockups::BRIDGE_JS)},
                       {"csp_meta", std::string(mockups::CSP_META)}};
  write_all(folder / "texts.json", dumps(texts, compact_style()));
}

int run_one(const std::string& mode, const fs::path& source, const fs::path& target) {
  const std::string input = read_all(source);
  const auto started = std::chrono::steady_clock::now();
  const std::string output =
      mode == "adapt" ? mockups::adapt_html(input)
                      : mockups::make_ready(input, {{"id", "bench_page"}, {"version", 1}, {"title", "基准页面"}},
                                            "\xFF\xD8 preview");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  write_all(target, output);
  fmt::print("cpp_seconds={:.6f}\ncpp_peak_kib={}\n", seconds, peak_kib());
  return 0;
}

struct Side {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs a command and reads the figures it prints.
Side run_side(const std::vector<std::string>& argv, const std::string& prefix) {
  const fs::path log = fs::temp_directory_path() / fmt::format("page_adapt_bench_{}.log", getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Side side;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return side;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string out = read_all(log);
  fs::remove(log);
  if (auto at = out.find(prefix + "_seconds="); at != std::string::npos)
    side.seconds = std::strtod(out.c_str() + at + prefix.size() + 9, nullptr);
  if (auto at = out.find(prefix + "_peak_kib="); at != std::string::npos)
    side.peak_kib = std::strtol(out.c_str() + at + prefix.size() + 10, nullptr, 10);
  side.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && side.seconds > 0;
  return side;
}

// The page member of a package's payload.
std::string packaged_page(const std::string& package) {
  const auto outer = zip::Archive::from_memory(package);
  const std::string payload = outer.read(*outer.find_unique(mockups::PAYLOAD_MEMBER), mockups::MAX_BYTES);
  const auto inner = zip::Archive::from_memory(payload);
  return inner.read(*inner.find_unique("index.html"), mockups::MAX_BYTES);
}

}  // namespace

int page_adapt_bench_main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "prepare" && argc == 4) {
    prepare(std::strtoull(argv[2], nullptr, 10), argv[3]);
    return 0;
  }
  if ((first == "adapt" || first == "ready") && argc == 4) return run_one(first, argv[2], argv[3]);

  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const fs::path work = platform::make_temp_dir("page-adapt-bench-");
  prepare(mib, work);
  const std::string script = (fs::path(KESTRUNE_BENCH_DIR) / "page_adapt_python.py").string();
  fmt::print("page {:.1f} MiB, archive {:.1f} MiB\n", static_cast<double>(fs::file_size(work / "page.html")) / (1 << 20),
             static_cast<double>(fs::file_size(work / "page.zip")) / (1 << 20));
  bool all_ok = true;
  for (const std::string mode : {"adapt", "ready"}) {
    const fs::path input = work / (mode == "adapt" ? "page.html" : "page.zip");
    const fs::path cpp_out = work / (mode + ".cpp"), py_out = work / (mode + ".py");
    std::vector<std::string> cpp_command = kestrune::bench::self_command();
    cpp_command.insert(cpp_command.end(), {mode, input.string(), cpp_out.string()});
    const Side cpp = run_side(cpp_command, "cpp");
    const Side py = run_side({"python3", script, mode, input.string(), (work / "texts.json").string(), py_out.string()},
                             "python");
    bool same = false;
    if (cpp.ok && py.ok) {
      const std::string a = read_all(cpp_out), b = read_all(py_out);
      if (mode == "adapt") {
        same = a == b;
      } else {
        // Both packages pass the reader and carry the same adapted page.
        try {
          mockups::read_ready(cpp_out);
          mockups::read_ready(py_out);
          same = packaged_page(a) == packaged_page(b);
        } catch (const std::exception& e) {
          fmt::print("package check failed: {}\n", e.what());
        }
      }
    }
    all_ok = all_ok && cpp.ok && py.ok && same;
    const char* name = mode == "adapt" ? "adapt_html" : "make_ready";
    fmt::print("{}: C++ {:.3f} s, peak {:.1f} MiB | Python {:.3f} s, peak {:.1f} MiB | ratio Python / C++ {:.2f}{}\n",
               name, cpp.seconds, cpp.peak_kib / 1024.0, py.seconds, py.peak_kib / 1024.0,
               cpp.seconds > 0 ? py.seconds / cpp.seconds : 0.0, same ? "" : " (OUTPUTS DIFFER OR A SIDE FAILED)");
  }
  fs::remove_all(work);
  return all_ok ? 0 : 1;
}

}  // namespace kestrune::bench::page_adapt_bench
