// The pixel work of table-runner designs, as the generator does it once the
// provider has answered: decode the drawn half, normalise it to the level's
// half size, join it with its turned copy, composite the lettering layer and
// encode the PNG. Prints per-design milliseconds of each step and the peak
// memory of the process.
//   runner_design_bench make DIR [N] [LEVEL]   N provider-sized halves as PNG
//   runner_design_bench run IN OUT [LEVEL]     every .png of IN, one after another
//   runner_design_bench flight K [LEVEL]       K designs at once, on K threads
//   runner_design_bench [N] [LEVEL] [K]        make, run and flight in a temporary folder
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_bytes.h"
#include "platform/paths.h"
#include "smoke.h"
#include "tools/fileops/png_parallel.h"
#include "tools/runner/runner_pixels.h"
#include "tools/runner_half_sizes.h"

namespace kestrune::bench::runner_design_bench {

namespace fs = std::filesystem;
using vips::VImage;
namespace runner = kestrune::tools::table_runner;

namespace {

// A level that the table lacks falls back to the 1K row, which is then used unchecked, so the
// table has to keep that row.
runner::HalfSize half_of(const std::string& level) {
  const kestrune::tools::RunnerHalfSize* row = kestrune::tools::find_runner_half_size(level);
  if (!row) row = kestrune::tools::find_runner_half_size("1K");
  return {row->width, row->height};
}

// A drawn half: soft waves of colour with grain, light at the corners.
VImage drawn_half(runner::HalfSize size, int seed) {
  const VImage xy = VImage::xyz(size.width, size.height);
  const VImage x = xy[0], y = xy[1];
  const VImage r = (x * (0.011 + seed * 0.001)).sin() * 90 + 150;
  const VImage g = (y * 0.007 + x * 0.003).sin() * 80 + 150;
  const VImage b = ((x + y) * 0.005).cos() * 70 + 160;
  const VImage grain = VImage::gaussnoise(size.width, size.height, VImage::option()->set("sigma", 6.0));
  // The libvips operations above only describe the picture; copy_memory computes it here once, so
  // later readers get finished pixels.
  return (r.bandjoin(g).bandjoin(b) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

// The lettering the model paints on the two-line canvas of the level.
VImage lettering(const std::string& level) {
  // Levels other than 4K and 2K get 1024, in step with the 1K fallback of half_of.
  const int side = level == "4K" ? 3072 : level == "2K" ? 2048 : 1024;
  const VImage ink = VImage::black(side * 3 / 5, side / 4).new_from_image({250, 235, 200, 255}).cast(VIPS_FORMAT_UCHAR);
  // The canvas starts with every band at zero, so it is transparent except where the opaque ink
  // lands. At 4K each block is 1843 by 768 with its left edge at 614; the tops are 1024 and 2048,
  // so the first block ends at 1792 and the two do not overlap. Holding the result in memory lets
  // all designs share one layer without drawing it again.
  return VImage::black(side, side, VImage::option()->set("bands", 4))
      .cast(VIPS_FORMAT_UCHAR)
      .insert(ink, side / 5, side / 3)
      .insert(ink, side / 5, side / 3 + side / 3)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The index doubles as the seed of the drawing, and its three-digit padding (half000, half001)
// makes the path sort in run follow the order of creation for up to 1000 files.
void make(const fs::path& dir, int n, const std::string& level) {
  kestrune::imaging::ensure_image_library();
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i)
    write(dir / fmt::format("half{:03}.png", i), kestrune::imaging::encode_png(drawn_half(half_of(level), i), 6));
}

// Milliseconds summed over the designs that are passed the same object; run divides them by the
// number of files.
struct Times {
  double open = 0, normalise = 0, join = 0, text = 0, encode = 0;
};

std::string design(const std::string& bytes, const std::string& level, const VImage& layer, Times& times) {
  auto t = std::chrono::steady_clock::now();
  // Returns the time since the previous lap and restarts the clock from the same reading, so the
  // steps adjoin without gaps. Each call must directly follow the step it is credited to.
  auto lap = [&t] {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
  };
  // libvips evaluates lazily, so any step that hands back an uncomputed image has its cost counted
  // in the later lap that first reads the pixels.
  const VImage drawn =
      runner::rgba_in_memory(kestrune::imaging::decode_image_bytes(bytes, kestrune::imaging::PROVIDER_RESULT_LIMITS).image);
  times.open += lap();
  const VImage half = runner::normalise_runner_half(drawn, half_of(level));
  times.normalise += lap();
  const VImage joined = runner::runner_join(half, 0);
  times.join += lap();
  const VImage done = runner::composite_runner_text(joined, layer, false);
  times.text += lap();
  std::string png = kestrune::tools::encode_png_in_parallel(done);
  times.encode += lap();
  return png;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark for the whole
// process and does not fall when memory is freed.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

int run(const fs::path& in, const fs::path& out, const std::string& level) {
  kestrune::imaging::ensure_image_library();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(in))
    if (e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  // The output folder is wiped before any source is read, so it must be neither the input folder
  // nor a parent of it.
  fs::remove_all(out);
  fs::create_directories(out);
  // Drawn before the clock starts, so the lettering is not charged to the designs.
  const VImage layer = lettering(level);
  Times times;
  const auto start = std::chrono::steady_clock::now();
  // Reading and writing the files count in the wall time but in none of the five steps, so the
  // steps add up to less than the per-design figure.
  for (const fs::path& file : files) write(out / file.filename(), design(read(file), level, layer, times));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At least 1, so that a folder without PNG files prints zeros instead of dividing by zero.
  const double n = std::max<std::size_t>(1, files.size());
  std::printf(
      "designs %zu at %s, wall %.2f s, %.1f ms per design (open %.1f, normalise %.1f, join %.1f, text %.1f, "
      "png %.1f), peak %.0f MB\n",
      files.size(), level.c_str(), seconds, 1000.0 * seconds / n, times.open / n, times.normalise / n, times.join / n,
      times.text / n, times.encode / n, peak_mb());
  return 0;
}

int flight(int k, const std::string& level) {
  kestrune::imaging::ensure_image_library();
  const std::string source = kestrune::imaging::encode_png(drawn_half(half_of(level), 1), 6);
  const VImage layer = lettering(level);
  // In the combined mode this already holds the peak of make and run. If the flight stays below
  // it, both printed figures are equal; the flight mode alone gives the clearer reading.
  const double before = peak_mb();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Sized in full beforehand: each thread writes only its own element, so no lock is needed and
  // nothing is reallocated under a running thread.
  std::vector<std::size_t> sizes(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i)
    threads.emplace_back([&, i] {
      // One per thread, because design adds to it without a lock; the step times are dropped here,
      // as only the wall time is reported.
      Times times;
      sizes[static_cast<std::size_t>(i)] = design(source, level, layer, times).size();
    });
  // The threads hold references to locals of this function, so all must end before the sizes are
  // read or the function returns.
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d designs in flight at %s: wall %.2f s, peak %.0f MB (%.0f MB before they started)\n", k,
              level.c_str(), seconds, peak_mb(), before);
  for (std::size_t size : sizes)
    if (size == 0) return 1;
  return 0;
}

}  // namespace

int runner_design_bench_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "make" && args.size() >= 2) {
    make(args[1], args.size() > 2 ? std::stoi(args[2]) : 10, args.size() > 3 ? args[3] : "4K");
    return 0;
  }
  if (!args.empty() && args[0] == "run" && args.size() >= 3) return run(args[1], args[2], args.size() > 3 ? args[3] : "4K");
  if (!args.empty() && args[0] == "flight" && args.size() >= 2)
    return flight(std::stoi(args[1]), args.size() > 2 ? args[2] : "4K");
  const int n = !args.empty() ? std::stoi(args[0]) : 10;
  const std::string level = kestrune::bench::full_or_smoke<std::string>(args.size() > 1 ? args[1] : "4K", "1K");
  const int k = args.size() > 2 ? std::stoi(args[2]) : 20;
  const fs::path dir = kestrune::platform::make_temp_dir("runner_bench_");
  // make has to come first, since run reads what it leaves in the "in" folder; flight encodes its
  // own half in memory and needs neither folder.
  make(dir / "in", n, level);
  int status = run(dir / "in", dir / "out", level);
  if (status == 0) status = flight(k, level);
  fs::remove_all(dir);
  return status;
}

}  // namespace kestrune::bench::runner_design_bench
