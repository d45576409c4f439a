#pragma once
// The product-title writer page of the workspace. This build shows one
// centred line in its place.
#include <map>
#include <string>

#include "ui/tk.h"
#include "widgets/one_line_page.h"

namespace kestrune::titles {

class TitleWriterPage {
 public:
  // Builds the page as the classic frame `path`. `api_keys` maps "openai"
  // and "volcengine" to their keys; the page takes what it needs of them
  // and the caller keeps no copy.
  TitleWriterPage(ui::Tk& tk, const std::string& path, const std::map<std::string, std::string>& api_keys);

  const std::string& path() const { return page_.path(); }
  void apply_theme(bool light) { page_.apply_theme(light); }
  // Reloads the title models and built-in prompts; nothing to reload yet.
  void reload_models() {}

 private:
  widgets::OneLinePage page_;
};

}  // namespace kestrune::titles
