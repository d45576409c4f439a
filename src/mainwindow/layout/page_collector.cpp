// The web page image collector's entry from the main window.
#include "mainwindow/layout/placeholder_texts.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "widgets/widget_support.h"

namespace kestrune {

void WindowPages::open_page_image_collector() {
  if (!workspace_) return;
  ui::Tk& tk = app_.tk();
  const std::string& page = workspace_->collector();
  for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", page}))) tk.eval({"destroy", child});
  workspace_->show_collector();
  // The collector form needs the outside collector program, which this build
  // does not have: one line in its place.
  const std::string line = page + ".placeholder";
  tk.eval({"ttk::label", line, "-text", placeholder_texts::PAGE_COLLECTOR});
  tk.eval({"grid", line, "-row", 1, "-column", 0});
}

}  // namespace kestrune
