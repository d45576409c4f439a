#pragma once
// The rules of the header's two switches and of the four work modes, without
// a display: where a click lands, what each switch draws, how a change of
// work mode moves the prompt texts between the modes, which state each
// control takes in each work mode, and what the prompt counters say. The
// window applies the results to its Tk widgets (work_modes.cpp,
// theme_switch.cpp, video_controls.cpp); tests apply them to a recorder.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "mainwindow/layout/look.h"

namespace kestrune {

namespace ui {
class VariableStore;
}

namespace work_modes {

// Work mode names, as work_mode_var holds them.
inline constexpr std::string_view IMAGE_TO_IMAGE = "图生图";
inline constexpr std::string_view TEXT_TO_IMAGE = "文生图";
inline constexpr std::string_view IMAGE_TO_VIDEO = "图生视频";
inline constexpr std::string_view TEXT_TO_VIDEO = "文生视频";
// The prompt source whose prompt box and reference folder are usable in
// image-to-image mode.
inline constexpr std::string_view REFERENCE_PROMPT_SOURCE = "参考图出图";

// The truth of a Tk boolean variable's text ("1", "true", "yes", "on", any
// case, or a non-zero number); anything else, the empty text included, is
// false.
bool variable_truth(std::string_view text);
// A spin box's text as Tk's integer variables read it: a whole number, or the
// whole part of a decimal one; none for anything else.
std::optional<long long> whole_number(std::string_view text);

// ---- the header's two switches ----

// The mode switch's segments, left to right.
inline constexpr std::array<std::string_view, 6> MODE_SWITCH_SEGMENTS = {"首页",     "图生图",   "文生图",
                                                                         "图生视频", "文生视频", "其他"};
inline constexpr int HOME_SEGMENT = 0;
inline constexpr int OTHER_SEGMENT = 5;

// The segment a click at `x` canvas pixels selects: 92 pixels a segment,
// everything left of the second counting as 首页 and everything right of the
// fifth as 其他.
int mode_switch_segment(double x);
// The segment to light: 其他 while its flag is set, else 首页 while its flag
// is, else the work mode's segment (图生图 for a text that names none).
int lit_mode_switch_segment(bool other_active, bool home_active, std::string_view work_mode);

// A rounded shape of a switch, corners and radius in canvas pixels.
struct SwitchShape {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, radius = 0;
  std::string fill;
  std::string outline;
  bool operator==(const SwitchShape&) const = default;
};
// A label centred at (x, y).
struct SwitchLabel {
  double x = 0, y = 0;
  std::string text;
  std::string fill;
  bool operator==(const SwitchLabel&) const = default;
};
// What one redraw puts on a switch's canvas: the shapes first, bottom to top,
// then the labels above them, all in the interface font, bold, at `font_size`.
struct SwitchDrawing {
  std::vector<SwitchShape> shapes;
  std::vector<SwitchLabel> labels;
  int font_size = 10;
};

// The mode switch with segment `lit` lit: the track, the lit shape, six labels.
SwitchDrawing mode_switch_drawing(int lit, const ColourPalette& palette);

// The look a click at `x` on the theme switch chooses: "dark" left of 56,
// "light" from 56 on (where the light knob starts).
std::string theme_for_click(double x);
// The theme switch for the look `ui_theme`: the track, the knob on the dark
// half exactly for "dark", the two labels.
SwitchDrawing theme_switch_drawing(std::string_view ui_theme, const ColourPalette& palette);

// ---- a change of work mode ----

// The main prompt box, as a change of work mode reads and fills it.
class PromptBox {
 public:
  virtual ~PromptBox() = default;
  // Its whole text, without the line end the box always holds.
  virtual std::string text() = 0;
  // Makes it editable (a disabled box ignores edits) and puts `text` in place
  // of everything; the caller re-applies the state the mode needs.
  virtual void replace(std::string_view text) = 0;
};

// Stores the box's text under the current work mode when the buffers have an
// entry for it.
void save_current_mode_prompt(const ui::VariableStore& vars, ojson& buffers, PromptBox& box);
// Puts the buffer of `mode` into the box (the empty text when it has none).
void load_mode_prompt(std::string_view mode, const ojson& buffers, PromptBox& box);

// The window's state a change of work mode moves.
struct HeaderState {
  bool& home_active;
  bool& other_active;
  ojson& prompt_buffers;
  // The template switch of the image-to-video mode, kept while another mode is
  // current.
  bool& image_video_template_enabled;
};

enum class ModePage {
  none,          // the change was refused: nothing changed
  home,          // the workspace's home page
  img2img_home,  // the image-to-image entrance page
  editor,        // the editor page in the work mode now current
};

// What the window does after change_work_mode: show `page`, then set both
// header flags again to these values (showing a page moves them), redraw the
// switch, and with `apply_controls` apply the work mode's control states.
struct ModeChange {
  ModePage page = ModePage::none;
  bool home_active = false;
  bool other_active = false;
  bool apply_controls = false;
};

// A click on `segment` of the mode switch. 首页 and 其他 only move the header
// flags. A work mode is refused while `run_active` (a run whose stop has not
// been asked for). Leaving a work mode for another stores the box under the
// mode left; entering a mode other than 图生图 loads its own text and its
// template switch (image-to-video keeps its own, text-to-video starts off).
// Choosing the current mode again changes no text.
ModeChange change_work_mode(int segment, bool run_active, HeaderState& header, ui::VariableStore& vars,
                            PromptBox& box);

// ---- control states of a work mode ----

// How the prompt box looks: its state and three colours.
struct PromptBoxLook {
  std::string state;
  std::string background;
  std::string foreground;
  std::string insert;
  bool operator==(const PromptBoxLook&) const = default;
};
// The box editable on the field colour, or read-only on the button colour,
// with the look's text colour and an insertion cursor that shows on it.
PromptBoxLook prompt_box_look(bool enabled, const ColourPalette& palette, std::string_view ui_theme);

// Handlers that a work mode's controls hand on to.
enum class FollowUp {
  video_controls,       // fit the video options to the model and the mode
  cost_note,            // back to real-time generation
  text_prompt_summary,  // recount the prompt box
  prompt_source_ui,     // image-to-image controls by prompt source
  image_output_locks,   // the format and GIF locks of the image parameters
};

// A spin box's range: a fixed list of `choices`, or from..to when empty.
struct SpinRange {
  std::vector<int> choices;
  int from = 0;
  int to = 0;
  bool operator==(const SpinRange&) const = default;
};

// The window's controls by name, as the control rules set them.
class ControlSurface {
 public:
  virtual ~ControlSurface() = default;
  // Guarded: a control that is missing or refuses the state keeps its own.
  virtual void set_state(std::string_view control, std::string_view state) = 0;
  // Only when the control exists; a refusal is a failure.
  virtual void set_state_if_present(std::string_view control, std::string_view state) = 0;
  // Every input control below `container`, at any depth, by its class.
  virtual void set_tree_state(std::string_view container, bool enabled) = 0;
  // Back into, or out of, the grid cell it was built in.
  virtual void show(std::string_view control) = 0;
  virtual void hide(std::string_view control) = 0;
  // The prompt panel's image-mode rows that the video page covers, in order.
  virtual void show_image_rows() = 0;
  virtual void hide_image_rows() = 0;
  virtual void style_prompt_box(const PromptBoxLook& look) = 0;
  virtual void set_text(std::string_view control, std::string_view text) = 0;
  virtual void set_choices(std::string_view control, const std::vector<std::string>& choices) = 0;
  virtual void set_spin_range(std::string_view control, const SpinRange& range) = 0;
  virtual void run(FollowUp follow_up) = 0;
};

// One step of applying a work mode, in the order the steps must run.
struct ControlStep {
  enum class Kind {
    state,             // guarded state of `target`
    state_if_present,  // state of `target` when it exists
    tree,              // every input control below `target`: value "1" enabled, "0" disabled
    show,
    hide,
    show_image_rows,
    hide_image_rows,
    prompt_box,  // `look`
    variable,    // the variable `target` set to `value`
    text,        // the text of `target`
    follow_up,   // `follow_up`
  };
  Kind kind = Kind::state;
  std::string target;
  std::string value;
  PromptBoxLook look;
  FollowUp follow_up = FollowUp::cost_note;
};

// What the control states of a work mode depend on.
struct ControlInputs {
  std::string mode;           // work_mode_var
  std::string prompt_source;  // prompt_source_mode_var
  bool running = false;       // a run is active and its stop not asked for
  std::string ui_theme;
  ColourPalette palette;
};

// The steps that apply `in.mode`: each mode shows and enables only its own
// controls. The image parameter panel is enabled as a whole in the image
// modes, then the image-to-image-only controls in it are disabled again in
// text-to-image mode, and the format and GIF locks are re-applied.
std::vector<ControlStep> work_mode_controls(const ControlInputs& in);
// Runs the steps in order.
void apply_control_steps(const std::vector<ControlStep>& steps, ControlSurface& surface, ui::VariableStore& vars);

// ---- the prompt counters of the text and video modes ----

struct TextPromptSummary {
  enum class Action {
    none,            // image-to-image mode with another prompt source: nothing changes
    prompt_summary,  // image-to-image mode with reference prompts: the source's summary line
    write,           // write the fields below
  };
  Action action = Action::none;
  std::optional<std::string> count;  // the new text_prompt_count_var
  std::string detected;              // text_prompt_detected_var
  std::string summary;               // prompt_summary_var
};

// The counters for the work mode, the prompt source, the image-to-video
// template flag, the prompt box (read only when the count is needed) and the
// count spin box's text. In text-to-image mode the count spin box follows the
// number of prompts (at least 1).
TextPromptSummary text_prompt_summary(std::string_view mode, std::string_view prompt_source, bool template_enabled,
                                      const std::function<std::string()>& prompt_text, std::string_view count_text);

}  // namespace work_modes
}  // namespace kestrune
