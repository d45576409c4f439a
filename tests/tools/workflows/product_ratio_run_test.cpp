// A whole batch run with the automatic product ratio, the run's own resolver
// answered by the loopback chat fake and its image requests by the loopback
// provider: the tasks of one photo share one chat request, and every image
// request asks for the preset's pixel size, which the run log names.
#include <gtest/gtest.h>

#include "batch/engine_test_support.h"
#include "core/app_values.h"
#include "fakes/chat_completions_fake.h"
#include "generation/sizes/size_model.h"
#include "records/client_messages.h"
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

// Photos of three shapes: the run log names the size each task's request
// carries, never the fixed size the settings hold for other runs.
TEST_F(ProductRatioRun, TheRunLogNamesTheSizeEachTaskSends) {
  picture("p1.png", 90, 160);
  picture("p2.png", 160, 90);
  picture("p3.png", 120, 120);
  settings["image_ratio"] = std::string(AUTO_PRODUCT_RATIO);
  settings["image_size_level"] = "1K";
  settings["size"] = "1024x1024";
  settings["concurrency"] = 1;  // one photo after another, so the answers go in order
  chat.script({ChatCompletionsFake::reply(R"({"width": 3, "height": 4, "confidence": 0.9})"),
               ChatCompletionsFake::reply(R"({"width": 4, "height": 3, "confidence": 0.9})"),
               ChatCompletionsFake::reply(R"({"width": 1, "height": 1, "confidence": 0.9})")});
  const kestrune::testing::BuiltinChatRoute route(chat, "sk-chat-run-secret-5c1e");
  seams.product_ratio_resolver = tools::make_product_ratio_resolver;

  auto r = run_batch();
  ASSERT_TRUE(r) << failure;
  ASSERT_EQ(r->valid_completed_keys.size(), 3u) << failure;
  ASSERT_EQ(chat.request_count(), 3u);

  std::vector<std::string> sizes;
  for (const auto& request : fake.received(kestrune::testing::PROVIDER_EDITS_PATH))
    for (const auto& field : request.fields)
      if (field.name == "size") sizes.push_back(field.data);
  const std::vector<std::string> expected_sizes{selected_image_pixel_size("3:4 · 竖", "1K"),
                                                selected_image_pixel_size("4:3 · 横", "1K"),
                                                selected_image_pixel_size("1:1 · 方", "1K")};
  ASSERT_EQ(sizes, expected_sizes);
  ASSERT_NE(sizes[0], "1024x1024");

  std::vector<std::string> size_lines;
  for (const std::string& line : lines_starting("目标图片尺寸：")) size_lines.push_back(public_status_text(line));
  EXPECT_EQ(size_lines, (std::vector<std::string>{
                            "目标图片尺寸：按每张产品图自动识别比例，每项任务的尺寸随后逐项记录。",
                            "目标图片尺寸：p1 第 1 张 " + sizes[0] + "（识别比例 3:4 · 竖）。",
                            "目标图片尺寸：p2 第 1 张 " + sizes[1] + "（识别比例 4:3 · 横）。",
                            "目标图片尺寸：p3 第 1 张 " + sizes[2] + "（识别比例 1:1 · 方）。",
                        }));
}

}  // namespace
}  // namespace kestrune::batch::testing
