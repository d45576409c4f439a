// Image path benchmark: upload copies of reference photos and resizing of
// results, over a generated set of photos (JPEG and PNG, up to 6000 x 4000),
// with a worker pool of one thread per core. Each phase runs in its own child
// process, so the peak memory reported is that phase's alone; running every
// phase over the whole set and over a quarter of it shows whether the peak
// grows with the number of photos.
//   image_bench [photos] [workers]      (defaults: 200, hardware threads)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/module_records.h"
#include "generation/imaging/image_bytes.h"
#include "generation/imaging/result_image.h"
#include "generation/imaging/upload_copy.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

struct PhotoSize {
  int width, height;
};
constexpr PhotoSize PHOTO_SIZES[] = {{6000, 4000}, {4000, 6000}, {4000, 3000}, {3000, 2000},
                                     {2048, 1536}, {1600, 1200}, {1024, 768},  {640, 480}};
constexpr const char* RESULT_SIZES[] = {"2048x2048", "1024x1536", "3840x2160", "auto"};
constexpr const char* RESULT_FORMATS[] = {"jpg", "png", "webp"};

fs::path photo_path(const fs::path& dir, int i) {
  return dir / ("photo_" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"));
}

// Runs fn(i) for i in [0, count) on `workers` threads.
void run_pool(int count, int workers, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) fn(i);
    });
  for (auto& t : threads) t.join();
}

// A photo-like picture: colour gradients, soft waves and sensor grain.
void make_photo(const fs::path& path, int i) {
  const PhotoSize size = PHOTO_SIZES[i % std::size(PHOTO_SIZES)];
  const int w = size.width, h = size.height;
  VImage xy = VImage::xyz(w, h);
  VImage waves = VImage::sines(w, h, VImage::option()->set("hfreq", 3.0 + i % 5)->set("vfreq", 2.0 + i % 3)) * 40.0;
  VImage grain = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 5.0)->set("mean", 0.0)->set("seed", i));
  VImage r = xy[0] * (200.0 / w) + waves + grain + 20.0;
  VImage g = xy[1] * (200.0 / h) - waves + grain + 30.0;
  VImage b = (xy[0] + xy[1]) * (120.0 / (w + h)) + waves * 0.5 + grain + 60.0;
  VImage rgb = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (i % 2)
    rgb.pngsave(path.c_str(), VImage::option()->set("compression", 3));
  else
    rgb.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PhaseResult {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs the phase in a child process; its wall time and peak resident memory.
PhaseResult in_child(const std::function<int()>& phase) {
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(phase());
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  PhaseResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

int upload_phase(const fs::path& photos, int count, int workers) {
  kestrune::imaging::ensure_image_library();
  const fs::path out = kestrune::platform::make_temp_dir("kestrune-bench-upload-");
  std::atomic<int> failed{0}, over_budget{0};
  run_pool(count, workers, [&](int i) {
    const fs::path src = photo_path(photos, i);
    const fs::path copy = kestrune::compress_image_to_jpg_under_200k(src, out, i + 1);
    if (copy == src)
      ++failed;
    else if (fs::file_size(copy) > kestrune::UPLOAD_IMAGE_MAX_BYTES)
      ++over_budget;
    fs::remove(copy);
  });
  fs::remove_all(out);
  if (failed || over_budget) std::fprintf(stderr, "upload copies: %d failed, %d over budget\n", failed.load(), over_budget.load());
  return failed ? 1 : 0;
}

int resize_phase(const fs::path& photos, int count, int workers) {
  kestrune::imaging::ensure_image_library();
  std::atomic<int> unchanged{0};
  std::atomic<long long> bytes_out{0};
  run_pool(count, workers, [&](int i) {
    const std::string bytes = read_all(photo_path(photos, i));
    const std::string out = kestrune::resize_generated_image_bytes(
        bytes, RESULT_SIZES[i % std::size(RESULT_SIZES)], RESULT_FORMATS[i % std::size(RESULT_FORMATS)]);
    if (out == bytes) ++unchanged;
    bytes_out += static_cast<long long>(out.size());
  });
  if (unchanged) std::fprintf(stderr, "resizing: %d results came back unchanged\n", unchanged.load());
  return unchanged ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int photos = argc > 1 ? std::atoi(argv[1]) : 200;
  const unsigned hw = std::thread::hardware_concurrency();
  const int workers = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(hw ? hw : 2);
  const int quarter = std::max(1, photos / 4);
  if (photos < 1 || workers < 1) {
    std::fprintf(stderr, "usage: image_bench [photos] [workers]\n");
    return 2;
  }
  // Nothing touches libvips in this process: every phase is a fresh child.
  const fs::path dir = kestrune::platform::make_temp_dir("kestrune-bench-photos-");
  std::printf("image bench: %d photos (JPEG and PNG, up to 6000x4000), %d workers\n", photos, workers);

  const PhaseResult made = in_child([&] {
    kestrune::imaging::ensure_image_library();
    run_pool(photos, workers, [&](int i) { make_photo(photo_path(dir, i), i); });
    return 0;
  });
  if (!made.ok) {
    std::fprintf(stderr, "could not generate the photos\n");
    fs::remove_all(dir);
    return 1;
  }
  std::uintmax_t total = 0;
  for (int i = 0; i < photos; ++i) total += fs::file_size(photo_path(dir, i));
  std::printf("generated %d photos, %.0f MiB on disk, in %.1f s\n", photos, total / 1048576.0, made.seconds);

  struct Row {
    const char* what;
    int count;
    PhaseResult result;
  };
  std::vector<Row> rows;
  for (int count : {photos, quarter}) {
    rows.push_back({"upload copies", count, in_child([&] { return upload_phase(dir, count, workers); })});
    rows.push_back({"result resizing", count, in_child([&] { return resize_phase(dir, count, workers); })});
  }
  fs::remove_all(dir);

  std::printf("%-16s %7s %10s %12s %14s\n", "phase", "photos", "time (s)", "photos/s", "peak RSS (MiB)");
  bool ok = true;
  for (const auto& row : rows) {
    std::printf("%-16s %7d %10.2f %12.2f %14.1f%s\n", row.what, row.count, row.result.seconds,
                row.count / row.result.seconds, row.result.peak_mib, row.result.ok ? "" : "  (failed)");
    ok = ok && row.result.ok;
  }
  return ok ? 0 : 1;
}
