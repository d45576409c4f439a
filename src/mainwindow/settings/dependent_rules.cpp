/*
 * Decides how dependent controls should look and which values they force, from the texts of the
 * window's variables. The functions hold no state and touch no widget: a handler reads its
 * variables, calls one of them and applies the returned record. In those records an empty optional
 * means that the variable or control is to be left as it is. Blank texts are mostly replaced by
 * defaults before they are compared or shown. Counts pass through int_variable_value and are then
 * clamped, so a text that is no number surfaces as an Error from the summary.
 */
#include "mainwindow/settings/dependent_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/app_values.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/prompt_library.h"
#include "core/task_plan.h"
#include "core/text.h"
#include "generation/prompts/prompt_list.h"
#include "generation/sizes/size_model.h"
#include "imaging/image_bytes_format.h"

namespace kestrune {

namespace {

// The prompt kind that makes several prompts per product.
constexpr std::string_view kCarouselPromptKind = BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY[1].first;
// The kind is taken by its index in the table, so a reordered table fails here at build time
// instead of enabling the count for the wrong kind.
static_assert(kCarouselPromptKind == "轮播图提示词");

// A trimmed text, or `fallback` when that is empty.
std::string or_default(std::string_view value, std::string_view fallback) {
  std::string v = text::strip(value);
  return v.empty() ? std::string(fallback) : v;
}

// Zero means "not given" and becomes `when_zero`; the result is then held between 1 and
// MAX_PROMPTS. With a `when_zero` of 6, a count of 0 gives 6 and a count of -3 gives 1.
long long clamp_count(long long count, long long when_zero) {
  return std::clamp(count == 0 ? when_zero : count, 1LL, static_cast<long long>(MAX_PROMPTS));
}

}  // namespace

std::string_view insert_cursor_colour(std::string_view ui_theme) {
  return ui_theme == "light" ? "#20252b" : "#ffffff";
}

// The result is `none` for a blank or unknown text, which leads the rules below to disable the
// controls that belong to a source.
PromptSource prompt_source_of(std::string_view value) {
  const std::string v = text::strip(value);
  if (v == PROMPT_SOURCE_ONE_CLICK || v == LEGACY_PROMPT_SOURCE_ONE_CLICK) return PromptSource::one_click;
  if (v == PROMPT_SOURCE_MANUAL) return PromptSource::manual;
  if (v == PROMPT_SOURCE_REFERENCE_IMAGE) return PromptSource::reference;
  return PromptSource::none;
}

PromptSourceStates prompt_source_states(std::string_view source, std::string_view prompt_kind,
                                        std::string_view reference_mode, std::string_view work_mode) {
  const PromptSource s = prompt_source_of(source);
  const bool one_click = s == PromptSource::one_click;
  const bool manual = s == PromptSource::manual;
  const bool reference = s == PromptSource::reference;
  const bool writes_prompts = manual || one_click;
  const bool several_prompts = text::strip(prompt_kind) == kCarouselPromptKind;

  PromptSourceStates st;
  st.manual_button = manual ? STATE_NORMAL : STATE_DISABLED;
  st.one_click_boxes = one_click ? STATE_READONLY : STATE_DISABLED;
  st.product_name = writes_prompts ? STATE_NORMAL : STATE_DISABLED;
  // The manual source can always set a count. One-click can do so just for the carousel kind,
  // because its other kinds make a single prompt.
  st.prompt_count = manual || (one_click && several_prompts) ? STATE_NORMAL : STATE_DISABLED;
  st.product_size = writes_prompts ? STATE_NORMAL : STATE_DISABLED;
  st.output_language = writes_prompts ? STATE_READONLY : STATE_DISABLED;
  // The one-click and reference prompts serve every product alike.
  if (one_click || reference) {
    st.prompt_mode = PROMPT_MODE_ALL_PROMPTS;
    st.prompt_mode_box = STATE_DISABLED;
  } else {
    st.prompt_mode_box = STATE_READONLY;
  }
  // Under every source: one reference image is one.
  if (or_default(reference_mode, SINGLE_REFERENCE_KEY) == SINGLE_REFERENCE_KEY) {
    st.max_refs = 1;
    st.max_refs_spin = STATE_DISABLED;
  } else {
    st.max_refs_spin = STATE_NORMAL;
  }
  // The work mode is compared untrimmed. In any other mode neither branch below runs, so the
  // prompt box, its caption and the text count stay as they were.
  const bool image_mode = work_mode == IMAGE_TO_IMAGE_MODE;
  st.reference_row = reference && image_mode ? STATE_NORMAL : STATE_DISABLED;
  if (reference && image_mode) {
    st.prompt_box = PromptBoxAccess::editable;
    st.prompt_caption = REFERENCE_PROMPT_CAPTION;
    st.text_count_spin = STATE_DISABLED;
  } else if (image_mode) {
    st.prompt_box = PromptBoxAccess::read_only;
    st.prompt_caption = READONLY_PROMPT_CAPTION;
  }
  return st;
}

// The automatic ratio returns before the level is looked at, since the size then depends on each
// reference picture.
std::string linked_image_size(std::string_view ratio, std::string_view level) {
  const std::string r = or_default(ratio, DEFAULT_RATIO_NAME);
  if (r == AUTO_PRODUCT_RATIO) return std::string(SIZE_PER_REFERENCE);
  return selected_image_pixel_size(r, or_default(level, DEFAULT_SIZE_LEVEL));
}

BackgroundFormatLock background_format_lock(std::string_view background, std::string_view format) {
  BackgroundFormatLock lock;
  lock.transparent = normalize_image_background(background) == BACKGROUND_TRANSPARENT;
  if (lock.transparent) {
    if (text::lower(text::strip(format)) != "png") lock.format = "png";
    lock.format_boxes = STATE_DISABLED;
  } else {
    lock.format_boxes = STATE_READONLY;
  }
  return lock;
}

// "GIF" and "gif" both count, but the text is not trimmed, and the family has to match exactly.
GifGate gif_gate(std::string_view format, std::string_view family) {
  if (text::lower(format) != "gif") return GifGate::not_gif;
  return family == GIF_MODEL_FAMILY ? GifGate::accepted : GifGate::refused;
}

// With a family that cannot write GIF and the format "gif", the result offers the still formats,
// asks for "png" and leaves the options disabled. With the GIF family and "png", GIF is offered
// but its options stay disabled until it is chosen.
GifOptionsState gif_options_state(std::string_view family, std::string_view format) {
  GifOptionsState st;
  st.supported = family == GIF_MODEL_FAMILY;
  st.formats = st.supported ? std::span<const std::string_view>(IMAGE_FORMAT_OPTIONS) : IMAGE_STILL_FORMAT_OPTIONS;
  const bool gif = text::lower(format) == "gif";
  if (!st.supported && gif) st.format = "png";
  st.enabled = st.supported && gif;
  return st;
}

// The source is matched untrimmed here. An absent or unknown source ends in the manual line at the
// bottom.
std::string prompt_summary(const PromptSummaryInputs& in) {
  const long long count = static_cast<long long>(active_prompts(in.prompt_values).size());
  const std::string language = or_default(in.output_language, DEFAULT_OUTPUT_LANGUAGE);
  if (in.source && *in.source == PROMPT_SOURCE_REFERENCE_IMAGE) {
    return fmt::format("当前使用：参考图出图 / {} / {}",
                       text::strip(in.prompt_text).empty() ? "未填写提示词" : "已填写提示词",
                       text::strip(in.reference_dir).empty() ? "未选择参考图文件夹" : "已选择参考图文件夹");
  }
  if (in.source && (*in.source == PROMPT_SOURCE_ONE_CLICK || *in.source == LEGACY_PROMPT_SOURCE_ONE_CLICK)) {
    const std::string kind = or_default(in.prompt_kind, DEFAULT_BUILTIN_PROMPT_KIND);
    // The count text is parsed for the carousel kind alone, so a malformed count cannot make the
    // line fail for the other kinds, which show 1. A carousel count of 0 shows 6.
    const long long quantity =
        kind == kCarouselPromptKind ? clamp_count(int_variable_value(in.prompt_count, "提示词数量"), 6) : 1;
    return fmt::format("当前使用：{} / 一键出图 / {} / {} / {} / {} / {} / 共 {} 条", language,
                       or_default(in.generation_mode, DEFAULT_BUILTIN_GENERATION_MODE),
                       or_default(in.style, DEFAULT_BUILTIN_STYLE), or_default(in.framework, DEFAULT_FRAMEWORK),
                       or_default(in.reference_mode, SINGLE_REFERENCE_KEY), kind, quantity);
  }
  // With 8 active prompts and a count of 5 the line shows 5 / 8 and a maximum of 5. A count of 0
  // stands for MAX_PROMPTS.
  const long long use_count = clamp_count(int_variable_value(in.prompt_count, "提示词数量"), MAX_PROMPTS);
  return fmt::format("当前使用：{} / 手动提示词 {} / {} 条，最多运行 {} 条", language, std::min(count, use_count), count,
                     use_count);
}

long long int_variable_value(std::string_view value, std::string_view what) {
  const std::string v = text::strip(value);
  if (auto whole = text::parse_int(v)) return *whole;
  // The bound lies just under the largest long long, about 9.22e18, because casting a larger
  // double would be undefined. "3.9" gives 3 and "-2.7" gives -2.
  if (auto number = text::parse_float(v); number && std::isfinite(*number) && std::fabs(*number) < 9.2e18)
    return static_cast<long long>(std::trunc(*number));
  throw Error(fmt::format("{}必须是整数：{}", what, v), {.kinds = kinds_of(Kind::wrong_type)});
}

}  // namespace kestrune
