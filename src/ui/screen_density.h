#pragma once
// How much larger than at 96 dpi the window is drawn: the seller's forced
// scale, else the desktop's font density (Xft.dpi), else the X screen's own.
#include <optional>
#include <string_view>

struct _XDisplay;

namespace kestrune::ui {

// The variable that forces a scale ("1.5", "2"); anything that is not a
// number from 0.5 to 4 is ignored.
inline constexpr const char* UI_SCALE_VARIABLE = "KESTRUNE_UI_SCALE";

struct DensityReadings {
  std::optional<std::string_view> forced;  // the variable's value, when set
  std::optional<double> xft_dpi;           // the desktop's Xft.dpi resource
  std::optional<double> screen_dpi;        // the X screen's pixels per inch
};

// The scale for these readings: a valid forced value as it is; otherwise the
// density over 96, in quarter steps, never below 1 (a screen that claims
// fewer than 96 dpi mostly claims it wrongly) and at most 4.
double layout_scale(const DensityReadings& readings);

// The Xft.dpi resource of the display's RESOURCE_MANAGER, when set and
// positive.
std::optional<double> xft_dpi(_XDisplay* display);
// The default screen's horizontal density from its size in millimetres.
std::optional<double> screen_dpi(_XDisplay* display);

}  // namespace kestrune::ui
