// The picture step of the product ratio request, for every photo of a folder:
//   product_ratio_bench DIR [-k WORKERS]
// prepares each photo of DIR (.jpg .jpeg .png .webp .bmp .tif .tiff, name
// order) with ratio_photo_jpeg on WORKERS threads (default 1) and prints the
// time per photo, the output sizes and the peak resident memory.
// pillow_ratio_photos.py does the same preparation with Pillow.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "tools/workflows/product_ratio.h"

namespace kestrune::bench::product_ratio_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> photos_of(const fs::path& folder) {
  static const std::vector<std::string> suffixes = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff"};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Lowering the suffix lets "A.JPG" match ".jpg".
    const std::string suffix = text::lower(entry.path().extension().string());
    if (std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the workers draw the photos in the
  // same sequence each run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int product_ratio_bench_main(int argc, char** argv) {
  std::string folder;
  int workers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-k" && i + 1 < argc) {
      // Stepping i here consumes the number, so the next pass does not take it for the folder.
      workers = std::max(1, std::atoi(argv[++i]));
    } else {
      folder = arg;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: product_ratio_bench DIR [-k WORKERS]\n");
    return 2;
  }
  imaging::ensure_image_library();
  const std::vector<fs::path> files = photos_of(folder);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::size_t done = 0, failed = 0, bytes = 0;
  int widest = 0;
  std::vector<double> per_photo;
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // The atomic counter hands each index to one worker without a lock, and a slow photo does
      // not hold up the others. With 3 files and 2 workers, indexes 0 to 2 are processed, then the
      // draws of 3 and 4 end the loops.
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const auto a = Clock::now();
        try {
          const std::string jpeg = tools::ratio_photo_jpeg(files[i]);
          // Read before the result is reopened for its dimensions, so that check counts in the
          // wall time but not in the photo's own time.
          const double took = ms(a, Clock::now());
          // The image reads from jpeg's memory without copying it, so jpeg must outlive out;
          // declaring it first ensures that.
          const vips::VImage out = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
          std::lock_guard lock(mutex);
          ++done;
          bytes += jpeg.size();
          per_photo.push_back(took);
          widest = std::max({widest, out.width(), out.height()});
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          ++failed;
          std::fprintf(stderr, "%s: %s\n", files[i].filename().c_str(), e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // All workers have been joined, so the totals are read without the mutex from here on.
  const double seconds = ms(started, Clock::now()) / 1000;
  std::printf("photos %zu done %zu failed %zu workers %d\n", files.size(), done, failed, workers);
  // The average is wall time shared over all files, failed ones included, while the median is of
  // single successful preparations. With 4 workers, 40 photos in 10 s average 250 ms, though each
  // may take about 1,000 ms.
  std::printf("wall %.2f s, %.1f ms per photo (median %.1f ms)\n", seconds,
              files.empty() ? 0.0 : seconds * 1000 / files.size(), per_photo.empty() ? 0.0 : median(per_photo));
  std::printf("output %zu bytes, longest side %d\n", bytes, widest);
  std::printf("peak rss %.0f MiB\n", peak_mib());
  return failed == 0 ? 0 : 1;
}

}  // namespace kestrune::bench::product_ratio_bench
