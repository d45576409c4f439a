// The checks of a start without a display: every row of both check tables
// with its dialog, their order, the folder rules of the storage modes and the
// choice of the run by work mode.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/error.h"
#include "mainwindow/run/start_checks.h"

namespace kestrune::start_checks {
namespace {


// A disk with an input folder, a reference folder holding images, an empty
// one and a style reference file; the prompts and pixel sizes as the record
// says (`_prompts`, and "WxH" sizes).
StartProbe fake_disk(std::set<std::string>* asked = nullptr) {
  // When `asked` is given, counting prompts leaves a mark in it; the other probes leave none. The
  // set is held by pointer, so it must outlive the returned probe.
  StartProbe p;
  const std::set<std::string> dirs = {"/in", "/refs", "/empty_refs"};
  // The set is captured by copy because the probe is used after this function has returned. A path
  // such as "/gone" is in neither list and so does not exist.
  p.exists = [dirs](const std::string& path) { return dirs.count(path) > 0 || path == "/style.png"; };
  p.is_file = [](const std::string& path) { return path == "/style.png"; };
  p.is_dir = [dirs](const std::string& path) { return dirs.count(path) > 0; };
  // "/empty_refs" is a real folder with a count of 0, which lets a row pass the folder test and
  // fail on the images alone.
  p.image_count = [](const std::string& folder) { return folder == "/refs" ? size_t{3} : size_t{0}; };
  p.prompt_count = [asked](const ojson& s) {
    if (asked) asked->insert("prompts");
    // A record without `_prompts` counts as one prompt, so rows about other checks need not
    // mention it.
    return s.value("_prompts", size_t{1});
  };
  p.pixels = [](const std::string& size) -> std::optional<long long> {
    const auto x = size.find('x');
    if (x == std::string::npos) return std::nullopt;
    try {
      // "1920x1920" gives 3686400 and "2048x2048" gives 4194304, while "big" has no x and never
      // gets here.
      return std::stoll(size.substr(0, x)) * std::stoll(size.substr(x + 1));
    } catch (...) {
      // A side that does not begin with a number, or that overflows, makes stoll throw; it ends in
      // the same empty answer as a missing x.
      return std::nullopt;
    }
  };
  return p;
}

// A record that passes every check of an image-to-image start.
ojson passing_record() {
  // Each row edits a fresh copy of this record, so whatever a row expects comes from its own
  // change. "/out" is not on the fake disk, and the first row still starts: a missing output
  // folder is no reason to refuse.
  return ojson{{"image_model_family", "gpt image2"},
               {"image_size_level", "2K"},
               {"image_ratio", "1:1"},
               {"work_mode", "图生图"},
               {"generation_mode", "实时生成"},
               {"api_key", "k"},
               {"base_url", "https://relay.example/v1"},
               {"model", "gpt-image-2"},
               {"input_dir", "/in"},
               {"output_dir", "/out"},
               {"storage_mode", "总文件夹"},
               {"prompt_source_mode", "内置提示词"},
               {"size", "2048x2048"},
               {"provider", "中转站"}};
}

// `change` edits a passing record in place, and an empty `expected` means that the start goes
// ahead.
struct Row {
  const char* name;
  std::function<void(ojson&)> change;
  bool resume;
  std::optional<Refusal> expected;
};

// The one information dialog, for a resume outside image to image, is spelled out in its own row.
Refusal warn(const char* title, const char* text) { return {DialogKind::warning, title, text}; }

TEST(StartChecks, EveryRowOfBothTablesWithItsDialog) {
  const Row rows[] = {
      {"a passing record starts", [](ojson&) {}, false, std::nullopt},
      // The general checks.
      {"midjourney above 1K",
       [](ojson& s) {
         // The passing record is already at 2K, so the family makes the difference here.
         s["image_model_family"] = "midjourney";
         s["image_size_level"] = "2K";
       },
       false, warn("模型规格", "Midjourney当前仅开放标准1K。")},
      {"midjourney at 1K with a table-runner job",
       [](ojson& s) {
         s["image_model_family"] = "midjourney";
         // At 2K the previous row's refusal would come first and hide this one.
         s["image_size_level"] = "1K";
         // One flagged job among several is enough: the first one here is not a table runner.
         s["tertiary_prompt_jobs"] = ojson::array({{{"runner_design", false}}, {{"runner_design", true}}});
       },
       false, warn("模型规格", "桌旗两步流程暂不支持Midjourney四图输出，请选择GPT图片模型。")},
      {"automatic ratio outside image to image",
       [](ojson& s) {
         s["image_ratio"] = "自动识别产品比例";
         s["work_mode"] = "文生图";
       },
       false, warn("尺寸设置", "自动识别产品比例需要图生图参考图，请选择固定比例。")},
      {"automatic ratio with the half-price mode",
       [](ojson& s) {
         s["image_ratio"] = "自动识别产品比例";
         // The work mode stays image to image, so this refusal cannot come from the rule of the
         // row above.
         s["generation_mode"] = "半价省钱模式";
       },
       false, warn("尺寸设置", "自动识别产品比例适用于实时图生图，请选择实时生成或固定比例。")},
      {"resume outside image to image", [](ojson& s) { s["work_mode"] = "图生视频"; }, true,
       Refusal{DialogKind::info, "继续未完成", "‘继续未完成’只用于图生图批量任务。"}},
      // The image-to-image checks.
      {"no key", [](ojson& s) { s["api_key"] = ""; }, false,
       warn("缺少服务器凭证", "所选图片模型的服务器凭证未配置，请联系管理员。")},
      {"no key on resume is allowed", [](ojson& s) { s["api_key"] = ""; }, true, std::nullopt},
      {"no address", [](ojson& s) { s["base_url"] = ""; }, false, warn("缺少接口地址", "请先填写接口地址。")},
      {"no model", [](ojson& s) { s["model"] = ""; }, false, warn("缺少模型", "请先填写模型名称。")},
      {"empty input folder", [](ojson& s) { s["input_dir"] = "  "; }, false,
       warn("输入错误", "输入文件夹不存在。")},
      {"missing input folder", [](ojson& s) { s["input_dir"] = "/gone"; }, false,
       warn("输入错误", "输入文件夹不存在。")},
      {"no output folder", [](ojson& s) { s["output_dir"] = " "; }, false, warn("输出错误", "请选择输出文件夹。")},
      {"no output folder beside the inputs",
       [](ojson& s) {
         s["output_dir"] = "";
         // In this mode the results go beside the inputs, so a blank output folder is no error;
         // the last test on storage modes shows the folder that is used instead.
         s["storage_mode"] = "无文件夹";
       },
       false, std::nullopt},
      {"reference mode without a folder", [](ojson& s) { s["prompt_source_mode"] = "参考图出图"; }, false,
       warn("缺少参考图", "请选择参考图文件夹。")},
      {"optional references in a missing folder",
       [](ojson& s) {
         // The prompt source stays built-in, so the switch by itself makes a reference folder
         // necessary.
         s["optional_reference_enabled"] = true;
         s["reference_dir"] = "/gone";
       },
       false, warn("缺少参考图", "请选择参考图文件夹。")},
      {"reference folder without images",
       [](ojson& s) {
         s["prompt_source_mode"] = "参考图出图";
         s["reference_dir"] = "/empty_refs";
       },
       false, warn("缺少参考图", "参考图文件夹内没有可用图片。支持 JPG、JPEG、PNG、WEBP 等常用格式。")},
      {"a style reference file stands in for the folder",
       [](ojson& s) {
         s["prompt_source_mode"] = "参考图出图";
         // No reference folder is set at all; the existing file alone satisfies the check.
         s["tertiary_style_reference"] = "/style.png";
       },
       false, std::nullopt},
      {"a style reference serves only the reference mode",
       [](ojson& s) {
         s["optional_reference_enabled"] = true;
         // Same file as in the row above, but the prompt source is built-in, so the folder is
         // still demanded.
         s["tertiary_style_reference"] = "/style.png";
       },
       false, warn("缺少参考图", "请选择参考图文件夹。")},
      {"a resume skips the reference test",
       [](ojson& s) { s["prompt_source_mode"] = "参考图出图"; }, true, std::nullopt},
      {"reference folder with images",
       [](ojson& s) {
         s["optional_reference_enabled"] = true;
         s["reference_dir"] = "/refs";
       },
       false, std::nullopt},
      {"no prompt in the reference mode",
       [](ojson& s) {
         s["prompt_source_mode"] = "参考图出图";
         s["reference_dir"] = "/refs";
         // The reference folder has to be valid for the check to get as far as the prompts. The
         // same zero count gives a different dialog for each prompt source, as the next two rows
         // show.
         s["_prompts"] = 0;
       },
       false, warn("缺少提示词", "请在顶部提示词框填写参考图出图要求。")},
      {"no typed prompt",
       [](ojson& s) {
         s["prompt_source_mode"] = "手动10条提示词";
         s["_prompts"] = 0;
       },
       false, warn("缺少提示词", "请先填写至少 1 条图片提示词。")},
      {"no built-in prompt", [](ojson& s) { s["_prompts"] = 0; }, false,
       warn("缺少内置提示词", "当前内置提示词组合没有生成出可用提示词，请检查一键出图选项。")},
      {"no prompt on resume is still refused", [](ojson& s) { s["_prompts"] = 0; }, true,
       warn("缺少内置提示词", "当前内置提示词组合没有生成出可用提示词，请检查一键出图选项。")},
      {"a size that is no pixel size", [](ojson& s) { s["size"] = "big"; }, false,
       warn("尺寸错误", "当前比例与分辨率级别没有对应的像素预设，请重新选择。")},
      {"volcengine below its minimum",
       [](ojson& s) {
         s["provider"] = "火山引擎";
         // 1024 x 1024 is 1048576 pixels, below the 3686400 of the message.
         s["size"] = "1024x1024";
       },
       false,
       warn("火山引擎尺寸过小",
            "火山引擎要求图片尺寸至少 3686400 像素。请使用 1920x1920、2048x2048 或更大的尺寸。")},
      {"volcengine at exactly its minimum",
       [](ojson& s) {
         s["provider"] = "火山引擎";
         // 1920 x 1920 is exactly 3686400, so the limit itself is allowed.
         s["size"] = "1920x1920";
       },
       false, std::nullopt},
      // Text to image and video skip the image-to-image table.
      {"text to image without a key", [](ojson& s) {
         s["work_mode"] = "文生图";
         // A blank key and a blank input folder would each refuse an image-to-image start.
         s["api_key"] = "";
         s["input_dir"] = "";
       },
       false, std::nullopt},
  };
  // One probe serves all rows, since without `asked` it keeps no state between calls.
  const StartProbe probe = fake_disk();
  for (const Row& row : rows) {
    ojson settings = passing_record();
    row.change(settings);
    // An EXPECT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    EXPECT_EQ(start_refusal(settings, row.resume, "", probe), row.expected) << row.name;
  }
}

TEST(StartChecks, TheFirstFailingCheckWinsAndLaterProbesAreNotAsked) {
  // Midjourney at 2K with an automatic ratio in text to image: the model row
  // comes first.
  ojson settings = passing_record();
  settings["image_model_family"] = "midjourney";
  settings["image_ratio"] = "自动识别产品比例";
  settings["work_mode"] = "文生图";
  // The ratio row would refuse this record too, with another title, so the title shows which check
  // came first.
  EXPECT_EQ(start_refusal(settings, false, "", fake_disk())->title, "模型规格");

  // A missing input folder refuses before the prompts are resolved.
  std::set<std::string> asked;
  settings = passing_record();
  settings["input_dir"] = "/gone";
  // Two faults at once: the address is reported first, and the folder only after the address is
  // filled in below.
  settings["base_url"] = "";
  EXPECT_EQ(start_refusal(settings, false, "", fake_disk(&asked))->title, "缺少接口地址");
  settings["base_url"] = "x";
  EXPECT_EQ(start_refusal(settings, false, "", fake_disk(&asked))->title, "输入错误");
  // Both refusals came before the prompt count, so the probe never left its mark.
  EXPECT_TRUE(asked.empty());
}

TEST(StartChecks, AMissingRequiredSettingIsAnErrorNotARefusal) {
  for (const char* key : {"api_key", "base_url", "model", "input_dir", "size", "provider"}) {
    ojson settings = passing_record();
    // The key is removed, not blanked. A blank key, address, model or input folder gives a dialog
    // in the table above, while an absent one throws.
    settings.erase(key);
    EXPECT_THROW(start_refusal(settings, false, "", fake_disk()), Error) << key;
  }
}

TEST(StartChecks, TheOutputFolderFollowsTheStorageMode) {
  ojson settings = passing_record();
  settings["output_dir"] = " /out ";
  EXPECT_EQ(batch_output_folder(settings), "/out");
  settings["storage_mode"] = "无文件夹";
  // The output folder from above is still set, yet the trimmed input folder wins in this mode.
  settings["input_dir"] = " /in";
  EXPECT_EQ(batch_output_folder(settings), "/in");
}

TEST(StartDispatch, EveryWorkModeFindsItsRun) {
  struct Case {
    const char* work_mode;
    const char* variable;
    const char* generation_mode;
    RunKind kind;
  };
  // A video work mode in the record wins over the variable and the half-price mode. The variable
  // can still turn an image-to-image record into a text run, and the half-price mode matters only
  // once both say image to image. With everything blank the result is a live image-to-image run.
  const Case cases[] = {
      {"图生视频", "文生图", "半价省钱模式", RunKind::video},
      {"文生视频", "", "实时生成", RunKind::video},
      {"文生图", "", "半价省钱模式", RunKind::text_to_image},
      {"图生图", "文生图", "实时生成", RunKind::text_to_image},
      {"图生图", "图生图", "半价省钱模式", RunKind::batch_job},
      {"图生图", "图生图", "实时生成", RunKind::image_to_image},
      {"", "", "", RunKind::image_to_image},
  };
  for (const Case& c : cases) {
    const ojson settings{{"work_mode", c.work_mode}, {"generation_mode", c.generation_mode}};
    EXPECT_EQ(run_kind(settings, c.variable), c.kind) << c.work_mode << " / " << c.variable;
  }
}

}  // namespace
}  // namespace kestrune::start_checks
