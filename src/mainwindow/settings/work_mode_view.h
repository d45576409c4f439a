#pragma once
// The Tk side of the work-mode rules: the main window's controls as a control
// surface, its prompt box, and a switch drawing put on a canvas.
#include <string>
#include <string_view>
#include <vector>

#include "mainwindow/settings/work_mode_rules.h"

namespace kestrune {

class ProductImageApp;

namespace ui {
class Tk;
}

// The main window's controls by their names. A control that a step needs and
// that does not exist is a failure (kestrune::Error), except where the step
// is guarded or optional.
class TkControlSurface : public work_modes::ControlSurface {
 public:
  explicit TkControlSurface(ProductImageApp& app) : app_(app) {}
  void set_state(std::string_view control, std::string_view state) override;
  void set_state_if_present(std::string_view control, std::string_view state) override;
  void set_tree_state(std::string_view container, bool enabled) override;
  void show(std::string_view control) override;
  void hide(std::string_view control) override;
  void show_image_rows() override;
  void hide_image_rows() override;
  void style_prompt_box(const work_modes::PromptBoxLook& look) override;
  void set_text(std::string_view control, std::string_view text) override;
  void set_choices(std::string_view control, const std::vector<std::string>& choices) override;
  void set_spin_range(std::string_view control, const work_modes::SpinRange& range) override;
  void run(work_modes::FollowUp follow_up) override;

 private:
  std::string required(std::string_view control);
  ProductImageApp& app_;
};

// The main prompt box `text_prompt_text`.
class TkPromptBox : public work_modes::PromptBox {
 public:
  explicit TkPromptBox(ProductImageApp& app) : app_(app) {}
  std::string text() override;
  void replace(std::string_view text) override;

 private:
  ProductImageApp& app_;
};

// Every input control below `parent`, at any depth, enabled or disabled by
// its widget class; a control that refuses keeps its state.
void set_input_tree_state(ui::Tk& tk, const std::string& parent, bool enabled);

// Clears `canvas` and draws `drawing` on it: the shapes as rounded
// rectangles, then the labels.
void draw_switch(ui::Tk& tk, const std::string& canvas, const work_modes::SwitchDrawing& drawing);

}  // namespace kestrune
