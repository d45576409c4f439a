#pragma once
// The batch image tool page of the workspace. This build shows one centred
// line in its place.
#include <string>

#include "ui/tk.h"
#include "widgets/one_line_page.h"

namespace kestrune::tools {

class BatchImageTool {
 public:
  // Builds the page as the classic frame `path`.
  BatchImageTool(ui::Tk& tk, const std::string& path);

  const std::string& path() const { return page_.path(); }
  void apply_theme(bool light) { page_.apply_theme(light); }

 private:
  widgets::OneLinePage page_;
};

}  // namespace kestrune::tools
