// A whole batch run with the automatic product ratio, the run's own resolver
// answered by the loopback chat fake and its image requests by the loopback
// provider: the tasks of one photo share one chat request, and every image
// request asks for the preset's pixel size.
#include <gtest/gtest.h>

#include "batch/engine_test_support.h"
#include "core/app_values.h"
#include "fakes/chat_completions_fake.h"
#include "generation/sizes/size_model.h"
#include "tools/workflows/product_ratio.h"

namespace kestrune::batch::testing {
namespace {

using kestrune::testing::ChatCompletionsFake;

class ProductRatioRun : public EngineFixture {
 protected:
  ChatCompletionsFake chat;
};

TEST_F(ProductRatioRun, TwoTasksOverOnePhotoAskOnceAndBothRequestThePresetsSize) {
  picture("p1.png", 160, 90);
  settings["user_prompts"] = ojson::array({"主图", "场景图"});
  settings["image_ratio"] = std::string(AUTO_PRODUCT_RATIO);
  settings["image_size_level"] = "1K";
  settings["concurrency"] = 2;
  chat.set_standing(ChatCompletionsFake::slow(
      ChatCompletionsFake::reply(R"({"width": 16, "height": 9, "confidence": 0.92})"), std::chrono::milliseconds(200)));
  const kestrune::testing::BuiltinChatRoute route(chat, "sk-chat-run-secret-93ab");
  seams.product_ratio_resolver = tools::make_product_ratio_resolver;

  auto r = run_batch();
  ASSERT_TRUE(r) << failure;
  EXPECT_EQ(r->all_tasks.size(), 2u);
  EXPECT_EQ(r->valid_completed_keys.size(), 2u) << failure;
  EXPECT_EQ(chat.request_count(), 1u);
  EXPECT_EQ(chat.requests().front().header("Authorization"), std::string("Bearer sk-chat-run-secret-93ab"));

  const std::string size = selected_image_pixel_size("16:9 · 横", "1K");
  ASSERT_NE(size, "1024x1024");
  const auto requests = fake.received(kestrune::testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    std::string sent;
    for (const auto& field : request.fields)
      if (field.name == "size") sent = field.data;
    EXPECT_EQ(sent, size);
  }
  // The chat key reached no file of the run.
  EXPECT_TRUE(files_holding("sk-chat-run-secret-93ab").empty());
}

}  // namespace
}  // namespace kestrune::batch::testing
