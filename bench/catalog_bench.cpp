// The entrance catalogue over the default document written as all three copies:
// the first load, a forced reload (choice, load, migrations, table swap) and
// the unchanged check that every page fill makes, in microseconds.
//   catalog_bench [reloads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "catalog/default_catalog.h"
#include "catalog/entry_catalog.h"
#include "core/atomic_json.h"
#include "mockup_core/mockup_products.h"
#include "platform/paths.h"
#include "tools/custom_name/custom_name_batch.h"
#include "tools/workflows/transfer_pipeline.h"
#include "widgets/customer_service_items.h"

namespace kestrune::bench::catalog_bench {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// Elapsed microseconds as a double, so the fractions of a microsecond that a cheap check may take
// are kept. The steady clock does not jump when the system time is changed.
double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double median, p90, max;
};

// Sorts its own copy, so the caller's samples keep their order. With 200 samples it reads index
// 100 for the median, 180 for p90 and 199 for the maximum; with one sample all three are index 0.
// The vector must not be empty.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

void print(const char* label, const Figures& f, size_t runs) {
  std::printf("%-28s median %9.1f us  p90 %9.1f us  max %9.1f us  (%zu runs)\n", label, f.median, f.p90, f.max, runs);
}

}  // namespace

int catalog_bench_main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so both sample vectors hold at least
  // one value when figures() indexes them.
  const int reloads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path root = platform::make_temp_dir("catalog-bench-");
  const catalog::CatalogPaths paths = catalog::catalog_paths(root / "app", root / "user" / "KestruneAI" / "客户端入口缓存");
  const ojson doc = catalog::build_default_entry_catalog();
  // Every copy has to be on disk before the EntryCatalog below is constructed, since the first
  // load chooses among them.
  for (const fs::path& copy : catalog::catalog_copies(paths)) atomic_write_json(copy, doc, JsonFileForm::readable);
  std::printf("document: %ju bytes, %zu entrances\n", static_cast<uintmax_t>(fs::file_size(paths.packaged_catalog_file())),
              doc["categories"].size());

  catalog::CatalogHooks hooks;
  hooks.transfer_install_catalog = tools::transfer_pipeline::install_catalog;
  hooks.custom_name_install_catalog = [](ojson& d) { tools::custom_name_batch::install_catalog(d); };
  hooks.custom_name_install_extract_catalog = [](ojson& d) {
    tools::custom_name_batch::install_extract_catalog(d);
  };
  hooks.support_items = widgets::support_items;
  hooks.product_config = mockups::product_config;
  hooks.entrance_config = mockups::entrance_config;

  // The clock starts before the constructor because the first load happens inside it.
  auto t0 = std::chrono::steady_clock::now();
  catalog::EntryCatalog catalog(paths, hooks);
  std::printf("%-28s %9.1f us (chooses, loads, migrates and writes the chosen copy back)\n", "first load", us_since(t0));

  std::vector<double> forced, unchanged;
  for (int i = 0; i < reloads; ++i) {
    t0 = std::chrono::steady_clock::now();
    // The argument true reloads although no file has changed since the last load.
    catalog.reload_entry_catalog_if_changed(true);
    forced.push_back(us_since(t0));
  }
  // Ten checks for each forced reload, 2000 by default. Nothing here writes the files between
  // checks, so a true result means the figures include a real reload, and the line printed says
  // so.
  for (int i = 0; i < reloads * 10; ++i) {
    t0 = std::chrono::steady_clock::now();
    if (catalog.reload_entry_catalog_if_changed()) std::printf("unexpected reload\n");
    unchanged.push_back(us_since(t0));
  }
  print("forced reload", figures(forced), forced.size());
  print("unchanged check", figures(unchanged), unchanged.size());
  std::printf("tables: %zu style lists, %zu playbook images\n", catalog.tables()->catalog_style_definitions.size(),
              catalog.tables()->catalog_playbook_images.size());
  // With the error code, a folder that cannot be removed neither throws nor changes the exit
  // status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace kestrune::bench::catalog_bench
