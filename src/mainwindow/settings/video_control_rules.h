#pragma once
// The video page's option controls fitted to the chosen video model, and the
// template, language and prompt-box states of the video work modes. Plain
// rules over a variable store and a control surface, so that they run the
// same without a display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mainwindow/layout/look.h"
#include "mainwindow/settings/work_mode_rules.h"

namespace kestrune {

namespace ui {
class VariableStore;
}

namespace video_controls {

// How a model's duration is corrected after its controls are fitted.
enum class DurationFix {
  none,
  normalize,   // to the model's accepted duration
  at_least_5,  // raised to 5 seconds when below
};

// The controls of one video model.
struct ModelControls {
  std::string model;  // the id the rules were read for
  std::vector<std::string> resolutions;
  std::string resolution;  // the asked one when offered, else the first
  std::vector<std::string> aspects;
  std::string aspect;  // the asked one when offered, else the first
  std::string resolution_state;
  std::string duration_state;
  // The duration spin box's choices or range; none: it keeps the ones it has.
  std::optional<work_modes::SpinRange> duration_range;
  DurationFix duration_fix = DurationFix::none;
};

// The controls for the model text (trimmed; empty means the catalogue's
// first model) and the asked resolution and aspect ratio.
ModelControls model_controls(std::string_view model_text, std::string_view resolution, std::string_view aspect);

// The duration to write back for the spin box's text, or none when it stands.
// 0 counts as 8 seconds. Throws kestrune::Error when the model corrects its
// duration and the text is no number.
std::optional<int> duration_correction(const ModelControls& controls, std::string_view duration_text);

// Fits every control of the video page to the model in video_model_var and
// the work mode in work_mode_var; writes a variable only when its value
// changes (each write of a traced variable runs this again, from the top).
// In image-to-video mode the template switch is copied into
// `image_video_template_enabled`; in the two video modes the prompt box, its
// count spin box and its caption follow the template switch, and the prompt
// counters are refreshed. Does nothing before video_model_var exists.
void fit_video_controls(ui::VariableStore& vars, work_modes::ControlSurface& surface,
                        bool& image_video_template_enabled, std::string_view ui_theme, const ColourPalette& palette);

}  // namespace video_controls
}  // namespace kestrune
