// Video reference JPEG benchmark over a folder of photos (those of the
// baselines' make_photos.py): sd7_jpeg_bytes on every photo, one after another
// on this thread, as the video worker does; then, with --sheet N, the contact
// sheet of the first N photos at the payload's size (960, quality 76).
// reference_jpeg_pillow.py beside this file runs the same ladder with Pillow
// and prints the same lines, so the two can run side by side.
//
//   reference_jpeg_bench FOLDER [--max-bytes 8388608] [--max-side 2560] [--limit N] [--sheet N] [--sheet-out FILE]
//
// Peak memory of the whole run is best taken from outside (/usr/bin/time -v);
// the line "peak_rss" is this process's own.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "generation/video/reference_jpeg.h"
#include "generation/video/reference_payloads.h"
#include "imaging/image_bytes.h"

namespace kestrune::bench::reference_jpeg_bench {

namespace fs = std::filesystem;

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_picture(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tif", ".tiff"})
    if (ext == known) return true;
  return false;
}

}  // namespace

int reference_jpeg_bench_main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--max-bytes B] [--max-side S] [--limit N] [--sheet N] [--sheet-out F]\n",
                 argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::size_t max_bytes = kestrune::REFERENCE_JPEG_MAX_BYTES;
  int max_side = kestrune::REFERENCE_JPEG_MAX_SIDE;
  std::size_t limit = 0, sheet = 0;
  std::string sheet_out;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--max-bytes") max_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--max-side") max_side = std::atoi(argv[i + 1]);
    if (flag == "--limit") limit = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--sheet") sheet = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--sheet-out") sheet_out = argv[i + 1];
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && is_picture(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (limit && files.size() > limit) files.resize(limit);
  if (files.empty()) {
    std::fprintf(stderr, "no images in %s\n", folder.c_str());
    return 2;
  }

  std::size_t encodes = 0, out_bytes = 0, failed = 0;
  const kestrune::ReferenceJpegEncoder counting = [&encodes](const vips::VImage& picture, int quality) {
    ++encodes;
    return std::string(kestrune::imaging::encode_progressive_jpeg_bytes(picture, quality).view());
  };
  std::vector<double> times;
  const double wall0 = now_ms(), cpu0 = cpu_seconds();
  for (const fs::path& file : files) {
    const double t0 = now_ms();
    try {
      out_bytes += kestrune::sd7_jpeg_bytes(file, max_side, kestrune::REFERENCE_JPEG_QUALITY, max_bytes, counting).size();
    } catch (const std::exception& e) {
      ++failed;
      std::fprintf(stderr, "%s: %s\n", file.filename().c_str(), e.what());
    }
    times.push_back(now_ms() - t0);
  }
  const double wall = (now_ms() - wall0) / 1000, cpu = cpu_seconds() - cpu0;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("kestrune photos=%zu budget=%zu failed=%zu\n", files.size(), max_bytes, failed);
  std::printf("per photo ms: mean=%.1f median=%.1f max=%.1f\n",
              std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size()),
              sorted[sorted.size() / 2], sorted.back());
  std::printf("wall=%.2f s cpu=%.2f s peak_rss=%.0f MiB encodes=%zu out=%.1f MB\n", wall, cpu,
              static_cast<double>(usage.ru_maxrss) / 1024, encodes, static_cast<double>(out_bytes) / 1e6);

  if (sheet) {
    std::vector<fs::path> photos(files.begin(), files.begin() + static_cast<long>(std::min(sheet, files.size())));
    std::vector<double> sheet_ms;
    std::string uri;
    for (int round = 0; round < 3; ++round) {
      const double t0 = now_ms();
      uri = kestrune::contact_sheet_data_uri(photos, 960, 76);
      sheet_ms.push_back(now_ms() - t0);
    }
    std::sort(sheet_ms.begin(), sheet_ms.end());
    std::printf("contact sheet of %zu photos: median=%.0f ms min=%.0f ms (3 rounds) uri=%.0f KB\n", photos.size(),
                sheet_ms[1], sheet_ms[0], static_cast<double>(uri.size()) / 1024);
    if (!sheet_out.empty()) {
      const auto jpeg = kestrune::base64_decode(std::string_view(uri).substr(uri.find(',') + 1));
      std::ofstream(sheet_out, std::ios::binary) << jpeg.value_or("");
    }
  }
  return failed ? 1 : 0;
}

}  // namespace kestrune::bench::reference_jpeg_bench
