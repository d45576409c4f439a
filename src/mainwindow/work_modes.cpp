// The header's work-mode switch and what each work mode shows and enables.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::draw_mode_switch() {
  // The six segments (首页, the four work modes, 其他) are drawn with the
  // work modes; the canvas stays empty until then.
}

void ProductImageApp::select_work_mode(int /*x*/) {
  // A click on the mode switch changes nothing until the work modes exist.
}

void ProductImageApp::apply_work_mode_ui() {
  // The work modes set their controls' states and show or hide the video
  // overlays; until then the controls keep the states the layout gave them.
}

void ProductImageApp::update_text_prompt_summary() {
  // The paragraph count of the prompt editor comes with the work modes.
}

}  // namespace kestrune
