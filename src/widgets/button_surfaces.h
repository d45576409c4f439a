#pragma once
// Rounded corners for every themed push button, painted in the colour the
// button stands on. Whenever a "TButton" is mapped, in any window, it gets a
// derived style "XWSurface<token>.<base>" whose border element is a set of
// rounded pictures; buttons with the same colours share one element and one
// style, so the pictures grow with the colour combinations, not the buttons.
// Tk thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/tk.h"

namespace kestrune::widgets {

// A colour text as the image library reads it: its named colours, "#rgb",
// "#rgba", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)", "rgb(r%, g%, b%)",
// "rgba(r, g, b, a)", "hsl(h, s%, l%)" and "hsv(h, s%, v%)" (or "hsb"), any
// letter case; alpha is dropped. Empty for anything else, and for channels
// outside 0..255.
std::optional<std::array<std::uint8_t, 3>> parse_image_colour(std::string_view text);

// The colour of a button's surface: base style, corner, normal, active and
// disabled faces, outline.
using SurfaceKey = std::array<std::string, 6>;

// The first 18 hex digits of the SHA-256 of the key printed as
// "('a', 'b', 'c', 'd', 'e', 'f')".
std::string surface_token(const SurfaceKey& key);

class ButtonSurfaceManager {
 public:
  // `panel` gives the panel colour of the current colour mode: the corner of
  // a button none of whose ancestors has a colour.
  ButtonSurfaceManager(ui::Tk& tk, std::function<std::string()> panel);
  ~ButtonSurfaceManager();
  ButtonSurfaceManager(const ButtonSurfaceManager&) = delete;
  ButtonSurfaceManager& operator=(const ButtonSurfaceManager&) = delete;

  // The <Map> handler: schedules one application at idle time, however many
  // map events arrive before it.
  void mapped(const std::string& widget);
  // The colour behind the widget.
  std::string parent_background(const std::string& widget);
  // `value` as "#rrggbb": read as the image library does, else as Tk does
  // (its system colour names too); `fallback` unchanged when neither can.
  std::string image_color(const std::string& value, const std::string& fallback);
  // Gives one button its derived style; a Tk failure is thrown.
  void apply(const std::string& widget);
  // Applies every themed button under "." again (after a colour mode change),
  // but for one never converted in a page not yet shown: its first <Map>
  // converts it.
  void refresh();

  // How many colour combinations have their element, style and pictures.
  size_t surface_count() const;
  bool pending(const std::string& widget) const;
  // The base style recorded for a converted button; empty for any other.
  std::string base_of(const std::string& widget) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
