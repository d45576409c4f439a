// A garment transfer run of the batch run, end to end against the loopback
// provider with the workflow's own plan and prompts: each later stage sends
// the front result the run saved, a failed front sends none of its later
// stages, and a stop releases the stages that wait.
#include <gtest/gtest.h>

#include <atomic>

#include "batch/engine_test_support.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::tools::transfer_pipeline {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::PROVIDER_EDITS_PATH;
using kestrune::testing::ProviderReply;
using kestrune::testing::ProviderRequest;

// The pictures of a request by their size ("30x20"), in the order sent, and its prompt.
struct Sent {
  std::vector<std::string> sizes;
  std::string prompt;
};

Sent sent_of(const ProviderRequest& request) {
  Sent s;
  for (const auto& field : request.fields) {
    if (field.name == "prompt") s.prompt = field.data;
    if (!field.is_file()) continue;
    vips::VImage image = vips::VImage::new_from_buffer(field.data.data(), field.data.size(), "");
    s.sizes.push_back(std::to_string(image.width()) + "x" + std::to_string(image.height()));
  }
  return s;
}

class TransferRun : public batch::testing::EngineFixture {
 public:
  TransferRun() {
    // Sizes tell the pictures apart in the requests; the saved results are 1024x1024.
    picture("p1.png", 64, 48);
    picture("p2.png", 50, 50);
    const fs::path refs = tmp / "参考";
    fs::create_directories(refs);
    kestrune::testing::write_file(refs / "正面.jpg", kestrune::testing::png_of(kestrune::testing::photo(30, 20)));
    kestrune::testing::write_file(refs / "背面.jpg", kestrune::testing::png_of(kestrune::testing::photo(20, 30)));
    kestrune::testing::write_file(refs / "左侧.png", kestrune::testing::png_of(kestrune::testing::photo(25, 25)));
    settings["transfer_pipeline"] = true;
    settings["reference_dir"] = refs.string();
    settings["ref_mode"] = "单参考图";
    settings["user_prompts"] = ojson::array({std::string(FRONT), std::string(SIDE1), std::string(SIDE2), std::string(BACK)});
    seams.expand_tasks = expand_tasks;
    seams.stage_prompt = stage_prompt;
    engine.prepare_client = [this](MultiProviderImageClient& client) { client.set_timing(clock.timing()); };
  }

  std::vector<Sent> requests() const {
    std::vector<Sent> out;
    for (const auto& r : fake.received(PROVIDER_EDITS_PATH)) out.push_back(sent_of(r));
    return out;
  }
  static bool is_front(const Sent& s) { return s.prompt.starts_with(std::string(FRONT)); }

  batch::RunEngine engine;
};

TEST_F(TransferRun, LaterStagesSendTheSavedFrontResultAndAFailedFrontSendsNone) {
  // The second product's front stage is refused by the provider.
  fake.set_responder(PROVIDER_EDITS_PATH, [](const ProviderRequest& request) -> std::optional<ProviderReply> {
    const Sent s = sent_of(request);
    if (is_front(s) && s.sizes.size() == 2 && s.sizes[1] == "50x50")
      return ProviderReply::error(400, "image rejected");
    return ProviderReply::image();
  });
  const auto run = run_batch(engine);
  ASSERT_TRUE(run) << failure;
  ASSERT_EQ(run->all_tasks.size(), 8u);

  std::vector<std::string> later;
  bool second_front_tried = false;
  for (const Sent& s : requests()) {
    const std::string size = "\n输出尺寸：1024x1024像素。";
    ASSERT_TRUE(s.prompt.ends_with(size)) << s.prompt;
    if (is_front(s)) {
      ASSERT_EQ(s.sizes.size(), 2u);
      EXPECT_EQ(s.sizes[0], "30x20");  // the front reference, then the source
      if (s.sizes[1] == "50x50") {
        second_front_tried = true;
      } else {
        EXPECT_EQ(s.sizes[1], "64x48");
      }
      continue;
    }
    // Every later stage: the saved front result first (the run saves results
    // at the request size), never a source image.
    ASSERT_FALSE(s.sizes.empty());
    EXPECT_EQ(s.sizes[0], "1024x1024");
    std::string role = s.sizes.size() == 1 ? "result" : s.sizes[1];
    if (s.prompt.find(std::string(BACK_ROLE_LOCK)) != std::string::npos) role += "+back lock";
    if (s.prompt.find(std::string(SIDE_ROLE_LOCK)) != std::string::npos) role += "+side lock";
    later.push_back(role);
  }
  EXPECT_TRUE(second_front_tried);
  std::sort(later.begin(), later.end());
  // The first product's left (own reference), right (no reference: the front
  // result alone) and back stages; none of the second product's.
  EXPECT_EQ(later, (std::vector<std::string>{"20x30+back lock", "25x25+side lock", "result"}));

  // Each of the three ends once, unsent.
  EXPECT_EQ(count_starting("正面转印未保存，本项未提交；请先完成正面任务"), 3u);
}

TEST_F(TransferRun, AStopWhileLaterStagesWaitSendsNoneOfThem) {
  std::atomic<int> fronts{0};
  fake.set_responder(PROVIDER_EDITS_PATH, [&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (is_front(sent_of(request)) && ++fronts == 1) stop->set();
    ProviderReply reply = ProviderReply::image();
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  const auto run = run_batch(engine);
  ASSERT_TRUE(run) << failure;
  for (const Sent& s : requests()) EXPECT_TRUE(is_front(s)) << s.prompt;
  EXPECT_TRUE(host->run_log_has("批量任务已停止。"));
  // The waiting stages stay unfinished for a resumed run.
  for (const GenerationTask& task : run->all_tasks) {
    if (task.contains("pipeline_parent")) {
      EXPECT_FALSE(run->valid_completed_keys.count(task["resume_key"].get<std::string>()));
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::transfer_pipeline
