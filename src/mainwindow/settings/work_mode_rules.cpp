/*
 * Decides what a work mode means for the window: which header segment is lit, which page shows,
 * which prompt text is kept and which controls are usable. A click position becomes a segment, and
 * the segment becomes a mode change that stores the old prompt text, sets the variables and loads
 * the new text. The control states are first built as an ordered list of steps and then carried
 * out on a surface, where a later step may override an earlier one. The switch drawings and prompt
 * counters are likewise returned as plain data for the caller to show.
 */
#include "mainwindow/settings/work_mode_rules.h"

#include <algorithm>
#include <cmath>

#include "core/app_identity.h"
#include "core/text.h"
#include "generation/prompts/prompt_paragraphs.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "ui/variables.h"

namespace kestrune::work_modes {

namespace names = window_names;

namespace {

// Mode switch geometry: equal segments inside a track two pixels in from the
// canvas edges.
constexpr double kSegmentWidth = 92;
constexpr double kTrackRight = 560;
// Two pixels short of the track's right edge; the last segment's lit shape reaches this far
// instead of ending at its regular width.
constexpr double kLastShapeRight = 558;

// Theme switch geometry: the light half starts where its knob does.
constexpr double kLightHalf = 56;

constexpr std::string_view kImagePromptLabel = "提示词\n（每段一条）";

bool is_video_mode(std::string_view mode) { return mode == IMAGE_TO_VIDEO || mode == TEXT_TO_VIDEO; }

}  // namespace

std::optional<long long> whole_number(std::string_view text) {
  // Integers are tried first so that a large one keeps its exact value instead of passing through
  // a double.
  if (auto n = text::parse_int(text)) return n;
  auto d = text::parse_float(text);
  // The bound lies just below the largest long long (about 9.22e18), so the cast below cannot
  // overflow. The fraction is cut towards zero: "7.9" gives 7 and "-2.5" gives -2.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9e18) return std::nullopt;
  return static_cast<long long>(std::trunc(*d));
}

// Reads a switch variable's text: the three words count in any letter case, and otherwise a number
// other than 0 is true. Text that is neither, and NaN, are false.
bool variable_truth(std::string_view text) {
  const std::string t = text::lower(text::strip(text));
  if (t == "true" || t == "yes" || t == "on") return true;
  auto n = text::parse_float(t);
  return n && *n != 0 && !std::isnan(*n);
}

// ---- the header's two switches ----

int mode_switch_segment(double x) {
  const double index = std::floor(x / kSegmentWidth);
  // Clamped while still a double, so a click outside the canvas lands on the nearest end: x = 200
  // gives 200 / 92 = 2.17 and segment 2, x = -5 gives -1 and then 0.
  return static_cast<int>(std::clamp(index, 0.0, static_cast<double>(OTHER_SEGMENT)));
}

// The two flags win over the work mode, because the mode variable keeps its value while the home
// page shows. A mode that matches no segment lights segment 1.
int lit_mode_switch_segment(bool other_active, bool home_active, std::string_view work_mode) {
  if (other_active) return OTHER_SEGMENT;
  if (home_active) return HOME_SEGMENT;
  for (int i = 1; i < OTHER_SEGMENT; ++i)
    if (MODE_SWITCH_SEGMENTS[i] == work_mode) return i;
  return 1;
}

SwitchDrawing mode_switch_drawing(int lit, const ColourPalette& palette) {
  SwitchDrawing d;
  d.font_size = 10;
  // The track comes first in the list and the lit shape after it, so drawing in list order puts
  // the lit shape on top.
  d.shapes.push_back({2, 2, kTrackRight, 36, 8, palette.field, palette.border});
  // The lit shape sits inside its segment: for segment 2 it runs from 92 * 2 + 4 = 188 to 92 * 2 +
  // 94 = 278. The label's centre, 49 + 92 * 2 = 233, is the middle of that shape.
  const double x1 = kSegmentWidth * lit + 4;
  const double x2 = lit == OTHER_SEGMENT ? kLastShapeRight : kSegmentWidth * lit + 94;
  d.shapes.push_back({x1, 4, x2, 34, 7, std::string(UI_ACCENT_ACTIVE), std::string(UI_ACCENT)});
  for (int i = 0; i < static_cast<int>(MODE_SWITCH_SEGMENTS.size()); ++i)
    d.labels.push_back({49 + kSegmentWidth * i, 19, std::string(MODE_SWITCH_SEGMENTS[i]),
                        i == lit ? std::string("white") : palette.muted});
  return d;
}

// Splits at the same x where the light knob starts: 55 picks dark, 56 picks light.
std::string theme_for_click(double x) { return x < kLightHalf ? "dark" : "light"; }

SwitchDrawing theme_switch_drawing(std::string_view ui_theme, const ColourPalette& palette) {
  const bool dark = ui_theme == "dark";
  SwitchDrawing d;
  d.font_size = 9;
  d.shapes.push_back({2, 3, 110, 28, 7, palette.field, palette.border});
  // A theme name other than "dark" is drawn as light. The knob covers the chosen half, and the
  // other half's label is muted.
  if (dark) {
    d.shapes.push_back({4, 5, 55, 26, 6, "#3f3f3f", palette.border});
  } else {
    d.shapes.push_back({kLightHalf, 5, 108, 26, 6, "#d9d9d9", palette.border});
  }
  d.labels.push_back({29, 16, "深色", dark ? std::string("#ffffff") : palette.muted});
  d.labels.push_back({82, 16, "浅色", dark ? palette.muted : std::string("#222222")});
  return d;
}

// ---- a change of work mode ----

void save_current_mode_prompt(const ui::VariableStore& vars, ojson& buffers, PromptBox& box) {
  const std::string mode = vars.get(names::WORK_MODE_VAR);
  // Stores only into an entry that already exists, so a mode without a prompt buffer adds no key
  // and its text is not kept.
  if (buffers.is_object() && buffers.contains(mode)) buffers[mode] = box.text();
}

// Replaces the box's text in every case. A missing or non-string entry gives an empty text, so the
// previous mode's prompt does not stay behind under the new mode.
void load_mode_prompt(std::string_view mode, const ojson& buffers, PromptBox& box) {
  std::string text;
  if (buffers.is_object()) {
    auto it = buffers.find(std::string(mode));
    if (it != buffers.end() && it->is_string()) text = it->get<std::string>();
  }
  box.replace(text);
}

// Handles a click on a header segment and returns the page to show. The order of the checks
// matters: the home page first, then the refusal during a run, then the mode itself.
ModeChange change_work_mode(int segment, bool run_active, HeaderState& header, ui::VariableStore& vars,
                            PromptBox& box) {
  segment = std::clamp(segment, HOME_SEGMENT, OTHER_SEGMENT);
  if (segment == HOME_SEGMENT || segment == OTHER_SEGMENT) {
    // Both show the workspace's home page; only the lit segment differs.
    const bool other = segment == OTHER_SEGMENT;
    // Just one of the two flags is set. The work mode, the prompt buffers and the template choice
    // stay as they are, so the mode can be taken up again later.
    header.home_active = !other;
    header.other_active = other;
    return {ModePage::home, !other, other, false};
  }
  // Stands after the home branch, so the home page can be opened during a run, and before the
  // first write, so a refused change leaves the flags and the mode untouched.
  if (run_active) return {};

  header.home_active = false;
  header.other_active = false;
  const std::string chosen(MODE_SWITCH_SEGMENTS[segment]);
  const std::string current = vars.get(names::WORK_MODE_VAR);
  if (chosen == IMAGE_TO_IMAGE) {
    // The entrance page shows: no prompt text is stored or loaded here. The
    // box keeps its text, which the next store files under 图生图. The
    // editor's controls follow the mode at once: an entrance card that leads
    // straight to the editor showed the mode left before, its start button
    // and settings included, until a task page set them.
    vars.set(names::WORK_MODE_VAR, chosen);
    return {ModePage::img2img_home, false, false, true};
  }
  // Picking the current mode again, for instance to come back from the home page, stores and loads
  // nothing: the box keeps its text and the editor is shown.
  if (chosen != current) {
    // The switch variable is shared by the video modes, so image-to-video's choice is taken out of
    // it before the mode is left.
    if (current == IMAGE_TO_VIDEO)
      header.image_video_template_enabled = variable_truth(vars.get(names::VIDEO_GPT_ENABLED_VAR));
    // Must come before the mode variable is set, since the buffer's key is read from that
    // variable; afterwards the old text would be filed under the new mode.
    save_current_mode_prompt(vars, header.prompt_buffers, box);
    // The mode changes before the template switch is written, so that the
    // switch's trace, which copies it while the mode is image-to-video, never
    // stores text-to-video's "off" as image-to-video's choice.
    vars.set(names::WORK_MODE_VAR, chosen);
    if (chosen == IMAGE_TO_VIDEO) {
      vars.set(names::VIDEO_GPT_ENABLED_VAR, header.image_video_template_enabled ? "1" : "0");
    } else if (chosen == TEXT_TO_VIDEO) {
      vars.set(names::VIDEO_GPT_ENABLED_VAR, "0");
    }
    load_mode_prompt(chosen, header.prompt_buffers, box);
  }
  return {ModePage::editor, false, false, true};
}

// ---- control states of a work mode ----

PromptBoxLook prompt_box_look(bool enabled, const ColourPalette& palette, std::string_view ui_theme) {
  // A locked box takes the button colour as its background, so that it looks inactive. A theme
  // other than "light" gets the white last colour.
  return {enabled ? "normal" : "disabled", enabled ? palette.field : palette.button, palette.text,
          ui_theme == "light" ? "#20252b" : "#ffffff"};
}

// Lists the steps for one mode without touching a widget. Their order is part of the result,
// because steps on whole panels and follow-ups change controls that other steps set.
std::vector<ControlStep> work_mode_controls(const ControlInputs& in) {
  using Kind = ControlStep::Kind;
  const std::string& mode = in.mode;
  const bool image_to_image = mode == IMAGE_TO_IMAGE;
  const bool video_mode = is_video_mode(mode);
  const bool reference_prompt_mode = image_to_image && text::strip(in.prompt_source) == REFERENCE_PROMPT_SOURCE;
  // Both video modes start with an editable box; for image-to-video, fit_video_controls locks it
  // again when the template is on.
  const bool prompt_enabled = mode == TEXT_TO_IMAGE || video_mode || reference_prompt_mode;
  const bool input_enabled = image_to_image || mode == IMAGE_TO_VIDEO;
  // An enabled combobox is "readonly" so that a value can be picked but not typed, while entries,
  // buttons and spin boxes become "normal".
  auto enabled_state = [](bool enabled, bool combobox) {
    return std::string(enabled ? (combobox ? "readonly" : "normal") : "disabled");
  };

  std::vector<ControlStep> steps;
  auto state = [&](std::string_view control, std::string state) {
    steps.push_back({.kind = Kind::state, .target = std::string(control), .value = std::move(state)});
  };
  auto simple = [&](Kind kind, std::string_view target, std::string value = {}) {
    steps.push_back({.kind = kind, .target = std::string(target), .value = std::move(value)});
  };
  auto follow = [&](FollowUp f) { steps.push_back({.kind = Kind::follow_up, .follow_up = f}); };

  simple(image_to_image ? Kind::show : Kind::hide, names::COLLECTOR_QUICK_BTN);
  steps.push_back({.kind = Kind::prompt_box, .look = prompt_box_look(prompt_enabled, in.palette, in.ui_theme)});
  state(names::TEXT_PROMPT_COUNT_SPIN, enabled_state(mode == TEXT_TO_IMAGE || mode == TEXT_TO_VIDEO, false));

  state(names::INPUT_DIR_ENTRY, enabled_state(input_enabled, false));
  state(names::INPUT_DIR_BTN, enabled_state(input_enabled, false));
  for (auto box : {names::GROUP_MODE_BOX, names::PROMPT_MODE_BOX, names::REF_MODE_BOX})
    state(box, enabled_state(image_to_image, true));
  for (auto control : {names::MAX_REFS_SPIN, names::VIEW_PRODUCTS_BTN, names::PREVIEW_GROUP_BTN,
                       names::MANUAL_PROMPT_BTN})
    state(control, enabled_state(image_to_image, false));
  state(names::PROMPT_SOURCE_BOX, enabled_state(image_to_image, true));

  const bool reference_enabled = image_to_image && reference_prompt_mode;
  state(names::REFERENCE_DIR_ENTRY, enabled_state(reference_enabled, false));
  state(names::REFERENCE_DIR_BTN, enabled_state(reference_enabled, false));

  // These two steps set whole panels at once, so a step for a single control inside one has to
  // come after them.
  simple(Kind::tree, names::BUILTIN_FRAME, image_to_image ? "1" : "0");
  simple(Kind::tree, names::IMAGE_PARAMS_FRAME, video_mode ? "0" : "1");
  if (mode == TEXT_TO_IMAGE) {
    // The panel walk enabled the image-to-image grouping controls too; a
    // text-to-image run reads none of them.
    for (auto box : {names::GROUP_MODE_BOX, names::PROMPT_MODE_BOX, names::REF_MODE_BOX, names::MAX_REFS_SPIN})
      state(box, "disabled");
  }
  // The walk also enabled the format box and the GIF options, which their own
  // conditions may keep locked.
  if (!video_mode) follow(FollowUp::image_output_locks);

  if (video_mode) {
    simple(Kind::show, names::VIDEO_LEFT_FRAME);
    state(names::VIDEO_MODEL_BOX, "readonly");
    state(names::VIDEO_RATIO_BOX, "readonly");
    // Just a starting state: fit_video_controls replaces it with the model's own, which may be
    // "readonly" or "disabled", so the follow-up below has to come after it.
    state(names::VIDEO_DURATION_SPIN, "normal");
    simple(Kind::hide_image_rows, "");
    simple(Kind::show, names::VIDEO_PAGE);
    follow(FollowUp::video_controls);
  } else {
    simple(Kind::hide, names::VIDEO_LEFT_FRAME);
    simple(Kind::hide, names::VIDEO_PAGE);
    simple(Kind::show_image_rows, "");
    // The video modes get no caption here, because fit_video_controls chooses theirs by the
    // template switch.
    simple(Kind::variable, names::MAIN_PROMPT_LABEL_VAR, std::string(kImagePromptLabel));
    follow(FollowUp::cost_note);
  }
  if (mode == TEXT_TO_IMAGE) follow(FollowUp::text_prompt_summary);
  if (image_to_image) follow(FollowUp::prompt_source_ui);

  // The mode's name is the rest of the label, as in 开始图生图.
  simple(Kind::text, names::START_BTN, "开始" + mode);
  // Resuming is offered in image-to-image mode while nothing runs. The step is the tolerant kind,
  // for a window that has no such button.
  simple(Kind::state_if_present, names::RESUME_BTN, image_to_image && !in.running ? "normal" : "disabled");
  return steps;
}

// Carries the steps out strictly in list order. An exception from one step ends the loop, leaving
// the earlier steps applied and the later ones undone.
void apply_control_steps(const std::vector<ControlStep>& steps, ControlSurface& surface, ui::VariableStore& vars) {
  using Kind = ControlStep::Kind;
  for (const ControlStep& s : steps) {
    switch (s.kind) {
      case Kind::state: surface.set_state(s.target, s.value); break;
      case Kind::state_if_present: surface.set_state_if_present(s.target, s.value); break;
      case Kind::tree: surface.set_tree_state(s.target, s.value == "1"); break;
      case Kind::show: surface.show(s.target); break;
      case Kind::hide: surface.hide(s.target); break;
      case Kind::show_image_rows: surface.show_image_rows(); break;
      case Kind::hide_image_rows: surface.hide_image_rows(); break;
      case Kind::prompt_box: surface.style_prompt_box(s.look); break;
      // Setting a variable can fire its traces at once, in the middle of the list.
      case Kind::variable: vars.set(s.target, s.value); break;
      case Kind::text: surface.set_text(s.target, s.value); break;
      case Kind::follow_up: surface.run(s.follow_up); break;
    }
  }
}

// ---- the prompt counters of the text and video modes ----

TextPromptSummary text_prompt_summary(std::string_view mode, std::string_view prompt_source, bool template_enabled,
                                      const std::function<std::string()>& prompt_text, std::string_view count_text) {
  using Action = TextPromptSummary::Action;
  TextPromptSummary out;
  // Image-to-image with a reference prompt source is counted elsewhere, so the caller is told to
  // refresh that summary instead.
  if (mode == IMAGE_TO_IMAGE && text::strip(prompt_source) == REFERENCE_PROMPT_SOURCE) {
    out.action = Action::prompt_summary;
    return out;
  }
  // For the remaining modes the result keeps its default action and carries no texts.
  if (mode != TEXT_TO_IMAGE && !is_video_mode(mode)) return out;
  out.action = Action::write;
  // Returns before prompt_text is called, so the prompt box is not read in template mode.
  if (mode == IMAGE_TO_VIDEO && template_enabled) {
    out.detected = "模板模式\n无需填写";
    out.summary = "图生视频模板模式：只分析参考图并使用所选模板，不读取提示词框内容";
    return out;
  }
  const long long count = static_cast<long long>(parse_text_prompt_paragraphs(prompt_text()).size());
  long long actual = count;
  if (mode == TEXT_TO_IMAGE) {
    // The count box must not fall below 1 even when no paragraph is found. With 3 paragraphs and
    // "5" in the box the limit is 3 and "3" is written back; with none the limit is 1, yet the
    // number to run stays 0.
    const long long limit = std::max<long long>(1, count);
    // Unreadable text counts as 0, which no limit equals, so it is replaced. The count is left
    // unset when it already fits, and in the video modes.
    if (whole_number(count_text).value_or(0) != limit) out.count = std::to_string(limit);
    actual = std::min(count, limit);
  }
  out.detected = "已识别 " + std::to_string(count) + " 段\n运行 " + std::to_string(actual) + " 条";
  out.summary = std::string(mode) + "模式：已识别 " + std::to_string(count) + " 段提示词，本次运行前 " +
                std::to_string(actual) + " 条";
  return out;
}

}  // namespace kestrune::work_modes
