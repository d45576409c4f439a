#pragma once
// A page of one centred line of text on the workspace's page colour, for a
// page whose content this build does not have.
#include <string>
#include <string_view>

#include "ui/tk.h"

namespace kestrune::widgets {

class OneLinePage {
 public:
  // Builds the classic frame `path` with `text` centred in it.
  OneLinePage(ui::Tk& tk, const std::string& path, std::string_view text);

  const std::string& path() const { return path_; }
  const std::string& label() const { return label_; }
  // Page colour "#ececec" with dark text (light), "#1b1b1b" with light text.
  void apply_theme(bool light);

 private:
  ui::Tk& tk_;
  std::string path_;
  std::string label_;
};

}  // namespace kestrune::widgets
