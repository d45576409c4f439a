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

#include "bench_clock.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/runtime_assets.h"
#include "mockup_core/runtime_page.h"

namespace kestrune::bench::runtime_page_bench {

namespace fs = std::filesystem;
using namespace kestrune::mockups;

using kestrune::bench::Clock;
using kestrune::bench::ms;
using kestrune::bench::peak_mib;

int runtime_page_bench_main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  std::ifstream in(fs::path(KESTRUNE_PAGES_DIR) / "zez_template.html", std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  page = adapt_html(page);
  const size_t model = page.find("\"model\":\"") + 9;
  page.replace(model, page.find('"', model) - model, std::string(mib << 20, 'A'));
  const double before = peak_mib();

  auto start = Clock::now();
  auto [moved, assets] = prepare_runtime_assets(page, "http://127.0.0.1:1/token/assets");
  const double assets_ms = ms(start, Clock::now());
  start = Clock::now();
  const std::string shown = runtime_html(moved, "dark");
  const double moved_ms = ms(start, Clock::now());
  start = Clock::now();
  const std::string whole = runtime_html(page, "dark");
  const double whole_ms = ms(start, Clock::now());
  fmt::print("page {} MiB: prepare_runtime_assets {:.1f} ms ({} assets), runtime_html after it {:.1f} ms, "
             "runtime_html on the whole page {:.1f} ms\n",
             mib, assets_ms, assets.size(), moved_ms, whole_ms);
  fmt::print("peak resident memory: {:.1f} MiB with the page built, {:.1f} MiB after preparing (page {:.1f} MiB)\n",
             before, peak_mib(), page.size() / 1048576.0);
  return shown.size() > 0 && whole.size() > 0 ? 0 : 1;
}

}  // namespace kestrune::bench::runtime_page_bench
