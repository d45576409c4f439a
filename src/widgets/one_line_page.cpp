/*
 * Shows one label in the middle of a frame; the constructor creates both in dark colours, and
 * apply_theme later only reconfigures them.
 */
#include "widgets/one_line_page.h"

namespace kestrune::widgets {

OneLinePage::OneLinePage(ui::Tk& tk, const std::string& path, std::string_view text)
    : tk_(tk), path_(path), label_(path + ".line") {
  tk_.eval({"frame", path_, "-background", "#1b1b1b", "-borderwidth", 0, "-highlightthickness", 0});
  // Weight 1 gives the single cell all the spare room, and a label gridded without -sticky stays
  // in the middle of it.
  tk_.eval({"grid", "columnconfigure", path_, 0, "-weight", 1});
  tk_.eval({"grid", "rowconfigure", path_, 0, "-weight", 1});
  tk_.eval({"label", label_, "-text", text, "-background", "#1b1b1b", "-foreground", "#d6d6d6", "-font",
            ui::Obj::list({tk_.ui_font_family(), 12})});
  tk_.eval({"grid", label_, "-row", 0, "-column", 0});
}

void OneLinePage::apply_theme(bool light) {
  const char* page = light ? "#ececec" : "#1b1b1b";
  tk_.eval({path_, "configure", "-background", page});
  tk_.eval({label_, "configure", "-background", page, "-foreground", light ? "#242424" : "#d6d6d6"});
}

}  // namespace kestrune::widgets
