// A table-runner task of the main batch run, end to end against the loopback
// provider: the run's own phases, the generator's own requests and records.
#include <gtest/gtest.h>

#include "batch/engine_test_support.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "tools/runner/runner_replies.h"
#include "tools/runner/table_runner.h"

namespace kestrune::batch::testing {
namespace {

using kestrune::testing::ProviderReply;
using kestrune::testing::ProviderRequest;

// Adds nothing to EngineFixture; it only gives these tests their own suite name.
class RunnerBatchRun : public EngineFixture {};

TEST_F(RunnerBatchRun, ATableRunnerTaskSavesItsDesignLikeAnyResult) {
  picture("印花.png", 120, 90);
  settings["concurrency"] = 1;
  settings["format"] = "png";
  settings["image_size_level"] = "2K";
  settings["runner_text_mode"] = "自动生成";
  settings["runner_text_layout"] = "两行";
  settings["tertiary_prompt_jobs"] = ojson::array({{{"style_name", "桌旗"}, {"runner_design", true}}});
  // The real table-runner generator is plugged into the engine's seam, so its requests reach the
  // loopback provider.
  seams.generate_entry_bytes = tools::table_runner::TableRunner::generate_entry_bytes;
  // Atomic, so that the counts hold even if the responder runs on other threads.
  std::atomic<int> extractions{0}, texts{0};
  fake.set_responder(kestrune::testing::PROVIDER_EDITS_PATH, [&](const ProviderRequest& r) {
    const bool extraction = kestrune::testing::is_runner_extraction(r);
    (extraction ? extractions : texts) += 1;
    // An extraction is answered with an opaque textured strip, a text request with a red 900 x 700
    // block at (500, 600) on a transparent 2048 x 2048 canvas.
    const vips::VImage picture =
        extraction ? kestrune::testing::textured(672, 2016, 3)
                   : kestrune::testing::solid(2048, 2048, {0, 0, 0, 0})
                         .insert(kestrune::testing::solid(900, 700, {240, 30, 30, 255}), 500, 600);
    return std::optional<ProviderReply>(kestrune::testing::runner_image_reply(kestrune::testing::png_of(picture)));
  });

  auto r = run_batch();
  ASSERT_TRUE(r) << failure;
  // One request of each kind shows that nothing was retried or asked for twice.
  EXPECT_EQ(extractions.load(), 1);
  EXPECT_EQ(texts.load(), 1);
  ASSERT_EQ(r->all_tasks.size(), 1u);
  EXPECT_EQ(r->valid_completed_keys.size(), 1u);
  EXPECT_EQ(r->all_tasks[0]["runner_design"], true);
  const fs::path saved = fs::u8path(r->all_tasks[0]["png_out_path"].get<std::string>());
  ASSERT_TRUE(fs::exists(saved)) << saved;
  const std::string bytes = read_file(saved);
  // The format is read from the bytes, so a file merely named .png would not pass.
  EXPECT_EQ(imaging::sniff_image_format(bytes), imaging::ImageFormat::png);
  const vips::VImage design = kestrune::testing::load(bytes);
  EXPECT_EQ(design.width(), 672);
  // Twice the 2016 rows of the extraction reply, at its unchanged width of 672.
  EXPECT_EQ(design.height(), 4032);
  EXPECT_NE(progress_text().find("已全部完成"), std::string::npos);
  // No half may stay cached once the run is over.
  EXPECT_TRUE(r->runner_half_cache->halves.empty());
}

}  // namespace
}  // namespace kestrune::batch::testing
