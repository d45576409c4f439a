// A table-runner batch of the batch page, against the loopback provider of
// the tests answering at once, and the local drawing of a centre phrase:
//   runner_batch_bench [SOURCES] [LEVEL] [CONCURRENCY]
// makes SOURCES small source prints, runs the batch with the AI text layer at
// LEVEL (default 100 sources, 4K, 20 at a time) and prints the wall time, the
// peak memory of the process (the fake included, which serves pre-encoded
// results) and the longest hold of the batch's file lock; then draws a phrase
// on one design of the level.
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/provider_fake.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "loopback_route.h"
#include "platform/keystore.h"
#include "platform/paths.h"
#include "smoke.h"
#include "tools/runner/runner_batch.h"
#include "tools/runner/runner_pixels.h"
#include "tools/runner/runner_text_drawing.h"
#include "tools/runner_half_sizes.h"

namespace kestrune::bench::runner_batch_bench {

namespace fs = std::filesystem;
using namespace kestrune;
namespace runner = kestrune::tools::table_runner;

namespace {

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int runner_batch_bench_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int sources = !args.empty() ? std::stoi(args[0]) : 100;
  const std::string level = args.size() > 1 ? args[1] : "4K";
  const int concurrency = args.size() > 2 ? std::stoi(args[2]) : 20;
  imaging::ensure_image_library();
  const tools::RunnerHalfSize* half = tools::find_runner_half_size(level);
  if (!half) half = tools::find_runner_half_size("1K");

  const fs::path dir = platform::make_temp_dir("runner_batch_bench_");
  fs::create_directories(dir / "src");
  for (int i = 0; i < sources; ++i) {
    std::ofstream out(dir / "src" / fmt::format("print{:03}.png", i), std::ios::binary);
    out << testing::png_of(testing::photo(160, 120));
  }
  const int canvas = level == "4K" ? 3072 : level == "2K" ? 2048 : 1024;
  const std::string half_png = imaging::encode_png(testing::textured(half->width, half->height, 2), 1);
  const std::string layer_png = imaging::encode_png(
      testing::solid(canvas, canvas, {0, 0, 0, 0})
          .insert(testing::solid(canvas * 3 / 5, canvas / 4, {250, 235, 200, 255}), canvas / 5, canvas / 3),
      1);

  testing::ProviderFake fake;
  fake.set_recording(false);
  // The results lie at addresses, as a relay gives them: the fake compresses
  // JSON bodies for a client that accepts it, which would cost it more than
  // the whole design costs the client.
  const std::string half_url = fake.serve_result("/files/half.png", testing::ProviderReply::image_file(half_png));
  const std::string layer_url = fake.serve_result("/files/layer.png", testing::ProviderReply::image_file(layer_png));
  fake.set_responder(testing::PROVIDER_EDITS_PATH, [&](const testing::ProviderRequest& r) {
    for (const auto& f : r.fields)
      if (f.name == "prompt")
        return std::optional(
            testing::ProviderReply::image_url(f.data.find("竖版半幅") != std::string::npos ? half_url : layer_url));
    return std::optional(testing::ProviderReply::image_url(half_url));
  });
  platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench");
  bench::use_loopback_route(fake);

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "src")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  runner::RunnerBatchSettings settings{level, "自动生成", "", "两行", concurrency};
  runner::TableRunnerBatch batch(settings, std::make_shared<platform::StopEvent>(), dir / "src", {});
  const auto start = std::chrono::steady_clock::now();
  const std::string summary = batch.run_table_runner_parallel(files, dir / "task");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d sources at %s, %d at a time: wall %.2f s (%.0f ms per design), peak %.0f MB, longest file lock "
              "hold %.3f ms; %s\n",
              sources, level.c_str(), concurrency, seconds, 1000.0 * seconds / std::max(1, sources), peak_mb(),
              1000.0 * batch.longest_file_lock_hold(), summary.c_str());
  const bool all_saved = summary == fmt::format("任务结束：成功 {} 张，未完成 0 张。", sources);

  const vips::VImage design = runner::runner_join(testing::textured(half->width, half->height, 4), 0);
  const auto drawn_start = std::chrono::steady_clock::now();
  const vips::VImage drawn =
      runner::draw_runner_text(design, ojson{{"text", "Merry Christmas"}, {"layout", "two_line"}});
  const double draw_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - drawn_start).count();
  std::printf("local phrase on a %dx%d design: %.1f ms\n", drawn.width(), drawn.height(), draw_ms);
  if (const char* keep = std::getenv("RUNNER_BENCH_KEEP")) {
    std::ofstream out(keep, std::ios::binary);
    out << imaging::encode_png(drawn, 6);
  }
  fs::remove_all(dir);
  return all_saved ? 0 : 1;
}

}  // namespace kestrune::bench::runner_batch_bench
