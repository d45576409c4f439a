// What a video run decides before it sends anything: its task list, the
// reference labels and bindings of each model family, the length check, the
// output name, the request body of every family, the summary and the task key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/video_requests.h"
#include "generation/video/video_tasks.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The middle path is the main picture and also comes first in the ordered list; the tests below
// rely on both, and on there being exactly two photos.
VideoProductGroup bag_group() {
  return {"包", "/in/包/产品1.jpg", {"/in/包/产品1.jpg", "/in/包/模特.jpg"}};
}

// One task per paragraph needs three things at once: a single group, more than one paragraph, and
// the template off. The table further down breaks one of these at a time and expects one task per
// group instead.
TEST(VideoTasksTest, TaskLists) {
  const std::vector<std::string> three = {"一", "二", "三"};
  // One group, three paragraphs, template off: one task per paragraph.
  auto tasks = image_video_tasks({bag_group()}, three, false);
  // ASSERT rather than EXPECT, because the lines below index into the list and would read past its
  // end if it were short.
  ASSERT_EQ(tasks.size(), 3u);
  // The number counts from 1 and is padded to five digits.
  EXPECT_EQ(tasks[0].prefix, "包-prompt-00001");
  EXPECT_EQ(tasks[2].prefix, "包-prompt-00003");
  EXPECT_EQ(tasks[1].task_prompt, "二");
  EXPECT_EQ(tasks[1].main_path, fs::path("/in/包/产品1.jpg"));
  // Each paragraph reuses the whole group; the photos are not shared out among the tasks.
  EXPECT_EQ(tasks[1].product_paths, bag_group().ordered);
  EXPECT_EQ(shared_group_detail_line(bag_group(), 3),
            "检测到1个参考图组（2张）和 3 段提示词：每段提示词均复用整组图片，共创建 3 个视频任务。图片：产品1.jpg、模特.jpg");
  EXPECT_EQ(shared_group_log_line(bag_group(), 3), "单组多提示词：已识别 3 段，每段均使用同一组 2 张参考图");

  // Template on, or one paragraph, or two groups: one task per group, no own prompt.
  for (const auto& [groups, prompts, use_template] :
       std::vector<std::tuple<std::vector<VideoProductGroup>, std::vector<std::string>, bool>>{
           {{bag_group()}, three, true},
           {{bag_group()}, {"一"}, false},
           {{bag_group(), {"鞋", "/in/鞋/1.jpg", {"/in/鞋/1.jpg"}}}, three, false}}) {
    // The rows differ from the case above by the template, the paragraph count and the group
    // count, in that order. A missing own prompt means the task has no paragraph assigned to it
    // here.
    tasks = image_video_tasks(groups, prompts, use_template);
    ASSERT_EQ(tasks.size(), groups.size());
    EXPECT_EQ(tasks[0].prefix, "包");
    EXPECT_FALSE(tasks[0].task_prompt.has_value());
  }
  // Paragraphs without a group create nothing on the image side; text tasks come from the separate
  // call below.
  EXPECT_TRUE(image_video_tasks({}, three, false).empty());

  tasks = text_video_tasks({"a", "b"});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].prefix, "text_00001");
  EXPECT_EQ(tasks[1].prefix, "text_00002");
  EXPECT_FALSE(tasks[0].main_path.has_value());
  EXPECT_TRUE(tasks[0].product_paths.empty());
  EXPECT_EQ(video_output_name(tasks[0].prefix), "text_00001-video.mp4");
  // A slash in the prefix becomes an underscore, so the name stays a single file name and cannot
  // point into a subfolder.
  EXPECT_EQ(video_output_name("a/b"), "a_b-video.mp4");
}

