#pragma once
// The title writer page's decisions that need no display: where the prompt
// pop-up goes, which title model the chooser shows, how far a wheel turn
// scrolls, when a scrollbar hides and what a pick of the instruction source
// does to the instruction. The page applies them to its widgets.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::titles {

// --- Prompt pop-up placement -------------------------------------------------

inline constexpr int PROMPT_POPUP_WIDTH = 500;
inline constexpr int PROMPT_POPUP_HEIGHT = 166;

struct PopupPlace {
  int x = 0;
  int y = 0;
  bool operator==(const PopupPlace&) const = default;
};

// The pop-up's top-left corner for a prompt panel whose top-left corner is at
// (source_x, source_y) on a screen of screen_w x screen_h: 12 pixels right of
// the panel, or left of it (never nearer the screen's left edge than 12) when
// the right side would come closer than 12 pixels to the screen's right edge;
// its top level with the panel's, raised to stay 48 pixels above the screen's
// bottom and never above 12.
PopupPlace place_prompt_popup(int source_x, int source_y, int source_w, int screen_w, int screen_h,
                              int width = PROMPT_POPUP_WIDTH, int height = PROMPT_POPUP_HEIGHT);
// The Tk geometry text "WxH+X+Y" of a pop-up of that size at `place`.
std::string popup_geometry(PopupPlace place, int width = PROMPT_POPUP_WIDTH, int height = PROMPT_POPUP_HEIGHT);

// Whether the Tk widget path `widget` is `ancestor` or lies below it (".a.b"
// is inside ".a", ".ab" is not); an empty path is inside nothing.
bool widget_inside(std::string_view widget, std::string_view ancestor);

// --- Model chooser ------------------------------------------------------------

// The name of the retired model as a chooser may still hold it, and the name
// its records reach the list under.
inline constexpr std::string_view RETIRED_TITLE_MODEL_NAME = "OpenAI · GPT-6.1 Sol";
inline constexpr std::string_view SUCCESSOR_TITLE_MODEL_NAME = "OpenAI · GPT-5.6 Sol";

// The model a new chooser shows: the name of the first record whose provider
// is "volcengine" in any letter case or whose name contains "火山"; else the
// first record's name; the empty text for an empty list.
std::string default_title_model(const ojson& models);
// The choice after the list was reloaded: `current` while it is still listed;
// the successor name when `current` is the retired model and the successor is
// listed; else default_title_model.
std::string reloaded_title_model(const ojson& models, std::string_view current);

// --- Wheel and scrollbars -------------------------------------------------------

// One wheel event as Tk reports it: `num` 4 or 5 for a turn reported as a
// button (X11), else the rotation `delta`, positive upwards.
struct WheelTurn {
  std::optional<int> num;
  int delta = 0;
};

// The units the page's column scrolls for one turn: three, up (negative) or
// down, whatever the size of the rotation.
int page_wheel_units(WheelTurn turn);
// Whether the turn scrolls downwards.
bool wheel_turns_down(WheelTurn turn);
// Whether a text whose view shows the fractions first..last still has
// somewhere to move in the turn's direction, so that it scrolls itself and
// the page does not.
bool text_scrolls_itself(double first, double last, WheelTurn turn);
// Whether the page's own scrollbar hides: the view shows everything (exact,
// without tolerance).
bool page_scrollbar_hides(double first, double last);

// --- Instruction source ---------------------------------------------------------

// The instruction panel as a pick of the instruction source finds and leaves it.
struct InstructionPanel {
  std::string source;   // "无", "亚马逊" or "TEMU": the source the panel shows
  std::string text;     // the instruction text, without the text widget's closing line break
  bool editable = true; // the instruction text's state: "normal" or "disabled"
  std::string buffer;   // the user's own instruction, kept while a built-in one is shown
  std::string platform; // the platform chooser's value
  bool platform_choosable = true;
  bool operator==(const InstructionPanel&) const = default;
};

// The panel after `picked` was chosen (also again, and also by a wheel turn
// over the chooser). A change to a platform keeps the user's text in the
// buffer (only while it was editable), empties and locks the instruction and
// fixes the platform; a change from a platform back to "无" brings the kept
// text back (DEFAULT_INSTRUCTION when none was kept). "无" chosen while "无"
// is shown leaves what the user typed as it is.
InstructionPanel pick_instruction_source(const InstructionPanel& now, std::string_view picked);

}  // namespace kestrune::titles
