// The web page image collector's entry from the main window.
#include "mainwindow/layout/placeholder_texts.h"
#include "mainwindow/product_image_app.h"
#include "widgets/widget_support.h"

namespace kestrune {

void ProductImageApp::open_page_image_collector() {
  if (!workspace) return;
  const std::string& page = workspace->collector();
  for (const auto& child : widgets::split_words(tk_->eval({"winfo", "children", page})))
    tk_->eval({"destroy", child});
  workspace->show_collector();
  // The collector form needs the outside collector program, which this build
  // does not have: one line in its place.
  const std::string line = page + ".placeholder";
  tk_->eval({"ttk::label", line, "-text", placeholder_texts::PAGE_COLLECTOR});
  tk_->eval({"grid", line, "-row", 1, "-column", 0});
}

}  // namespace kestrune
