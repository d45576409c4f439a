// Midjourney result benchmark: one reply of four base64 PNGs (2048 x 2048 by
// default) read with extract_four and written with save_four, as a task does
// after its one request. Prints the time of each stage per reply and the
// process's peak resident memory.
//
//   midjourney_four_bench [--side 2048] [--replies 3]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips8>

#include "smoke.h"
#include "generation/client/image_client.h"
#include "generation/formats/midjourney_images.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune::bench::midjourney_four_bench {

namespace fs = std::filesystem;

namespace {

// The steady clock's epoch is arbitrary, so only the difference of two readings means anything.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kib() {
  // Linux gives ru_maxrss in KiB. It is a high-water mark: memory freed later never lowers it.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A picture that does not compress to nothing: noise over a gradient.
std::string noisy_png(int side, int seed) {
  vips::VImage noise = vips::VImage::gaussnoise(side, side, vips::VImage::option()->set("mean", 128.0 + seed)->set("sigma", 40.0));
  // One noise band and its two mirror images make the three bands; the cast to 8 bits then clips
  // the noise's tails to 0..255.
  vips::VImage rgb = noise.bandjoin({noise.flip(VIPS_DIRECTION_HORIZONTAL), noise.flip(VIPS_DIRECTION_VERTICAL)});
  return kestrune::imaging::encode_png(rgb.cast(VIPS_FORMAT_UCHAR));
}

}  // namespace

int midjourney_four_bench_main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  int side = kestrune::bench::full_or_smoke(2048, 64);
  int replies = kestrune::bench::full_or_smoke(3, 1);
  // Flags are read in pairs: a last flag without a value is ignored, and an unknown one is skipped
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--side") side = std::atoi(argv[i + 1]);
    if (flag == "--replies") replies = std::atoi(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("mj_four_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  // Set before the client is built, so that lookups through these variables from here on land
  // under root, which is removed at the end.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) setenv(name, (root / name).c_str(), 1);

  // The reply is built once, outside the timed loop. Base64 turns 3 bytes into 4 characters, so 3
  // MB of PNG counts as 4 MB in reply_bytes.
  kestrune::ojson data = kestrune::ojson::array();
  std::size_t reply_bytes = 0;
  for (int k = 0; k < 4; ++k) {
    const std::string b64 = kestrune::base64_encode(noisy_png(side, k));
    reply_bytes += b64.size();
    data.push_back({{"b64_json", b64}});
  }
  const kestrune::ojson reply = {{"data", data}};
  // This peak already includes making and encoding the pictures. The final figure exceeds it only
  // if the loop needs more than that: 900 MiB before and 900 after means the stages stayed below
  // the setup's peak.
  const long rss_before = peak_rss_kib();

  kestrune::ImageClientSettings settings;
  settings.provider = "中转站";
  settings.model = "mj2-midjourney";
  settings.size = "1024x1024";
  settings.output_format = "png";
  settings.log_callback = [](const std::string&) {};
  kestrune::MultiProviderImageClient client(settings);

  double extract_total = 0, save_total = 0;
  for (int r = 0; r < replies; ++r) {
    const double t0 = now_ms();
    auto pictures = kestrune::midjourney::extract_four(reply, [](const std::string&) -> std::string { return {}; });
    const double t1 = now_ms();
    // The client is reused for each reply. Its reset and the move of the pictures fall after t1,
    // so they count towards the save stage.
    client.reset_submission();
    client.request_context().result_images = std::move(*pictures);
    const fs::path primary = root / ("reply_" + std::to_string(r) + ".png");
    kestrune::save_four(client, primary);
    const double t2 = now_ms();
    extract_total += t1 - t0;
    save_total += t2 - t1;
  }
  std::printf("side %d, reply %.1f MB of base64, %d replies\n", side, reply_bytes / 1e6, replies);
  std::printf("extract_four_ms_per_reply %.1f\n", extract_total / replies);
  std::printf("save_four_ms_per_reply %.1f\n", save_total / replies);
  std::printf("peak_rss_mib_before %.1f\n", rss_before / 1024.0);
  std::printf("peak_rss_mib %.1f\n", peak_rss_kib() / 1024.0);
  // With an error code, a failed removal does not throw, and the run still ends with 0.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  vips_shutdown();
  return 0;
}

}  // namespace kestrune::bench::midjourney_four_bench
