// The look of the main window as its chrome keeps it: the colour mode, the
// widget theme and rounded styles drawn for it, the button surfaces and the
// header's light and dark switch.
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "mainwindow/settings/work_mode_view.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "ui/native_window.h"
#include "widgets/button_surfaces.h"

namespace kestrune {

void WindowChrome::set_ui_theme(std::string_view mode) { ui_theme_ = normalize_colour_mode(mode); }

void WindowChrome::show_theme_variant() {
  // Before its registration the window is not yet reachable; that sets the
  // variant of the look it then has.
  if (!taskbar_style_applied_) return;
  try {
    native_window_->set_theme_variant(ui_theme_ != "light");
  } catch (...) {
    // The desktop's own frame is a nicety; the look changes without it.
  }
}

void WindowChrome::configure_professional_theme() {
  configure_widget_theme(tk(), rounded_style_images_, ui_theme_);
}

void WindowChrome::install_rounded_button_styles() {
  kestrune::install_rounded_button_styles(tk(), rounded_style_images_, ui_theme_);
}

void WindowChrome::install_rounded_field_styles() {
  kestrune::install_rounded_field_styles(tk(), rounded_style_images_, ui_theme_);
}

ColourPalette WindowChrome::theme_palette(std::string_view mode) const {
  return kestrune::theme_palette(mode.empty() ? std::string_view(ui_theme_) : mode);
}

void WindowChrome::refresh_button_surfaces() {
  if (!button_surfaces_)
    button_surfaces_ = std::make_unique<widgets::ButtonSurfaceManager>(tk(), [this] { return theme_palette().panel; });
  button_surfaces_->refresh();
}

void WindowChrome::draw_theme_switch() {
  auto canvas = app_.widget(window_names::THEME_SWITCH);
  if (!canvas) return;
  draw_switch(tk(), *canvas, work_modes::theme_switch_drawing(ui_theme_, theme_palette()));
}

void WindowChrome::select_theme_mode(int x) { app_.apply_color_theme(work_modes::theme_for_click(x), true); }

void WindowChrome::toggle_color_theme() { app_.apply_color_theme(ui_theme_ == "dark" ? "light" : "dark", true); }

}  // namespace kestrune
