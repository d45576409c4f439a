/*
 * Turns plain numbers, text and records into the page's decisions without calling Tk. The page's
 * State reads the widgets, passes the values in and writes the results back, so what a function
 * here returns depends on its arguments and constants alone. Nothing is remembered between calls,
 * and no order of calls is needed.
 */
#include "titles/page/title_page_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "titles/engine/title_choices.h"
#include "titles/engine/title_run.h"
#include "titles/engine/title_tables.h"

namespace kestrune::titles {

namespace {

bool is_volcengine(const ojson& record) {
  return text::lower(record_text(record, "provider")) == "volcengine" ||
         record_text(record, "name").find("火山") != std::string::npos;
}


}  // namespace

PopupPlace place_prompt_popup(int source_x, int source_y, int source_w, int screen_w, int screen_h, int width,
                              int height) {
  PopupPlace place;
  place.x = source_x + source_w + 12;
  // With a 500 wide pop-up on a 1920 wide screen, a panel at x 1000 and 600 wide gives 1612; 1612
  // + 500 passes 1908, so the pop-up goes left, to 1000 - 500 - 12 = 488.
  if (place.x + width > screen_w - 12) place.x = std::max(12, source_x - width - 12);
  // The outer max wins on a very short screen: the top edge stays at 12 and the gap at the bottom
  // is given up.
  place.y = std::max(12, std::min(source_y, screen_h - height - 48));
  return place;
}

std::string popup_geometry(PopupPlace place, int width, int height) {
  return fmt::format("{}x{}+{}+{}", width, height, place.x, place.y);
}

bool widget_inside(std::string_view widget, std::string_view ancestor) {
  if (widget.empty() || ancestor.empty()) return false;
  // The root needs its own case, as the character after "." in ".a" is not another dot.
  if (ancestor == ".") return widget.front() == '.';
  if (!widget.starts_with(ancestor)) return false;
  // Equal sizes are tested first, so the index never runs past the end of `widget`.
  return widget.size() == ancestor.size() || widget[ancestor.size()] == '.';
}

std::string default_title_model(const ojson& models) {
  if (!models.is_array() || models.empty()) return {};
  for (const auto& record : models) {
    if (is_volcengine(record)) return record_text(record, "name");
  }
  return record_text(models.front(), "name");
}

std::string reloaded_title_model(const ojson& models, std::string_view current) {
  bool successor_listed = false;
  if (models.is_array()) {
    for (const auto& record : models) {
      const std::string name = record_text(record, "name");
      if (name == current) return std::string(current);
      // Only noted here, because `current` itself may still follow later in the list and takes
      // precedence.
      successor_listed = successor_listed || name == SUCCESSOR_TITLE_MODEL_NAME;
    }
  }
  if (current == RETIRED_TITLE_MODEL_NAME && successor_listed) return std::string(SUCCESSOR_TITLE_MODEL_NAME);
  return default_title_model(models);
}

// An unset `num` compares unequal to 5, which leaves the decision to `delta`.
bool wheel_turns_down(WheelTurn turn) { return turn.num == 5 || turn.delta < 0; }

int page_wheel_units(WheelTurn turn) {
  if (turn.num == 4) return -3;
  if (turn.num == 5) return 3;
  return turn.delta > 0 ? -3 : 3;
}

bool text_scrolls_itself(double first, double last, WheelTurn turn) {
  if (last - first >= 0.999) return false;
  // A text showing 0.0 to 0.4 takes a downward turn itself but leaves an upward one to the page.
  return wheel_turns_down(turn) ? last < 0.999 : first > 0.001;
}

bool page_scrollbar_hides(double first, double last) { return first <= 0.0 && last >= 1.0; }

InstructionPanel pick_instruction_source(const InstructionPanel& now, std::string_view picked) {
  InstructionPanel next = now;
  next.source = std::string(picked);
  if (picked == NO_BUILTIN) {
    // Only a way back from a built-in instruction restores the kept text:
    // picking "无" again, or a wheel step that lands on it, must not throw
    // away what the user typed since.
    if (!now.editable) {
      next.text = now.buffer.empty() ? std::string(DEFAULT_INSTRUCTION) : now.buffer;
      next.editable = true;
    }
    next.platform_choosable = true;
    return next;
  }
  // Going from one platform to another finds the panel locked, so the emptied text does not
  // overwrite the kept one.
  if (now.editable) next.buffer = now.text;
  next.text.clear();
  next.editable = false;
  next.platform = std::string(picked);
  next.platform_choosable = false;
  return next;
}

}  // namespace kestrune::titles
