// The half-price start's checks without a display: every refusal with its
// exact dialog, in order, and the submitter each provider takes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "mainwindow/run/batch_jobs.h"

namespace kestrune::batch_jobs {
namespace {

using start_checks::Refusal;

// Checks the half-price start's decision, the cost presets and the estimate texts as plain
// functions, with no window or real folder. The decision tests start from settings that pass,
// change a few keys, and feed them to the decision together with a probe that answers for the disk
// and the prompt count. The probe also notes when prompts are asked for, and the decision is
// flattened to a string, so one table can compare refusals and submitters alike.
start_checks::StartProbe disk(std::set<std::string>* asked) {
  start_checks::StartProbe p;
  // Only these two paths exist as folders. "." is there for the empty input folder, which is
  // checked as the current one.
  p.is_dir = [](const std::string& path) { return path == "/in" || path == "."; };
  p.prompt_count = [asked](const ojson& s) {
    asked->insert("prompts");
    // One prompt unless a row sets `_prompts`, so the rows about other checks never trip over the
    // prompt count.
    return s.value("_prompts", size_t{1});
  };
  return p;
}

// Every check passes with these settings, so a refusal in a row comes from that row's own changes.
ojson passing() {
  return ojson{{"image_model_family", "gpt image2"}, {"work_mode", "图生图"}, {"format", "jpg"},
               {"provider", "中转站"},               {"api_key", "k"},       {"input_dir", "/in"},
               {"output_dir", "/out"},               {"prompt_source_mode", "内置提示词"}};
}

// Turns each outcome into one comparable string: "title / text" for a refusal, "text" for the
// hand-over, otherwise the submitter's name.
std::string shown(const Decision& d) {
  if (const auto* r = std::get_if<Refusal>(&d)) return r->title + " / " + r->text;
  if (std::holds_alternative<TextHandOver>(d)) return "text";
  return std::get<Submit>(d).gemini ? "gemini" : "openai";
}

TEST(BatchStartDecisionTest, RefusesInOrderWithExactTexts) {
  struct Row {
    const char* name;
    ojson changes;
    std::string expected;
  };
  // Order is shown by rows that break two rules at once. "gif before provider" has a bad format
  // and a bad provider and must report the GIF text; "input before output" lacks both folders and
  // must report the input.
  const std::vector<Row> rows = {
      {"passes", ojson::object(), "openai"},
      {"OpenAI", {{"provider", "OpenAI"}}, "openai"},
      {"Gemini", {{"provider", "Gemini"}}, "gemini"},
      {"unknown family passes", {{"image_model_family", "某个新模型"}}, "openai"},
      {"empty family passes", {{"image_model_family", ""}}, "openai"},
      {"later family", {{"image_model_family", "gpt image2-3"}, {"format", "gif"}}, "生成模式 / 此模型请使用普通生成模式。"},
      {"midjourney", {{"image_model_family", "midjourney"}}, "生成模式 / 此模型请使用普通生成模式。"},
      {"text mode hands over whatever else",
       {{"work_mode", "文生图"}, {"image_model_family", "midjourney"}, {"format", "gif"}, {"provider", "x"}},
       "text"},
      {"gif before provider", {{"format", "gif"}, {"provider", "gemini"}},
       "GIF生成 / GIF请使用普通生成模式，半价批处理暂不支持。"},
      {"provider case", {{"provider", "gemini"}}, "半价模式暂不支持 / 当前半价省钱模式仅支持 Gemini、OpenAI 和兼容接口。"},
      {"empty key", {{"api_key", ""}}, "缺少API Key / 请先填写 中转站 API Key。"},
      {"input before output", {{"input_dir", "/missing"}, {"output_dir", ""}}, "输入错误 / 输入文件夹不存在。"},
      {"empty input is the current folder", {{"input_dir", ""}}, "openai"},
      {"no output", {{"output_dir", ""}}, "输出错误 / 请选择输出文件夹。"},
      {"no manual prompt", {{"_prompts", 0}, {"prompt_source_mode", "手动10条提示词"}},
       "缺少提示词 / 请先填写至少 1 条图片提示词。"},
      {"no built-in prompt", {{"_prompts", 0}},
       "缺少内置提示词 / 当前内置提示词组合没有生成出可用提示词，请检查一键出图选项。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ojson s = passing();
    // Overwrites only the keys a row names and keeps the rest of the passing settings.
    s.update(row.changes);
    std::set<std::string> asked;
    EXPECT_EQ(shown(batch_start_decision(s, disk(&asked))), row.expected);
    // The prompts are resolved last, only when every other check passed.
    const bool reaches_prompts = row.expected == "openai" || row.expected == "gemini" ||
                                 row.expected.find("提示词") != std::string::npos;
    // Passing rows and prompt refusals must have asked; the others must not. For "no output" the
    // expected text does not mention prompts, so the count has to be 0.
    EXPECT_EQ(asked.count("prompts") == 1, reaches_prompts);
  }
}

// A missing key is not the same as an empty or unknown value: those end in a refusal dialog, while
// this throws.
TEST(BatchStartDecisionTest, MissingRequiredSettingThrows) {
  ojson s = passing();
  s.erase("provider");
  std::set<std::string> asked;
  EXPECT_ANY_THROW(batch_start_decision(s, disk(&asked)));
}

// Pins each preset's values as the strings that go into the window's variables, and the log line
// built from the mode's name.
TEST(CostPresetTest, PresetsTrimmedAndUnknown) {
  const auto cheap = cost_preset_values("省钱测试模式");
  ASSERT_TRUE(cheap);
  EXPECT_EQ(cheap->ratio_name, "1:1 · 方");
  EXPECT_EQ(cheap->level, "1K");
  EXPECT_EQ(cheap->quality, "low");
  EXPECT_EQ(cheap->max_refs, "1");
  EXPECT_EQ(cheap->retries, "0");
  EXPECT_EQ(cheap->delay, "0.5");
  EXPECT_EQ(cheap->log_line, "已应用成本模式：省钱测试模式。最低成本：1K图、每组1张参考图、不重试，适合先看构图。");

  // Spaces around the name are accepted, and `mode` comes back trimmed, as the log line needs it.
  const auto standard = cost_preset_values("  标准批量模式 ");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->mode, "标准批量模式");
  EXPECT_EQ(standard->delay, "1.0");
  EXPECT_EQ(standard->log_line, "已应用成本模式：标准批量模式。常规批量：1024图、1张参考图、重试1次，适合正式跑货。");

  const auto high = cost_preset_values("高质量精选模式");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->level, "2K");
  EXPECT_EQ(high->quality, "high");
  EXPECT_EQ(high->max_refs, "2");
  EXPECT_EQ(high->retries, "1");
  EXPECT_EQ(high->delay, "1.5");

