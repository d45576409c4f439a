// The per-run page preparation of the template host on a large template
// page: the synthetic template page of the tests, adapted once, with its first
// scene's model grown to the asked size. Times `prepare_runtime_assets` and
// `runtime_html` (the host's order: assets out, then the page prepared) and
// reports the process's peak resident memory before and after them.
//
//   runtime_page_bench [MiB]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mockup_core/mockup_html.h"
#include "mockup_core/runtime_assets.h"
#include "mockup_core/runtime_page.h"

namespace fs = std::filesystem;
using namespace kestrune::mockups;

namespace {

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  std::ifstream in(fs::path(KESTRUNE_PAGES_DIR) / "zez_template.html", std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  page = adapt_html(page);
  const size_t model = page.find("\"model\":\"") + 9;
  page.replace(model, page.find('"', model) - model, std::string(mib << 20, 'A'));
  const long before = peak_kib();

  auto start = std::chrono::steady_clock::now();
  auto [moved, assets] = prepare_runtime_assets(page, "http://127.0.0.1:1/token/assets");
  const double assets_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  const std::string shown = runtime_html(moved, "dark");
  const double moved_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  const std::string whole = runtime_html(page, "dark");
  const double whole_ms = ms_since(start);
  fmt::print("page {} MiB: prepare_runtime_assets {:.1f} ms ({} assets), runtime_html after it {:.1f} ms, "
             "runtime_html on the whole page {:.1f} ms\n",
             mib, assets_ms, assets.size(), moved_ms, whole_ms);
  fmt::print("peak resident memory: {} KiB with the page built, {} KiB after preparing (page {} KiB)\n", before,
             peak_kib(), page.size() / 1024);
  return shown.size() > 0 && whole.size() > 0 ? 0 : 1;
}
