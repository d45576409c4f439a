// The rounded rectangle both header switches and the workspace's cards are
// drawn with.
#include "core/error.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "mainwindow/settings/work_mode_view.h"
#include "widgets/rounded_panel.h"

namespace kestrune {

namespace names = window_names;

namespace {

// Whether an item option word names one of the smoothing options, in full or
// as the shortest abbreviation Tk accepts for it.
bool is_smoothing_option(std::string_view word) {
  if (word.size() < 3 || word.front() != '-') return false;
  for (std::string_view option : {"-smooth", "-splinesteps"})
    if (option.substr(0, word.size()) == word) return true;
  return false;
}

}  // namespace

std::string ProductImageApp::canvas_round_rect(ui::Tk& tk, const std::string& canvas, double x1, double y1,
                                               double x2, double y2, double radius, const ui::Words& options) {
  for (size_t i = 0; i < options.size(); i += 2) {
    const std::string word = options[i].str();
    if (is_smoothing_option(word)) throw Error("圆角矩形的平滑方式固定，不能另行指定：" + word);
  }
  return widgets::create_smooth_polygon(tk, canvas, widgets::RoundedPanel::rounded_points(x1, y1, x2, y2, radius),
                                        options);
}

std::string ProductImageApp::canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2,
                                               double radius, const std::string& fill, const std::string& outline) {
  return canvas_round_rect(tk(), canvas, x1, y1, x2, y2, radius, {"-fill", fill, "-outline", outline});
}

}  // namespace kestrune
