/*
 * Reads the density that the desktop and the X screen report and reduces it, with a forced value
 * if there is one, to a single layout scale. A reading that is missing or unusable is an empty
 * optional, which lets the next source take its turn.
 */
#include "ui/screen_density.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrune::ui {

namespace {

std::optional<double> positive_number(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text has to be a number: "1.5x", "inf" and "0" give nothing.
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

double layout_scale(const DensityReadings& readings) {
  if (readings.forced)
    if (auto value = positive_number(*readings.forced); value && *value >= 0.5 && *value <= 4) return *value;
  const std::optional<double> dpi = readings.xft_dpi ? readings.xft_dpi : readings.screen_dpi;
  if (!dpi || *dpi <= 0) return 1;
  // 120 dpi gives 1.25 (5 quarters), 110 dpi also rounds to 5 quarters, and 72 dpi gives 0.75,
  // which is raised to 1.
  return std::clamp(std::round(*dpi / 96 * 4) / 4, 1.0, 4.0);
}

std::optional<double> xft_dpi(_XDisplay* display) {
  if (!display) return std::nullopt;
  const char* resources = XResourceManagerString(display);
  if (!resources) return std::nullopt;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources);
  if (!database) return std::nullopt;
  std::optional<double> dpi;
  char* type = nullptr;
  XrmValue value{};
  // The value lives in the database, so it is parsed before the database is destroyed. Its size
  // may count the closing NUL, where strnlen stops.
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
    dpi = positive_number(std::string_view(value.addr, ::strnlen(value.addr, value.size)));
  XrmDestroyDatabase(database);
  return dpi;
}

std::optional<double> screen_dpi(_XDisplay* display) {
  if (!display) return std::nullopt;
  const int screen = DefaultScreen(display);
  const int millimetres = DisplayWidthMM(display, screen);
  if (millimetres <= 0) return std::nullopt;
  return DisplayWidth(display, screen) * 25.4 / millimetres;
}

}  // namespace kestrune::ui
