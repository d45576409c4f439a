// The folder rows' buttons: a folder chosen into each row's variable, and the
// output folder opened in the file browser.
#include <filesystem>

#include "core/text.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace names = window_names;

namespace {

// The chosen folder as the dialog gives it; nullopt when the user cancels.
std::optional<std::string> choose(ui::Dialogs& dialogs, const std::string& title, const std::string& field) {
  auto chosen = dialogs.choose_folder(title, ui::chooser_start_folder(field));
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->string();
}

}  // namespace

void ProductImageApp::choose_input_dir() {
  if (auto folder = choose(dialogs(), "选择产品图片输入文件夹", variables().get(names::INPUT_DIR_VAR)))
    variables().set(names::INPUT_DIR_VAR, *folder);
}

void ProductImageApp::choose_output_dir() {
  if (auto folder = choose(dialogs(), "选择生成图片输出文件夹", variables().get(names::OUTPUT_DIR_VAR)))
    variables().set(names::OUTPUT_DIR_VAR, *folder);
}

void ProductImageApp::choose_reference_dir() {
  auto folder = choose(dialogs(), "选择固定参考图文件夹", variables().get(names::REFERENCE_DIR_VAR));
  if (!folder) return;
  // A fixed reference folder replaces the task page's style reference.
  pages_->clear_style_reference();
  variables().set(names::REFERENCE_DIR_VAR, *folder);
  update_prompt_summary();
}

void ProductImageApp::open_output_dir() {
  const std::string text = text::strip(variables().get(names::OUTPUT_DIR_VAR));
  if (text.empty()) return;
  const fs::path folder = fs::absolute(fs::u8path(text));
  // A folder that cannot be made is the callback's failure, reported.
  fs::create_directories(folder);
  open_reporting(folder, "文件夹");
}

}  // namespace kestrune
