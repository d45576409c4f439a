// The video run without a display: the start's refusals in their order with
// their exact dialogs, and the values it fixes for the run.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/builtin_service.h"
#include "generation/image_client_test_support.h"
#include "mainwindow/run/video_run.h"
#include "support/test_support.h"

namespace kestrune::video_run {
namespace {

using start_checks::Refusal;
using testing::TempDir;

// Each 鞋 is one character but three bytes in UTF-8, so han(1200) is 3600 bytes long. The limit
// cases below therefore show that the check counts characters, not bytes.
std::string han(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "鞋";
  return out;
}

// An image-to-video record over a folder with one photo in a subfolder, the
// template off.
struct StartFixture {
  // Every fixture has a folder of its own, so a case may add files or point the settings elsewhere
  // without touching the next case.
  TempDir dir;
  ojson settings;
  StartFixture() {
    // The only photo lies one level down and has an upper-case extension, so a start that passes
    // in image mode needs a search that enters subfolders and ignores the case of the extension.
    testing::write_file(dir / "in/sub/Photo.JPG", "x");
    // A complete record that passes the check with a non-blank box; each test then changes just
    // the part it is about. The output folder is named here but not created, which RunValues
    // relies on.
    settings = {{"work_mode", "图生视频"},
                {"input_dir", (dir / "in").string()},
                {"output_dir", (dir / "out").string()},
                {"video_generation", {{"model", "seedance-2.0"}, {"gpt_enabled", false}}}};
  }
};

// Turns the check's variant into an optional: a refusal comes back as a copy, and a VideoRun
// becomes nullopt. So nullopt means that the start may go on.
std::optional<Refusal> refusal_of(const ojson& settings, std::string_view box) {
  auto result = check_video_start(settings, box);
  if (const Refusal* r = std::get_if<Refusal>(&result)) return *r;
  return std::nullopt;
}

// Each row breaks a passing fixture and compares the whole refusal, so dialog kind, title and text
// all count. Rows with several faults fix the order: the prompt is tested before the output
// folder, and the output folder before the model.
TEST(VideoRunStartTest, RefusalsInTheirOrder) {
  const Refusal no_prompt{start_checks::DialogKind::warning, "缺少提示词",
                          "请至少输入一段视频提示词。未启用模板时，输入内容将原样提交。"};
  const Refusal no_output{start_checks::DialogKind::warning, "缺少输出目录", "请选择输出文件夹。"};
  const Refusal no_model{start_checks::DialogKind::warning, "缺少模型", "请输入视频模型名称。"};
  const Refusal no_input{start_checks::DialogKind::warning, "缺少参考图",
                         "请选择包含产品图、人物图或场景图的输入文件夹。"};
  const Refusal no_image{start_checks::DialogKind::warning, "未发现图片",
                         "文件夹内没有找到 JPG、PNG 或 WEBP 参考图。"};
  // Builds the expected dialog for a given limit: too_long(1200) for the sd5 model, too_long(5000)
  // for the other one tested.
  auto too_long = [](int limit) {
    return Refusal{start_checks::DialogKind::warning, "提示词过长",
                   "当前模型每条视频提示词不能超过 " + std::to_string(limit) + " 字符。"};
  };

  struct Case {
    std::string label;
    // Takes the whole fixture and not only its settings, because some rows need its folder to
    // build a path or write files.
    std::function<void(StartFixture&)> change;
    std::string box;
    std::optional<Refusal> expected;
  };
  // The limit applies to each paragraph. In the row with 短, a blank line and 1201 characters, the
  // first paragraph is short and the second alone causes the refusal.
  const std::vector<Case> cases = {
      {"all well", {}, "一段", std::nullopt},
      {"blank prompt box", {}, " \n\t", no_prompt},
      {"several faults: the first only", [](StartFixture& f) { f.settings["output_dir"] = " "; f.settings["video_generation"]["model"] = ""; },
       "", no_prompt},
      // Without the block the template is on, so the empty box passes.
      {"no block: output, then model", [](StartFixture& f) { f.settings["output_dir"] = " "; f.settings.erase("video_generation"); },
       "", no_output},
      {"template on accepts an empty box", [](StartFixture& f) { f.settings["video_generation"]["gpt_enabled"] = true; },
       "", std::nullopt},
      {"template on by default", [](StartFixture& f) { f.settings["video_generation"].erase("gpt_enabled"); }, "",
       std::nullopt},
      {"text mode ignores the template switch",
       [](StartFixture& f) { f.settings["work_mode"] = "文生视频"; f.settings["video_generation"]["gpt_enabled"] = true; },
       "", no_prompt},
      {"no output folder", [](StartFixture& f) { f.settings["output_dir"] = "  "; }, "一段", no_output},
      {"no video block", [](StartFixture& f) { f.settings.erase("video_generation"); }, "一段", no_model},
      {"blank model", [](StartFixture& f) { f.settings["video_generation"]["model"] = " "; }, "一段", no_model},
      {"sd5: 1200 characters pass", [](StartFixture& f) { f.settings["video_generation"]["model"] = "sd5-seedance-2.0"; },
       han(1200), std::nullopt},
      {"sd5: 1201 characters refused", [](StartFixture& f) { f.settings["video_generation"]["model"] = "sd5-seedance-2.0"; },
       "短\n\n" + han(1201), too_long(1200)},
      {"other models: 5000 pass", {}, han(5000), std::nullopt},
      {"other models: 5001 refused", {}, han(5001), too_long(5000)},
      {"template on: lengths untested", [](StartFixture& f) { f.settings["video_generation"]["gpt_enabled"] = true; },
       han(6000), std::nullopt},
      {"empty input path", [](StartFixture& f) { f.settings["input_dir"] = " "; }, "一段", no_input},
      {"missing input folder", [](StartFixture& f) { f.settings["input_dir"] = (f.dir / "nowhere").string(); }, "一段",
       no_input},
      {"input path names a file",
       [](StartFixture& f) { f.settings["input_dir"] = (f.dir / "in/sub/Photo.JPG").string(); }, "一段", no_image},
      {"only GIF, BMP and HEIC",
       [](StartFixture& f) {
         // The folder has to exist and hold files, so that the refusal is the one for finding no
         // usable image and not the one for a missing input folder.
         for (const char* name : {"a.gif", "b.BMP", "c.heic"}) testing::write_file(f.dir / (std::string("other/") + name), "x");
         f.settings["input_dir"] = (f.dir / "other").string();
       },
       "一段", no_image},
      {"text mode reads no input folder",
       [](StartFixture& f) { f.settings["work_mode"] = "文生视频"; f.settings["input_dir"] = (f.dir / "nowhere").string(); },
       "一段", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StartFixture f;
    // Rows that change nothing hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.change) c.change(f);
    EXPECT_EQ(refusal_of(f.settings, c.box), c.expected);
  }
}

TEST(VideoRunStartTest, RunValues) {
  StartFixture f;
  // Replaces the whole block. The spaces around the model must be trimmed away, and the key
  // "extra" must survive in run.video.
  f.settings["video_generation"] = {{"model", " minimax-h3-2k "}, {"resolution", "2K"}, {"duration", "6"},
                                    {"aspect_ratio", "9:16"}, {"gpt_enabled", false}, {"extra", 1}};
  // The outer spaces go and the blank line splits the text: extra_text keeps both paragraphs as
  // one string, while prompts holds them as two entries.
  auto result = check_video_start(f.settings, "  第一段\n\n第二段  ");
  ASSERT_TRUE(std::holds_alternative<VideoRun>(result));
  const VideoRun& run = std::get<VideoRun>(result);
  EXPECT_EQ(run.mode, "图生视频");
  EXPECT_EQ(run.model, "minimax-h3-2k");
  EXPECT_FALSE(run.use_template);
  EXPECT_EQ(run.extra_text, "第一段\n\n第二段");
  EXPECT_EQ(run.prompts, (std::vector<std::string>{"第一段", "第二段"}));
  EXPECT_EQ(run.resolution, "2K");
  // Two spellings are kept side by side: "2K" as the settings have it and "2k" as the API value.
  EXPECT_EQ(run.api_resolution, "2k");
  EXPECT_EQ(run.prompt_limit, 5000);
  EXPECT_EQ(run.video.value("extra", 0), 1);  // the block keeps all its keys
  ASSERT_TRUE(run.input_dir.has_value());
  EXPECT_EQ(*run.input_dir, f.dir / "in");
  EXPECT_EQ(run.output_dir, f.dir / "out");
  EXPECT_FALSE(fs::exists(f.dir / "out"));  // the checks create nothing

  // This block has no gpt_enabled, which turns the template on in image mode. In text mode
  // use_template must still come out false.
  f.settings["video_generation"] = {{"model", "grok-video-1.5"}, {"resolution", "1080p"}};
  f.settings["work_mode"] = "文生视频";
  auto text = check_video_start(f.settings, "一段");
  ASSERT_TRUE(std::holds_alternative<VideoRun>(text));
  EXPECT_EQ(std::get<VideoRun>(text).api_resolution, "1080p");
  EXPECT_FALSE(std::get<VideoRun>(text).input_dir.has_value());
  EXPECT_FALSE(std::get<VideoRun>(text).use_template);

  // No work mode at all reads as text to video.
  f.settings.erase("work_mode");
  // If the start were refused, std::get would throw std::bad_variant_access, and that too would
  // fail the test.
  EXPECT_EQ(std::get<VideoRun>(check_video_start(f.settings, "一段")).mode, "文生视频");
}

// The image route on its own host (the OpenAI-style route of the README) while
// the default video relay stays where it is: the route's key is not the
// relay's, so a default-relay model is refused at Start, before any photo is
// uploaded, any prompt written or any task sent; the other relays and a relay
// key of its own let the start go on.
TEST(VideoRunStartTest, ADefaultRelayModelWithoutAKeyOfItsOwnIsRefusedAtStart) {
  testing::ActiveRouteGuard restore;
  const auto saved = builtin_service();
  // Starts from the saved values at each call, so the two calls below differ in the video key
  // alone.
  auto use = [&](const std::string& video_key) {
    BuiltinServiceValues v = *saved;
    v.edit_url = "https://api.openai.com/v1/images/edits";
    v.generation_url = "https://api.openai.com/v1/images/generations";
    v.route.cfg = ojson{{"edit_url", v.edit_url}, {"generation_url", v.generation_url}};
    v.api_key = "sk-image-route";
    v.video_api_key = video_key;
    replace_builtin_service(std::move(v));
  };
  use("");
  StartFixture f;
  const std::optional<Refusal> refused = refusal_of(f.settings, "一段");
  // An assertion that ends the test, because the lines below dereference the optional.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, start_checks::DialogKind::warning);
  EXPECT_EQ(refused->title, "缺少视频密钥");
  // The dialog has to name the setting the user can fill in, yet show neither the image route's
  // address nor its key.
  EXPECT_NE(refused->text.find("QVRN_VIDEO_API_KEY"), std::string::npos) << refused->text;
  EXPECT_EQ(refused->text.find("openai"), std::string::npos) << "no address in the dialog";
  EXPECT_EQ(refused->text.find("sk-image-route"), std::string::npos);

  f.settings["video_generation"]["model"] = "sd2-900";  // the KEIK relay, its own key
  EXPECT_EQ(refusal_of(f.settings, "一段"), std::nullopt);
  f.settings["video_generation"]["model"] = "seedance-2.0";
  // The model is back to the one refused above, so only the relay key can make the difference
  // here.
  use("sk-video-relay");
  EXPECT_EQ(refusal_of(f.settings, "一段"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::video_run
