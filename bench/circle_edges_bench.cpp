// Circle-to-edges over a folder of transparent PNGs, one file after another as
// the batch tool's single worker does: open, align, publish the PNG. Prints
// files, wall seconds, per-file milliseconds and the peak memory of the process.
//   circle_edges_bench make DIR [N] [SIZE]   N RGBA PNGs of SIZE x SIZE with
//                                            round artwork off the centre
//   circle_edges_bench run IN OUT            every .png of IN into OUT (emptied first)
//   circle_edges_bench [N] [SIZE]            both, in a temporary folder
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image_bytes.h"
#include "platform/paths.h"
#include "tools/fileops/circle_edges.h"

namespace kestrune::bench::circle_edges_bench {

namespace fs = std::filesystem;
using kestrune::imaging::encode_png;
using vips::VImage;

namespace {

// A disc of radius about a third of the side, off the centre by up to a tenth,
// coloured in soft waves, with a soft rim and a faint glow around it.
VImage artwork(int size, int index) {
  std::vector<unsigned char> px(static_cast<std::size_t>(size) * size * 4);
  const double cx = size * (0.5 + 0.1 * std::sin(index * 1.7)), cy = size * (0.5 + 0.1 * std::cos(index * 2.3));
  const double r = size * (0.3 + 0.05 * std::sin(index * 0.9));
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      unsigned char* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      const double inside = std::clamp(r - d + 0.5, 0.0, 1.0);
      const double glow = d > r ? std::max(0.0, 40.0 * (1.0 - (d - r) / (size * 0.04))) : 0.0;
      p[0] = static_cast<unsigned char>(128 + 100 * std::sin(x * 0.013 + index));
      p[1] = static_cast<unsigned char>(128 + 100 * std::sin(y * 0.011 + x * 0.004));
      p[2] = static_cast<unsigned char>(128 + 90 * std::cos((x + y) * 0.007));
      p[3] = static_cast<unsigned char>(std::max(inside * 255.0, glow));
    }
  return VImage::new_from_memory(px.data(), px.size(), size, size, 4, VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

void make(const fs::path& dir, int n, int size) {
  kestrune::imaging::ensure_image_library();
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const std::string png = encode_png(artwork(size, i), 6);
    std::FILE* f = std::fopen((dir / fmt::format("art{:03}.png", i)).c_str(), "wb");
    if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", dir.c_str());
      std::exit(1);
    }
  }
}

int run(const fs::path& in, const fs::path& out) {
  kestrune::imaging::ensure_image_library();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(in))
    if (e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  fs::remove_all(out);
  fs::create_directories(out);
  const auto start = std::chrono::steady_clock::now();
  int done = 0, failed = 0;
  double open_ms = 0, align_ms = 0, save_ms = 0;
  auto lap = [](std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
  };
  for (const fs::path& file : files) {
    try {
      auto t = std::chrono::steady_clock::now();
      const kestrune::imaging::DecodedPicture opened = kestrune::tools::open_circle_source(file);
      open_ms += lap(t);
      const VImage aligned = kestrune::tools::circle_to_edges(opened.image).copy_memory();
      align_ms += lap(t);
      kestrune::tools::save_circle(aligned, out / file.filename());
      save_ms += lap(t);
      ++done;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", file.filename().c_str(), e.what());
      ++failed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files %d, failed %d, wall %.2f s, %.1f ms per file (open %.1f, align %.1f, save %.1f), peak %.0f MB\n",
              done, failed, seconds, files.empty() ? 0.0 : 1000.0 * seconds / files.size(),
              done ? open_ms / done : 0.0, done ? align_ms / done : 0.0, done ? save_ms / done : 0.0,
              usage.ru_maxrss / 1024.0);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int circle_edges_bench_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "make" && args.size() >= 2) {
    make(args[1], args.size() > 2 ? std::stoi(args[2]) : 200, args.size() > 3 ? std::stoi(args[3]) : 2000);
    return 0;
  }
  if (!args.empty() && args[0] == "run" && args.size() == 3) return run(args[1], args[2]);
  const int n = !args.empty() ? std::stoi(args[0]) : 20;
  const int size = args.size() > 1 ? std::stoi(args[1]) : 2000;
  const fs::path dir = kestrune::platform::make_temp_dir("circle_bench_");
  make(dir / "in", n, size);
  const int status = run(dir / "in", dir / "out");
  fs::remove_all(dir);
  return status;
}

}  // namespace kestrune::bench::circle_edges_bench