TEST(VideoTasksTest, LabelsAndBindingsPerFamily) {
  const std::vector<fs::path> refs = {"/x/产品1.jpg", "/x/模特.jpg"};
  struct Case {
    std::string model;
    std::string bindings;
  };
  // Three label styles are expected. The letter case of the @ labels matters: the sd7 model takes
  // @Image1 while seedance-2.0 takes @image1. The name seedance2.0-me, close as it looks, gets the
  // worded labels.
  const std::vector<Case> cases = {
      {"sd7-seedance-2.0-720p", "@Image1=产品1.jpg；@Image2=模特.jpg"},
      {"grok-video", "第1张参考图=产品1.jpg；第2张参考图=模特.jpg"},
      {"sd2-900", "第1张参考图=产品1.jpg；第2张参考图=模特.jpg"},
      {"omni-v2v-no-water", "第1张参考图=产品1.jpg；第2张参考图=模特.jpg"},
      {"seedance2.0-me", "第1张参考图=产品1.jpg；第2张参考图=模特.jpg"},
      {"seedance-2.0", "@image1=产品1.jpg；@image2=模特.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(reference_bindings(c.model, refs), c.bindings);
  }
  // The sentence adds the fixed lead-in and the closing full stop around the bindings; the
  // bindings themselves carry neither.
  EXPECT_EQ(binding_sentence(reference_bindings("seedance-2.0", refs)),
            "参考图绑定（严格按上传顺序和原文件名识别用途，不得互换）：@image1=产品1.jpg；@image2=模特.jpg。");
}

TEST(VideoTasksTest, LengthCountsCodePoints) {
  std::string han;
  // The character takes three bytes in UTF-8, so this string is 1200 characters but 3600 bytes. A
  // byte count would refuse it.
  for (int i = 0; i < 1200; ++i) han += "鞋";
  EXPECT_FALSE(prompt_length_error("sd5-seedance-2.0", 1200, han).has_value());
  // The limit is inclusive: 1200 passes, and one more ASCII letter makes 1201 and gives the
  // message.
  EXPECT_EQ(prompt_length_error("sd5-seedance-2.0", 1200, han + "a"),
            "当前模型 sd5-seedance-2.0 的提示词上限为 1200 字符，实际为 1201 字符；请缩短提示词或更换模型。");
}

TEST(VideoTasksTest, BodyByFamily) {
  const std::vector<std::string> uris = {"https://h/1.jpg", "https://h/2.jpg", "https://h/3.jpg"};
  // The resolution is given twice, as "2K" and "2k", to show which spelling each family sends.
  // Three links go in with a final value of 2, which caps the references in the table's bodies.
  auto values = [&](std::string model) {
    return VideoBodyValues{model, "看 @IMAGE2 和 @image1", 8, "2K", "2k", "16:9", uris, 2};
  };
  struct Case {
    std::string model;
    ojson expected;
  };
  // The first two of the three links, in their original order.
  const ojson two = ojson::array({"https://h/1.jpg", "https://h/2.jpg"});
  const std::string prompt = "看 @IMAGE2 和 @image1";
  // Only the sd7 row rewrites the mentions in the prompt, to @Image2 and @Image1; the other rows
  // expect the text as typed. The rows also fix the name of the reference field, which varies
  // between reference_image_urls, images and image_urls.
  const std::vector<Case> cases = {
      {"omni-v2v-no-water",
       {{"model", "omni-v2v-no-water"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"reference_image_urls", two}}},
      {"sd7-seedance-2.0-720p",
       {{"model", "sd7-seedance-2.0-720p"}, {"prompt", "看 @Image2 和 @Image1"}, {"aspect_ratio", "16:9"},
        {"duration", 8}, {"generate_audio", true}, {"reference_image_urls", two}}},
      {"sd8-seedance-2.0-fast",
       {{"model", "sd8-seedance-2.0-fast"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8},
        {"reference_image_urls", two}}},
      {"sd2-900",
       {{"model", "sd2-900"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8}, {"images", two}}},
      {"sd4-seedance-2.0-fast",
       {{"model", "sd4-seedance-2.0-fast"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8},
        {"resolution", "2k"}, {"generate_audio", true}, {"reference_image_urls", two}}},
      {"sd5-seedance-2.0",
       {{"model", "sd5-seedance-2.0"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8},
        {"resolution", "2k"}, {"generate_audio", true}, {"reference_image_urls", two}, {"reference_mode", "media"}}},
      {"grok-video",
       {{"model", "grok-video"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8}, {"resolution", "2k"},
        {"image_urls", two}}},
      {"minimax-h3-2k",
       {{"model", "minimax-h3-2k"}, {"prompt", prompt}, {"aspect_ratio", "16:9"}, {"duration", 8},
        {"resolution", "2k"}, {"audio", true}, {"reference_image_urls", two}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const ojson body = build_video_payload(values(c.model));
    // Comparing the dumped text makes a moved field fail, which comparing the JSON values might
    // not show as clearly.
    EXPECT_EQ(body.dump(), c.expected.dump());  // field order counts
  }
  // The two relays with builders of their own get those bodies unchanged.
  EXPECT_EQ(build_video_payload(values("苍seedance-2.5-480p")).dump(),
            build_cang_seedance25_payload("苍seedance-2.5-480p", prompt, 8, "16:9", uris).dump());
  // This builder is handed the "2K" spelling, where the table above expects "2k".
  EXPECT_EQ(build_video_payload(values("seedance2.0-me")).dump(),
            build_yman_video_payload("seedance2.0-me", prompt, 8, "2K", "16:9", uris).dump());
  // Text to video sends no reference field.
  VideoBodyValues text = values("sd5-seedance-2.0");
  // The cap of 2 stays set, so it is the empty list alone that must drop the reference field, and
  // reference_mode along with it.
  text.video_uris.clear();
  const ojson body = build_video_payload(text);
  EXPECT_FALSE(body.contains("reference_image_urls"));
  EXPECT_FALSE(body.contains("reference_mode"));
}

// The flag picks the opening words, finished or stopped; the counts follow in the order processed,
// succeeded, failed.
TEST(VideoTasksTest, Summary) {
  EXPECT_EQ(video_summary_line(false, 0, 0, 0), "视频任务结束：已处理 0 个，成功 0，失败 0");
  EXPECT_EQ(video_summary_line(true, 3, 2, 1), "已停止新任务：已处理 3 个，成功 2，失败 1");
}

TEST(VideoTasksTest, TaskKeyFollowsTheInputNotTheWrittenPrompt) {
  TempDir dir;
  // The file has to exist with known bytes, since the key depends on what the photo holds as well
  // as on where it is.
  testing::write_file(dir / "a.jpg", "one");
  VideoTaskKeyInput base{"图生视频", "seedance-2.0", 8, "720p", "16:9", true, "模板", "中文", "包",
                         {dir / "a.jpg"}, ""};
  const std::string key = video_task_key(base);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(video_task_key(base), key);
  VideoTaskKeyInput via_dots = base;
  // Same file, different path text. Without resolving the path, the key would change with the way
  // a folder was typed.
  via_dots.photos = {dir.path() / "." / "a.jpg"};
  EXPECT_EQ(video_task_key(via_dots), key);  // resolved paths

  // Each entry alters the base input and must change the key. The last one moves the prefix into
  // the language: "中文" + "包" and "中文包" + "" join to the same text, so plain concatenation of the
  // fields would give equal keys.
  std::vector<std::function<void(VideoTaskKeyInput&)>> changes = {
      [](VideoTaskKeyInput& k) { k.mode = "文生视频"; },
      [](VideoTaskKeyInput& k) { k.model = "grok-video"; },
      [](VideoTaskKeyInput& k) { k.duration = 5; },
      [](VideoTaskKeyInput& k) { k.resolution = "480p"; },
      [](VideoTaskKeyInput& k) { k.aspect_ratio = "9:16"; },
      [](VideoTaskKeyInput& k) { k.use_template = false; },
      [](VideoTaskKeyInput& k) { k.prompt_template = "另一个"; },
      [](VideoTaskKeyInput& k) { k.language = "英语"; },
      [](VideoTaskKeyInput& k) { k.prefix = "包-prompt-00001"; },
      [](VideoTaskKeyInput& k) { k.task_prompt = "一段"; },
      [](VideoTaskKeyInput& k) { k.photos.clear(); },
      [](VideoTaskKeyInput& k) { k.prefix = ""; k.language = "中文包"; },  // no field runs into the next
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A new copy each round keeps the changes from piling up, so a failure points at one entry.
    VideoTaskKeyInput changed = base;
    changes[i](changed);
    EXPECT_NE(video_task_key(changed), key);
  }
  // A photo replaced in place is another job.
  testing::write_file(dir / "a.jpg", "other bytes");
  // The path is unchanged here; the new content differs in length as well as in bytes.
  EXPECT_NE(video_task_key(base), key);
}

}  // namespace
}  // namespace kestrune