  // An empty or unknown name gives no preset at all rather than a default one.
  EXPECT_FALSE(cost_preset_values(""));
  EXPECT_FALSE(cost_preset_values("自动识别产品比例"));
}

TEST(TaskEstimateTest, BothTexts) {
  const ojson s = {{"image_size_level", "2K"}, {"size", "2048x2048"}, {"max_refs", 3}, {"retries", 0}};
  // The box holds five lines, of which one is empty and one only spaces; the three with text
  // count, and each stands for one picture.
  EXPECT_EQ(text_estimate("第一条\n\n  \n第二条\n第三条\n", s),
            "模式：文生图\n提示词：3 条\n预计生成图片：3 张\n\n分辨率：2K\n尺寸：2048x2048");
  EXPECT_EQ(text_estimate("", s), "模式：文生图\n提示词：0 条\n预计生成图片：0 张\n\n分辨率：2K\n尺寸：2048x2048");
  // The pictures are groups times prompts: 4 × 10 = 40. The references and retries are shown but
  // do not enter the product.
  EXPECT_EQ(image_estimate(4, 10, s),
            "产品组：4\n每组提示词：10\n预计生成图片：40 张\n\n尺寸：2048x2048\n每组最多参考图：3\n失败重试次数：0");
  // No product group gives 0 pictures and still a full text, not an error.
  EXPECT_EQ(image_estimate(0, 10, s),
            "产品组：0\n每组提示词：10\n预计生成图片：0 张\n\n尺寸：2048x2048\n每组最多参考图：3\n失败重试次数：0");
}

}  // namespace
}  // namespace kestrune::batch_jobs
