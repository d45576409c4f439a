#pragma once
// The colour a widget sits on, for widgets that paint their own corners.
#include <functional>
#include <string>
#include <vector>

namespace kestrune::ui {
class Tk;
}

namespace kestrune::widgets {

inline constexpr const char* kDefaultSurface = "#1b1b1b";

// Runs one Tk command given as words and returns its result; a Tk failure is
// thrown as ui::TclError.
using TkQuery = std::function<std::string(const std::vector<std::string>& words)>;

// The background behind `widget`: going up from its parent, the first
// non-empty classic `-background`; for a themed ancestor (no such option) the
// style database's background of its `-style`, or of its class when that is
// empty. A Tk failure while looking at one ancestor only moves on to the next.
// `fallback` when no ancestor has a colour. Never throws ui::TclError.
std::string parent_surface(const TkQuery& query, const std::string& widget,
                           const std::string& fallback = kDefaultSurface);
std::string parent_surface(ui::Tk& tk, const std::string& widget, const std::string& fallback = kDefaultSurface);

}  // namespace kestrune::widgets
