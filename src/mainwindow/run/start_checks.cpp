// The checks of a start and the choice of its run.
#include "mainwindow/run/start_checks.h"

#include <fmt/format.h>

#include "core/app_values.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "platform/secret_store.h"

namespace kestrune::start_checks {

namespace {

// These are stored setting values compared byte for byte, so a changed spelling here would
// silently stop matching existing records.
constexpr std::string_view IMAGE_TO_IMAGE = "图生图";
constexpr std::string_view TEXT_TO_IMAGE = "文生图";
constexpr std::string_view HALF_PRICE = "半价省钱模式";
// 1920 x 1920 gives exactly this number and passes, since image_refusal turns away just what lies
// below it. The refusal text there spells the same number out and has to change with it.
constexpr long long VOLCENGINE_MIN_PIXELS = 3686400;

Refusal warning(std::string title, std::string text) {
  return {DialogKind::warning, std::move(title), std::move(text)};
}

}  // namespace

// A missing list, a value that is not an array and entries that are not objects all count as no
// runner job instead of an error. The first truthy `runner_design` decides.
bool has_runner_job(const ojson& settings) {
  const ojson* jobs = settings_value(settings, "tertiary_prompt_jobs");
  if (!jobs || !jobs->is_array()) return false;
  for (const ojson& job : *jobs) {
    if (!job.is_object()) continue;
    const auto it = job.find("runner_design");
    if (it != job.end() && json_truthy(*it)) return true;
  }
  return false;
}

// Absence alone is an error here. A setting that is present but empty comes back as empty text, so
// callers that need content test for it themselves.
std::string required_text(const ojson& settings, std::string_view key) {
  const ojson* value = settings_value(settings, key);
  if (!value) throw Error(fmt::format("设置缺少“{}”。", key));
  return json_text_or_empty(*value);
}

// The order decides which dialog appears when several rules fail: automatic ratio with text to
// image and half price is answered by the work-mode rule, because it stands before the half-price
// one.
std::optional<Refusal> general_refusal(const ojson& settings, bool resume) {
  const std::string family = settings_text(settings, "image_model_family");
  const std::string work_mode = settings_text(settings, "work_mode");
  const bool auto_ratio = settings_text(settings, "image_ratio") == AUTO_PRODUCT_RATIO;
  if (family == "midjourney" && settings_text(settings, "image_size_level") != "1K")
    return warning("模型规格", "Midjourney当前仅开放标准1K。");
  if (family == "midjourney" && has_runner_job(settings))
    return warning("模型规格", "桌旗两步流程暂不支持Midjourney四图输出，请选择GPT图片模型。");
  if (auto_ratio && work_mode != IMAGE_TO_IMAGE)
    return warning("尺寸设置", "自动识别产品比例需要图生图参考图，请选择固定比例。");
  if (auto_ratio && settings_text(settings, "generation_mode") == HALF_PRICE)
    return warning("尺寸设置", "自动识别产品比例适用于实时图生图，请选择实时生成或固定比例。");
  if (resume && work_mode != IMAGE_TO_IMAGE)
    return Refusal{DialogKind::info, "继续未完成", "‘继续未完成’只用于图生图批量任务。"};
  return std::nullopt;
}

// The record's video modes win over the variable. A record saying "图生图" while the variable says
// "文生图" gives text_to_image, and half price counts just for what is left after both tests.
RunKind run_kind(const ojson& settings, std::string_view work_mode_variable) {
  const std::string work_mode = settings_text(settings, "work_mode");
  if (work_mode == "图生视频" || work_mode == "文生视频") return RunKind::video;
  if (work_mode_variable == TEXT_TO_IMAGE || work_mode == TEXT_TO_IMAGE) return RunKind::text_to_image;
  if (settings_text(settings, "generation_mode") == HALF_PRICE) return RunKind::batch_job;
  return RunKind::image_to_image;
}

// A record without a storage mode counts as "总文件夹" and so needs `output_dir`. The fallback must
// stay the same as in image_refusal, which decides by it whether an output folder is demanded.
std::string batch_output_folder(const ojson& settings) {
  if (settings_text(settings, "storage_mode", "总文件夹") == "无文件夹")
    return text::strip(required_text(settings, "input_dir"));
  return text::strip(required_text(settings, "output_dir"));
}

std::optional<Refusal> image_refusal(const ojson& settings, bool resume, const StartProbe& probe) {
  // A resume may go on with an empty key, but the setting is read before `resume` is looked at, so
  // a record without `api_key` throws in both cases.
  if (required_text(settings, "api_key").empty() && !resume)
    return warning("缺少服务器凭证", platform::missing_key_sentence());
  if (required_text(settings, "base_url").empty()) return warning("缺少接口地址", "请先填写接口地址。");
  if (required_text(settings, "model").empty()) return warning("缺少模型", "请先填写模型名称。");
  const std::string input_dir = text::strip(required_text(settings, "input_dir"));
  if (input_dir.empty() || !probe.exists(input_dir)) return warning("输入错误", "输入文件夹不存在。");
  const bool no_folder = settings_text(settings, "storage_mode", "总文件夹") == "无文件夹";
  if (!no_folder && text::strip(required_text(settings, "output_dir")).empty())
    return warning("输出错误", "请选择输出文件夹。");

  const std::string source_mode = settings_text(settings, "prompt_source_mode");
  const bool explicit_reference = source_mode == "参考图出图";
  if (!resume && (explicit_reference || settings_flag(settings, "optional_reference_enabled"))) {
    const std::string style_ref = settings_text(settings, "tertiary_style_reference");
    // In "参考图出图" mode an existing style reference file replaces the folder. With just the optional
    // reference switched on, the folder is needed even if such a file is set.
    if (!(explicit_reference && !style_ref.empty() && probe.is_file(style_ref))) {
      const std::string reference_dir = settings_text(settings, "reference_dir");
      if (reference_dir.empty() || !probe.is_dir(reference_dir))
        return warning("缺少参考图", "请选择参考图文件夹。");
      if (probe.image_count(reference_dir) == 0)
        return warning("缺少参考图", "参考图文件夹内没有可用图片。支持 JPG、JPEG、PNG、WEBP 等常用格式。");
    }
  }

  if (probe.prompt_count(settings) == 0) {
    if (explicit_reference) return warning("缺少提示词", "请在顶部提示词框填写参考图出图要求。");
    if (source_mode == "手动10条提示词") return warning("缺少提示词", "请先填写至少 1 条图片提示词。");
    return warning("缺少内置提示词", "当前内置提示词组合没有生成出可用提示词，请检查一键出图选项。");
  }
  const std::optional<long long> pixels = probe.pixels(required_text(settings, "size"));
  if (!pixels) return warning("尺寸错误", "当前比例与分辨率级别没有对应的像素预设，请重新选择。");
  if (required_text(settings, "provider") == "火山引擎" && *pixels < VOLCENGINE_MIN_PIXELS)
    return warning("火山引擎尺寸过小",
                   "火山引擎要求图片尺寸至少 3686400 像素。请使用 1920x1920、2048x2048 或更大的尺寸。");
  return std::nullopt;
}

// Video, text and batch-job starts pass once the general checks do, so their own missing inputs
// have to be caught by the code that starts them.
std::optional<Refusal> start_refusal(const ojson& settings, bool resume, std::string_view work_mode_variable,
                                     const StartProbe& probe) {
  if (auto refusal = general_refusal(settings, resume)) return refusal;
  if (run_kind(settings, work_mode_variable) != RunKind::image_to_image) return std::nullopt;
  return image_refusal(settings, resume, probe);
}

}  // namespace kestrune::start_checks
