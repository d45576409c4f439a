#pragma once
// The half-price start: the checks a settings record must pass before a whole
// batch is sent to a provider's batch interface, pure over the record and the
// few facts of the disk they need, so that every refusal is testable without
// a display. The window's side (the start, the worker, the query button) is
// in batch_jobs.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "core/json_text.h"
#include "mainwindow/run/start_checks.h"

namespace kestrune::batch_jobs {

inline constexpr std::string_view HALF_PRICE_MODE = "半价省钱模式";

// The text-to-image work mode takes the start over with its own checks.
struct TextHandOver {};
// The start may go on: with the Gemini submitter or the OpenAI-style one.
struct Submit {
  bool gemini = false;
};
using Decision = std::variant<start_checks::Refusal, TextHandOver, Submit>;

// The checks of a half-price start, in their order; the first that fails.
// Reads the probe's `is_dir` and `prompt_count` only, the latter last.
Decision batch_start_decision(const ojson& settings, const start_checks::StartProbe& probe);

// What "继续未完成" shows in the half-price mode instead of submitting again.
inline constexpr std::string_view RESUME_TITLE = "继续未完成";
inline constexpr std::string_view RESUME_TEXT = "半价任务请用“查询结果”取回，不会重新提交。";

// What a cost preset sets, for the preset that `mode_text` names once
// trimmed; nothing for any other text.
struct CostPresetValues {
  std::string mode;
  std::string ratio_name;
  std::string level;
  std::string quality;
  std::string max_refs;
  std::string retries;
  std::string delay;     // a decimal number: "0.5", "1.0"
  std::string log_line;  // "已应用成本模式：" + mode + "。" + note
};
std::optional<CostPresetValues> cost_preset_values(std::string_view mode_text);

// The estimate box's texts. Text to image: the non-blank lines of the prompt
// box. Image modes: product groups times prompts. Settings values are shown
// as their text.
inline constexpr std::string_view ESTIMATE_TITLE = "任务预估";
std::string text_estimate(std::string_view prompt_box, const ojson& settings);
std::string image_estimate(std::size_t groups, std::size_t prompts, const ojson& settings);

}  // namespace kestrune::batch_jobs
