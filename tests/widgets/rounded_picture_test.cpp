// The rounded frame picture of themed buttons and fields, read pixel by pixel
// (no display needed): corner colour outside, outline on the box edge, fill
// inside, rounded corners of either radius.
#include "widgets/rounded_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "core/error.h"

namespace kestrune::widgets {
namespace {

std::string pixel(const std::string& rgba, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * ROUNDED_PICTURE_SIZE + x) * 4;
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned char>(rgba[at]),
                static_cast<unsigned char>(rgba[at + 1]), static_cast<unsigned char>(rgba[at + 2]));
  EXPECT_EQ(static_cast<unsigned char>(rgba[at + 3]), 0xff) << "opaque at " << x << "," << y;
  return buf;
}

TEST(RoundedPictureTest, CornerOutlineAndFillForBothRadii) {
  for (int radius : {8, 7}) {
    SCOPED_TRACE(radius);
    const RoundedPicture spec{radius, "#383838", "#555b62", "#2b2b2b"};
    const std::string rgba = rounded_picture_rgba(spec);
    ASSERT_EQ(rgba.size(), 30u * 30u * 4u);
    EXPECT_EQ(pixel(rgba, 0, 0), "#2b2b2b");
    EXPECT_EQ(pixel(rgba, 15, 15), "#383838");
    // The outermost ring stays in the corner colour, all the way round.
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(pixel(rgba, i, 0), "#2b2b2b");
      EXPECT_EQ(pixel(rgba, i, 29), "#2b2b2b");
      EXPECT_EQ(pixel(rgba, 0, i), "#2b2b2b");
      EXPECT_EQ(pixel(rgba, 29, i), "#2b2b2b");
    }
    // The outline runs on the box edge along the straight sides, one pixel
    // wide, with the fill right inside it.
    for (int i = radius + 1; i <= 28 - radius; ++i) {
      EXPECT_EQ(pixel(rgba, i, 1), "#555b62") << i;
      EXPECT_EQ(pixel(rgba, i, 28), "#555b62") << i;
      EXPECT_EQ(pixel(rgba, 1, i), "#555b62") << i;
      EXPECT_EQ(pixel(rgba, 28, i), "#555b62") << i;
      EXPECT_EQ(pixel(rgba, i, 2), "#383838") << i;
      EXPECT_EQ(pixel(rgba, 2, i), "#383838") << i;
    }
    // The corners are round: the box's own corner pixels are outside.
    for (auto [x, y] : {std::pair{1, 1}, {28, 1}, {1, 28}, {28, 28}, {2, 2}, {27, 27}})
      EXPECT_EQ(pixel(rgba, x, y), "#2b2b2b") << x << "," << y;
    // Symmetric on both axes.
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        ASSERT_EQ(pixel(rgba, x, y), pixel(rgba, 29 - x, y)) << x << "," << y;
        ASSERT_EQ(pixel(rgba, x, y), pixel(rgba, x, 29 - y)) << x << "," << y;
      }
  }
  // A larger radius reaches further along the edge.
  const std::string r8 = rounded_picture_rgba({8, "#000000", "#ffffff", "#ff0000"});
  const std::string r7 = rounded_picture_rgba({7, "#000000", "#ffffff", "#ff0000"});
  EXPECT_NE(r7, r8);
}

// Drawn at a denser screen's scale, the picture is as many times larger, and
// a theme element cuts it at its border times the scale (the border one pixel
// past the radius at 96 dpi): the curve stays inside the corners' cut, so
// every column between the cuts is the middle one and every row likewise,
// and Tk's repeats of the edges make one unbroken outline.
TEST(RoundedPictureTest, AtEveryScaleTheCurveStaysInsideTheCornersCut) {
  const struct {
    double scale;
    int radius, size, outline;
  } cases[] = {{1, 8, 30, 1}, {1, 7, 30, 1}, {1.25, 8, 38, 1}, {1.5, 8, 45, 2},
               {1.5, 7, 45, 2}, {1.75, 7, 53, 2}, {2, 8, 60, 2},   {2, 7, 60, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " radius " << c.radius);
    const std::string rgba = rounded_picture_rgba({c.radius, "#383838", "#555b62", "#2b2b2b"}, c.scale);
    ASSERT_EQ(rounded_picture_size(c.scale), c.size);
    ASSERT_EQ(rgba.size(), static_cast<size_t>(c.size) * c.size * 4);
    auto at = [&](int x, int y) {
      const size_t i = (static_cast<size_t>(y) * c.size + x) * 4;
      return rgba.substr(i, 4);
    };
    const int cut = static_cast<int>(std::lround((c.radius + 1) * c.scale));
    const int middle = c.size / 2;
    for (int i = cut; i < c.size - cut; ++i)
      for (int j = 0; j < c.size; ++j) {
        ASSERT_EQ(at(i, j), at(middle, j)) << "column " << i << " row " << j;
        ASSERT_EQ(at(j, i), at(j, middle)) << "row " << i << " column " << j;
      }
    // Across the straight edge: the corner colour's ring, the outline, then
    // the fill, each as many pixels thick as the scale makes them.
    auto rgb = [](std::string_view hex) {
      std::string out;
      for (int k = 0; k < 3; ++k) out += static_cast<char>(std::stoi(std::string(hex.substr(1 + 2 * k, 2)), nullptr, 16));
      return out + '\xff';
    };
    for (int y = 0; y < middle; ++y) {
      const char* want = y < c.outline ? "#2b2b2b" : (y < 2 * c.outline ? "#555b62" : "#383838");
      EXPECT_EQ(at(middle, y), rgb(want)) << "row " << y;
      EXPECT_EQ(at(middle, c.size - 1 - y), rgb(want)) << "row from the bottom " << y;
    }
    // The corner is round at its scale: the box's corner pixel, and the
    // pixels a scaled radius cuts off, are outside it.
    EXPECT_EQ(at(c.outline, c.outline), rgb("#2b2b2b"));
    const int in = c.outline + static_cast<int>(c.radius * c.scale / 5);
    EXPECT_EQ(at(in, in), rgb("#2b2b2b"));
  }
}

TEST(RoundedPictureTest, RefusesColoursAndRadiiItCannotDraw) {
  for (const RoundedPicture& bad : {RoundedPicture{8, "383838", "#555b62", "#2b2b2b"},
                                    RoundedPicture{8, "#38383", "#555b62", "#2b2b2b"},
                                    RoundedPicture{8, "#383838", "#55zb62", "#2b2b2b"},
                                    RoundedPicture{8, "#383838", "#555b62", "red"},
                                    RoundedPicture{15, "#383838", "#555b62", "#2b2b2b"},
                                    RoundedPicture{-1, "#383838", "#555b62", "#2b2b2b"}})
    EXPECT_THROW(rounded_picture_rgba(bad), Error) << bad.fill << bad.border << bad.corner << bad.radius;
  EXPECT_EQ(pixel(rounded_picture_rgba({0, "#ABCDEF", "#000000", "#111111"}), 15, 15), "#abcdef");
}

}  // namespace
}  // namespace kestrune::widgets
