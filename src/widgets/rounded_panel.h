#pragma once
// The rounded card of the workspace pages: a canvas that paints a rounded face
// inside a 1-pixel border ring and shows a real frame, `inner`, for the
// caller's controls.
#include <array>
#include <memory>
#include <string>

#include "ui/tk.h"

namespace kestrune::widgets {

// A rounded rectangle's outline: twelve points, x and y alternating, for a
// smoothed polygon item.
using OutlinePoints = std::array<double, 24>;

// Creates a polygon item through `points` on `canvas` with parabolic-spline
// smoothing of 24 steps and the further item options; returns the item id.
std::string create_smooth_polygon(ui::Tk& tk, const std::string& canvas, const OutlinePoints& points,
                                  const ui::Words& options);

class RoundedPanel {
 public:
  struct Options {
    int height = 138;
    std::string fill = "#292929";
    std::string border = "#414141";
    int inset_x = 16;
    int inset_y = 12;
  };

  // What one redraw paints for a canvas of `width` × `height` pixels.
  struct Layout {
    OutlinePoints border;  // the ring, radius 12
    OutlinePoints face;    // on top of the ring, radius 11
    int inner_width = 0;
    int inner_height = 0;
  };

  // The one outline of every rounded shape: each corner point once, with its
  // two neighbours `radius` away along the edges. The radius is used as given,
  // however small the rectangle.
  static OutlinePoints rounded_points(double x1, double y1, double x2, double y2, double radius);
  // Sizes below 40 pixels draw as 40; `inner` is never smaller than 1 × 1.
  static Layout layout(int width, int height, int inset_x, int inset_y);

  RoundedPanel(ui::Tk& tk, const std::string& parent, Options options);
  RoundedPanel(ui::Tk& tk, const std::string& parent) : RoundedPanel(tk, parent, Options{}) {}

  // The canvas. It lives until Tk destroys it (with its parent); this object
  // is only a handle, and dropping it leaves the card working.
  const std::string& path() const;
  // The frame for the caller's controls, sized to the card less the insets.
  const std::string& inner() const;
  const std::string& window() const;
  const std::string& fill() const;
  const std::string& border() const;
  int inset_x() const;
  int inset_y() const;

  // Recolours the card, `inner` and the classic labels placed directly in
  // `inner` (their owners recolour anything deeper), then redraws.
  void set_palette(const std::string& canvas_bg, const std::string& fill, const std::string& border);
  // Paints the card for the canvas's current size; every <Configure> runs it.
  void redraw();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
