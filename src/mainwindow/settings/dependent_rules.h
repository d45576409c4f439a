#pragma once
// The rules that keep the main window's dependent controls consistent, as
// plain functions of the variables' texts: which controls each prompt source
// enables, the pixel size of a ratio and level, the background's hold on the
// format, the GIF gate and the GIF options, and the prompt summary line. The
// window's handlers read the variables, call these and apply the result.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mainwindow/window_state.h"

namespace kestrune {

// What settings files of earlier versions may hold for the one-click source.
inline constexpr std::string_view LEGACY_PROMPT_SOURCE_ONE_CLICK = "内置一键出图";
// The work mode in which the prompt sources apply.
inline constexpr std::string_view IMAGE_TO_IMAGE_MODE = WORK_MODES[0];

// Widget state names.
inline constexpr std::string_view STATE_NORMAL = "normal";
inline constexpr std::string_view STATE_READONLY = "readonly";
inline constexpr std::string_view STATE_DISABLED = "disabled";

// The insertion cursor colour of editable text boxes in a look ("light" or
// "dark").
std::string_view insert_cursor_colour(std::string_view ui_theme);

// ---- prompt sources ------------------------------------------------------------

enum class PromptSource { one_click, manual, reference, none };

// The source a variable's text names, after trimming; "内置一键出图" is the
// one-click source.
PromptSource prompt_source_of(std::string_view value);

inline constexpr std::string_view REFERENCE_PROMPT_CAPTION = "参考图提示词";
inline constexpr std::string_view READONLY_PROMPT_CAPTION = "提示词\n（每段一条）";

// Whether a rule leaves the main prompt box as it is or opens or locks it.
enum class PromptBoxAccess { untouched, editable, read_only };

// Every control state one prompt source gives, and the values it forces.
struct PromptSourceStates {
  std::string_view manual_button;
  std::string_view one_click_boxes;  // generation mode, style, framework, prompt kind
  std::string_view product_name;
  std::string_view prompt_count;     // the one-click frame's count spin box
  std::string_view product_size;     // the three size entries
  std::string_view output_language;
  std::string_view prompt_mode_box;
  std::optional<std::string_view> prompt_mode;  // written when set
  std::string_view max_refs_spin;
  std::optional<int> max_refs;                  // written when set
  std::string_view reference_row;               // the folder's entry and button
  PromptBoxAccess prompt_box = PromptBoxAccess::untouched;
  std::optional<std::string_view> prompt_caption;   // written when set
  std::optional<std::string_view> text_count_spin;  // given when set
};

// From the prompt source, the one-click prompt kind and the reference mode
// (each trimmed; an empty reference mode is the single-reference one) and the
// work mode (compared as it is).
PromptSourceStates prompt_source_states(std::string_view source, std::string_view prompt_kind,
                                        std::string_view reference_mode, std::string_view work_mode);

// ---- image output ----------------------------------------------------------------

inline constexpr std::string_view SIZE_PER_REFERENCE = "按每张参考图识别";

// The pixel size text of a ratio name and a level, both trimmed, an empty one
// standing for the square and "1K"; the automatic ratio has no single size.
std::string linked_image_size(std::string_view ratio, std::string_view level);

// What the background does to the format: a transparent background asks for
// PNG (written only when the format is not already "png" once trimmed and
// lower-cased) and locks the format boxes; any other leaves the format as it
// is and the boxes read-only.
struct BackgroundFormatLock {
  bool transparent = false;
  std::optional<std::string_view> format;  // written when set
  std::string_view format_boxes;
};
BackgroundFormatLock background_format_lock(std::string_view background, std::string_view format);

// Only this model family writes GIF output.
inline constexpr std::string_view GIF_MODEL_FAMILY = "gpt image2.6";
inline constexpr std::string_view GIF_REFUSED_LOG = "GIF生成需要选择gpt image2.6模型。";

// A format choice against the model family: not GIF (nothing to do), GIF
// refused (back to "png" with a log line) or GIF accepted (the background
// becomes "正常").
enum class GifGate { not_gif, refused, accepted };
GifGate gif_gate(std::string_view format, std::string_view family);

// The GIF options' caption suffix for families without GIF output.
inline constexpr std::string_view GIF_ONLY_SUFFIX = " · 仅2.6";
inline constexpr std::string_view GIF_DISABLED_COLOUR = "#9099a3";

// The state of one set of GIF options for the family and the format.
struct GifOptionsState {
  bool supported = false;                      // the family writes GIF
  std::span<const std::string_view> formats;   // the format box's choices
  std::optional<std::string_view> format;      // written when set ("png" for a GIF the family cannot write)
  bool enabled = false;                        // the spin boxes take input
};
GifOptionsState gif_options_state(std::string_view family, std::string_view format);

// ---- prompt summary ----------------------------------------------------------------

// What the summary line reads; every text as its variable holds it.
struct PromptSummaryInputs {
  std::optional<std::string> source;  // absent without a source variable
  std::string prompt_text;            // the main prompt box
  std::string reference_dir;
  std::string generation_mode, style, prompt_kind, output_language, reference_mode, framework;
  std::string prompt_count;  // the one-click count spin box's variable
  std::vector<std::string> prompt_values;
};

// "当前使用：" and the source's part. The prompt count is read (as a whole
// number, see int_variable_value) only by the one-click and manual lines.
std::string prompt_summary(const PromptSummaryInputs& in);

// An integer variable's text as Tk reads it: a whole number with blanks
// around it, or a decimal number cut towards zero. Throws kestrune::Error
// naming `what` for anything else.
long long int_variable_value(std::string_view text, std::string_view what);

}  // namespace kestrune
