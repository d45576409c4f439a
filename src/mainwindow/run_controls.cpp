// The run controls the layout's buttons call: group previews, the ten-prompt
// editor, resuming, pausing and fetching earlier results.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::preview_groups() {
  // "查看产品列表" comes with the run controls.
}

void ProductImageApp::open_group_preview() {
  // "预览一组图片" comes with the run controls.
}

void ProductImageApp::edit_prompt_dialog() {
  // "编辑10个图片提示" comes with the run controls.
}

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
