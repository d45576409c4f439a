// Renaming and grouping of many small files: rename_images over FILES files in
// FOLDERS folders (twice: the second run shifts every number by one, so most
// new names are old names of other files), and group_images over FILES files
// of one folder, 100 per group. The journal's share is measured on its own:
// the same document written and removed as the renaming does. Median of RUNS.
//   batch_moves_bench [FILES] [FOLDERS] [RUNS]
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_json.h"
#include "platform/paths.h"
#include "records/random_id.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/image_grouping.h"

namespace kestrune::bench::batch_moves_bench {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<fs::path> make_files(const fs::path& root, int files, int folders) {
  std::vector<fs::path> list;
  for (int i = 0; i < files; ++i) {
    const fs::path p = root / fmt::format("shop{:03}", i % folders) / fmt::format("IMG_{}.JPG", i);
    if (i < folders) fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fputs("x", f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      std::exit(1);
    }
    list.push_back(p);
  }
  return list;
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> list;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) list.push_back(e.path());
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

int batch_moves_bench_main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 20000;
  const int folders = argc > 2 ? std::stoi(argv[2]) : 200;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const fs::path dir = kestrune::platform::make_temp_dir("moves_bench_");
  setenv("LOCALAPPDATA", (dir / "data").c_str(), 1);

  std::vector<double> first, shifted, journal, grouping;
  for (int r = 0; r < runs; ++r) {
    const fs::path root = dir / fmt::format("rename{}", r);
    const std::vector<fs::path> list = make_files(root, files, folders);
    auto t0 = Clock::now();
    const auto result = kestrune::tools::rename_images(list, root, "图片", 1, 5);
    first.push_back(ms_since(t0));
    const std::vector<fs::path> renamed = files_under(root);
    t0 = Clock::now();
    kestrune::tools::rename_images(renamed, root, "图片", 2, 5);
    shifted.push_back(ms_since(t0));
    if (result.done != static_cast<std::size_t>(files)) {
      std::fprintf(stderr, "renamed %zu of %d\n", result.done, files);
      return 1;
    }

    // The journal alone: one entry of three absolute paths per file, written
    // through the state-file writer (flushed) and removed.
    kestrune::ojson entries = kestrune::ojson::array();
    for (const auto& [source, target] : result.plan)
      entries.push_back({{"source", source.string()},
                         {"temporary", (source.parent_path() / (".qvrn_rename_" + kestrune::random_hex_id() + ".JPG")).string()},
                         {"target", target.string()}});
    const fs::path journal_file = dir / "data" / "journal.json";
    t0 = Clock::now();
    kestrune::atomic_write_json(journal_file, {{"version", 1}, {"pid", static_cast<long>(getpid())}, {"entries", entries}},
                                kestrune::JsonFileForm::compact);
    fs::remove(journal_file);
    journal.push_back(ms_since(t0));

    const fs::path flat = dir / fmt::format("group{}", r);
    const std::vector<fs::path> items = make_files(flat, files, 1);
    t0 = Clock::now();
    const auto [moved, destination] = kestrune::tools::group_images(items, flat, 100);
    grouping.push_back(ms_since(t0));
    if (moved != static_cast<std::size_t>(files)) return 1;
    fs::remove_all(root);
    fs::remove_all(flat);
  }
  std::printf("rename_images %d files in %d folders: %.1f ms (%.1f us per file); shifted by one: %.1f ms\n", files,
              folders, median(first), 1000.0 * median(first) / files, median(shifted));
  std::printf("journal of %d moves written (flushed) and removed: %.1f ms (%.1f%% of the renaming)\n", files,
              median(journal), 100.0 * median(journal) / median(first));
  std::printf("group_images %d files, 100 per group: %.1f ms (%.1f us per file)\n", files, median(grouping),
              1000.0 * median(grouping) / files);
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::batch_moves_bench
