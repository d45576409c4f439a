// The run controls the layout's buttons call: resuming, pausing and fetching
// earlier results.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::confirm_resume_generation() {
  // "继续未完成" comes with the run controls.
}

void ProductImageApp::toggle_pause_generation() {
  // "暂停" comes with the run controls.
}

void ProductImageApp::continue_pending_results() {
  // "继续取回旧结果" comes with the run controls.
}

}  // namespace kestrune
