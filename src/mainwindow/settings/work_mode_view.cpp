#include "mainwindow/settings/work_mode_view.h"

#include "core/error.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;
using work_modes::FollowUp;

std::string TkControlSurface::required(std::string_view control) {
  auto path = app_.widget(control);
  if (!path) throw Error("界面控件不存在：" + std::string(control));
  return *path;
}

void TkControlSurface::set_state(std::string_view control, std::string_view state) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.set_widget_state(app_.widget(control), state);
}

void TkControlSurface::set_state_if_present(std::string_view control, std::string_view state) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  if (auto path = app_.widget(control)) app_.tk().eval({*path, "configure", "-state", state});
}

void TkControlSurface::set_tree_state(std::string_view container, bool enabled) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  set_input_tree_state(app_.tk(), required(container), enabled);
}

void TkControlSurface::show(std::string_view control) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.tk().eval({"grid", required(control)});
}

void TkControlSurface::hide(std::string_view control) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.tk().eval({"grid", "remove", required(control)});
}

void TkControlSurface::show_image_rows() {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  for (const auto& w : app_.pages().image_right_widgets()) app_.tk().eval({"grid", w});
}

void TkControlSurface::hide_image_rows() {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  for (const auto& w : app_.pages().image_right_widgets()) app_.tk().eval({"grid", "remove", w});
}

void TkControlSurface::style_prompt_box(const work_modes::PromptBoxLook& look) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.tk().eval({required(names::TEXT_PROMPT_TEXT), "configure", "-state", look.state, "-background",
                  look.background, "-foreground", look.foreground, "-insertbackground", look.insert});
}

void TkControlSurface::set_text(std::string_view control, std::string_view text) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.tk().eval({required(control), "configure", "-text", text});
}

void TkControlSurface::set_choices(std::string_view control, const std::vector<std::string>& choices) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  app_.tk().eval({required(control), "configure", "-values", layout::values(choices)});
}

void TkControlSurface::set_spin_range(std::string_view control, const work_modes::SpinRange& range) {
  if (!app_.editor_page_built()) return;  // its own build applies the work mode
  std::vector<ui::Obj> values(range.choices.begin(), range.choices.end());
  app_.tk().eval({required(control), "configure", "-values", ui::Obj::list(values), "-from", range.from, "-to",
                  range.to});
}

void TkControlSurface::run(FollowUp follow_up) {
  switch (follow_up) {
    case FollowUp::video_controls: app_.update_video_controls(); break;
    case FollowUp::cost_note: app_.run_control().update_cost_note(); break;
    case FollowUp::text_prompt_summary: app_.update_text_prompt_summary(); break;
    case FollowUp::prompt_source_ui: app_.update_prompt_source_ui(); break;
    case FollowUp::image_output_locks: {
      // The format and GIF locks again, after a mode change enabled the whole
      // panel: the GIF options follow the format variable's write traces.
      auto& vars = app_.variables();
      vars.set(names::FORMAT_VAR, vars.get(names::FORMAT_VAR));
      app_.update_image_background_controls();
      break;
    }
  }
}

void set_input_tree_state(ui::Tk& tk, const std::string& parent, bool enabled) {
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", parent}))) {
    // A container's controls change before the container itself is looked at.
    if (!tk.eval({"winfo", "children", child}).empty()) set_input_tree_state(tk, child, enabled);
    try {
      const std::string cls = tk.eval({"winfo", "class", child});
      std::string_view state;
      if (cls == "TCombobox") {
        state = enabled ? "readonly" : "disabled";
      } else if (cls == "TEntry" || cls == "TSpinbox" || cls == "TButton" || cls == "TCheckbutton") {
        state = enabled ? "normal" : "disabled";
      } else {
        continue;  // frames, labels, text boxes, canvases keep their state
      }
      tk.eval({child, "configure", "-state", state});
    } catch (const std::exception&) {
      // A control that refuses the state keeps its own; the walk goes on.
    }
  }
}

std::string TkPromptBox::text() {
  if (!app_.editor_page_built()) return app_.pages().prompt_box_text();
  auto box = app_.widget(names::TEXT_PROMPT_TEXT);
  if (!box) throw Error("界面控件不存在：" + std::string(names::TEXT_PROMPT_TEXT));
  return app_.tk().eval({*box, "get", "1.0", "end-1c"});
}

void TkPromptBox::replace(std::string_view text) {
  if (!app_.editor_page_built()) return app_.pages().set_prompt_box_text(std::string(text));
  auto box = app_.widget(names::TEXT_PROMPT_TEXT);
  if (!box) throw Error("界面控件不存在：" + std::string(names::TEXT_PROMPT_TEXT));
  widgets::replace_text(app_.tk(), *box, std::string(text));
}

void draw_switch(ui::Tk& tk, const std::string& canvas, const work_modes::SwitchDrawing& drawing) {
  tk.eval({canvas, "delete", "all"});
  for (const auto& s : drawing.shapes)
    ProductImageApp::canvas_round_rect(tk, canvas, s.x1, s.y1, s.x2, s.y2, s.radius,
                                       {"-fill", s.fill, "-outline", s.outline});
  const ui::Obj font = layout::font(tk, drawing.font_size, true);
  for (const auto& l : drawing.labels)
    tk.eval({canvas, "create", "text", l.x, l.y, "-text", l.text, "-fill", l.fill, "-font", font});
}

}  // namespace kestrune
