// The output folder index's walk over a generated tree: 20,000 empty files with
// image suffixes in 2,000 folders (20 top folders of 99 subfolders each, ten
// images per folder, a few non-images and a skipped "assets" folder beside
// them), each file with its own modification time. Prints the time of each
// walk and the process's peak resident memory before and during the walks.
//   output_index_bench [runs] [--keep] [--tree DIR]
// --keep leaves the tree and prints its path, for side-by-side runs; --tree
// walks a tree kept earlier instead of making one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/output_index.h"
#include "platform/paths.h"

namespace kestrune::bench::output_index_bench {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

constexpr int TOP_FOLDERS = 20;
constexpr int SUBFOLDERS = 99;  // with its top folder, 100 folders per top folder
constexpr int IMAGES_PER_FOLDER = 10;
constexpr const char* SUFFIXES[] = {".png", ".JPG", ".jpeg", ".webp"};

// The kernel's peak resident set of this process, in KiB ("VmHWM").
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Starts a new peak from the current resident set (Linux 4.0 and later).
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void make_file(const fs::path& file, long seconds) {
  std::ofstream(file).flush();
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

size_t make_tree(const fs::path& root) {
  size_t images = 0;
  long clock = 1'700'000'000;
  unsigned seed = 12345;
  auto folder_files = [&](const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < IMAGES_PER_FOLDER; ++i) {
      seed = seed * 1103515245u + 12345u;
      make_file(folder / ("result_" + std::to_string(i) + SUFFIXES[i % 4]), clock + static_cast<long>(seed % 100000));
      ++images;
    }
    make_file(folder / "notes.txt", clock);
    make_file(folder / "clip.gif", clock);
  };
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    const fs::path top = root / ("批次_" + std::to_string(t));
    folder_files(top);
    for (int s = 1; s <= SUBFOLDERS; ++s) folder_files(top / ("产品_" + std::to_string(s)));
    fs::create_directories(top / "assets");
    make_file(top / "assets" / "skipped.png", clock);
  }
  return images;
}

}  // namespace

int output_index_bench_main(int argc, char** argv) {
  int runs = 5;
  bool keep = false;
  fs::path root;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc)
      root = argv[++i];
    else
      runs = std::max(1, std::atoi(argv[i]));
  }
  size_t images = static_cast<size_t>(TOP_FOLDERS) * (SUBFOLDERS + 1) * IMAGES_PER_FOLDER;
  if (root.empty()) {
    root = platform::make_temp_dir("output-index-bench-");
    const auto t_make = std::chrono::steady_clock::now();
    images = make_tree(root);
    std::printf("tree: %zu images in %d folders, made in %.1f s\n", images, TOP_FOLDERS * (SUBFOLDERS + 1),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t_make).count());
  } else {
    keep = true;
  }

  const long before = peak_rss_kib();
  reset_peak_rss();
  const long base = peak_rss_kib();
  std::vector<double> ms;
  size_t listed = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> paths = catalog::scan_images(root.string());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    listed = paths.size();
  }
  const long during = peak_rss_kib();
  std::sort(ms.begin(), ms.end());
  std::printf("scan_images: %zu paths; median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", listed,
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
  std::printf("peak RSS: %ld KiB after making the tree; %ld KiB at the start of the walks, %ld KiB during them "
              "(+%ld KiB)\n",
              before, base, during, during - base);
  if (keep) {
    std::printf("tree kept at %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return listed == images ? 0 : 1;
}

}  // namespace kestrune::bench::output_index_bench
