/*
 * Turns a video model, a work mode and the current texts of the page into control states, choice
 * lists and corrected values. The model's rules are first gathered in one plain record, which also
 * says how its duration is corrected; the fitting step then reads the variables, applies that
 * record to the control surface and writes back the values that do not fit. Writing a variable can
 * start the same fitting again through its trace, so values are compared before they are written.
 * The work mode is handled after the model, because the template, language and prompt box states
 * depend on it.
 */
#include "mainwindow/settings/video_control_rules.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"
#include "core/video_models.h"
#include "mainwindow/window_names.h"
#include "ui/variables.h"

namespace kestrune::video_controls {

namespace names = window_names;
using work_modes::SpinRange;

namespace {

constexpr std::string_view kVideoPromptLabel = "视频提示词\n（每段一条）";
constexpr std::string_view kTemplatePromptLabel = "模板模式\n（无需填写）";

SpinRange range(int from, int to) { return {{}, from, to}; }
// `values` must not be empty, as both iterators are dereferenced. The bounds are copied out before
// the move, since the iterators point into the vector: {5, 10, 15} gives the list with the bounds
// 5 and 15.
SpinRange choices(std::vector<int> values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const int from = *low;
  const int to = *high;
  return {std::move(values), from, to};
}

// The spin box's text as a whole number of seconds (a decimal counts as its
// whole part).
long long read_duration(std::string_view text) {
  auto value = work_modes::whole_number(text);
  if (!value) throw Error("视频时长须为整数秒：" + std::string(text));
  return *value;
}

}  // namespace

ModelControls model_controls(std::string_view model_text, std::string_view resolution, std::string_view aspect) {
  ModelControls c;
  c.model = text::strip(model_text);
  // The rules below read c.model and not the text passed in, so a blank model box gets the choices
  // and limits of the catalogue's first model.
  if (c.model.empty()) c.model = video_models()->front();
  const std::string& model = c.model;
  c.resolutions = video_resolution_options(model);
  c.resolution = normalize_video_resolution(model, resolution);
  c.aspects = video_aspect_options(model);
  c.aspect = normalize_video_aspect(model, aspect);

  const std::string m = video_model_matching_form(model);
  // The first matching branch wins, so a model that satisfies two of these tests gets the rules of
  // the earlier one. Moving a branch can change a model's limits.
  if (is_cang_seedance25_model(model)) {
    c.resolution_state = "disabled";
    c.duration_state = "normal";
    // The upper limit depends on the API model name behind the id: one ending in "-480p" may go to
    // 30 seconds, the others to 29.
    c.duration_range = range(4, text::ends_with(cang_seedance25_api_model(model), "-480p") ? 30 : 29);
    c.duration_fix = DurationFix::normalize;
  } else if (is_yman_video_model(model)) {
    c.resolution_state = m == "seedance2.5-9图" ? "readonly" : "disabled";
    // A read-only spin box steps through the listed values and takes no typing, which suits models
    // that accept a few fixed durations.
    c.duration_state = "readonly";
    c.duration_range = choices(m == "seedance2.5-9图"   ? std::vector<int>{30}
                               : m == "seedance2.5-kl" ? std::vector<int>{15, 30}
                                                       : std::vector<int>{10, 15});
    c.duration_fix = DurationFix::normalize;
  } else if (is_omni_v2v_model(model)) {
    c.resolution_state = "disabled";
    // No range and no correction are set here, so the locked spin box keeps the range and the text
    // it had.
    c.duration_state = "disabled";
  } else if (is_sd8_video_model(model)) {
    c.resolution_state = "disabled";
    c.duration_state = "readonly";
    c.duration_range = choices({5, 10, 15});
    c.duration_fix = DurationFix::normalize;
  } else if (is_sd7_video_model(model) || is_keik_video_model(model)) {
    c.resolution_state = "disabled";
    c.duration_state = "normal";
    c.duration_range = range(4, 15);
  } else if (m == "minimax-h3-2k") {
    c.resolution_state = "readonly";
    c.duration_state = "normal";
    c.duration_range = range(5, 15);
    c.duration_fix = DurationFix::at_least_5;
  } else if (is_grok_video_model(model)) {
    c.resolution_state = "readonly";
    c.duration_state = "normal";
    c.duration_range = range(1, 15);
  } else {
    c.resolution_state = "readonly";
    c.duration_state = "normal";
    c.duration_range = range(4, 15);
  }
  return c;
}

std::optional<int> duration_correction(const ModelControls& controls, std::string_view duration_text) {
  // Returns before the text is read, so an unreadable duration raises no error for a model without
  // a correction.
  if (controls.duration_fix == DurationFix::none) return std::nullopt;
  const long long value = read_duration(duration_text);
  const long long current = value == 0 ? DEFAULT_VIDEO_DURATION : value;
  if (controls.duration_fix == DurationFix::at_least_5) {
    if (current < 5) return 5;
    return std::nullopt;
  }
  // The model's rule gets the number as read, 0 included.
  const int normalized = normalize_video_duration(controls.model, ojson(value));
  if (current != normalized) return normalized;
  return std::nullopt;
}

void fit_video_controls(ui::VariableStore& vars, work_modes::ControlSurface& surface,
                        bool& image_video_template_enabled, std::string_view ui_theme, const ColourPalette& palette) {
  using namespace work_modes;
  if (!vars.exists(names::VIDEO_MODEL_VAR)) return;
  // Each write below runs this again at once through the variable's trace;
  // it then finds the value already fitted, so the nesting ends there.
  ModelControls c =
      model_controls(vars.get(names::VIDEO_MODEL_VAR), vars.get(names::VIDEO_RESOLUTION_VAR), vars.get(names::VIDEO_RATIO_VAR));
  // The list goes in before the value, so that the box already offers the resolution written next.
  surface.set_choices(names::VIDEO_RESOLUTION_BOX, c.resolutions);
  if (vars.get(names::VIDEO_RESOLUTION_VAR) != c.resolution) vars.set(names::VIDEO_RESOLUTION_VAR, c.resolution);
  surface.set_choices(names::VIDEO_RATIO_BOX, c.aspects);
  // Re-read: an inner run may have fitted it already.
  const std::string aspect = normalize_video_aspect(c.model, vars.get(names::VIDEO_RATIO_VAR));
  if (vars.get(names::VIDEO_RATIO_VAR) != aspect) vars.set(names::VIDEO_RATIO_VAR, aspect);

  surface.set_state(names::VIDEO_RESOLUTION_BOX, c.resolution_state);
  surface.set_state(names::VIDEO_DURATION_SPIN, c.duration_state);
  if (c.duration_range) surface.set_spin_range(names::VIDEO_DURATION_SPIN, *c.duration_range);
  // This can throw for a text that is no number; the steps below, from the template states on, are
  // then not reached.
  if (auto fixed = duration_correction(c, vars.get(names::VIDEO_DURATION_VAR)))
    vars.set(names::VIDEO_DURATION_VAR, std::to_string(*fixed));

  const std::string mode = vars.get(names::WORK_MODE_VAR);
  const bool template_available = mode == IMAGE_TO_VIDEO;
  const bool gpt_on = variable_truth(vars.get(names::VIDEO_GPT_ENABLED_VAR));
  // Copied in image-to-video mode alone, so the switch being off in another mode does not
  // overwrite the remembered choice.
  if (template_available) image_video_template_enabled = gpt_on;
  const bool template_enabled = template_available && gpt_on;
  surface.set_state(names::VIDEO_GPT_CHECK, template_available ? "normal" : "disabled");
  surface.set_state(names::VIDEO_TEMPLATE_BOX, template_enabled ? "readonly" : "disabled");
  const bool video_mode = mode == IMAGE_TO_VIDEO || mode == TEXT_TO_VIDEO;
  surface.set_state(names::VIDEO_LANGUAGE_BOX, video_mode ? "readonly" : "disabled");
  // Outside the video modes the prompt box and its caption belong to the image modes' own steps,
  // so they are not touched here.
  if (!video_mode) return;

  // Image-to-video with its template reads no prompt text: the box is locked.
  surface.style_prompt_box(prompt_box_look(!template_enabled, palette, ui_theme));
  surface.set_state(names::TEXT_PROMPT_COUNT_SPIN, mode == TEXT_TO_VIDEO ? "normal" : "disabled");
  vars.set(names::MAIN_PROMPT_LABEL_VAR, template_enabled ? kTemplatePromptLabel : kVideoPromptLabel);
  surface.run(FollowUp::text_prompt_summary);
}

}  // namespace kestrune::video_controls
