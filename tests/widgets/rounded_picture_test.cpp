// The rounded frame picture of themed buttons and fields, read pixel by pixel
// (no display needed): corner colour outside, outline on the box edge, fill
// inside, rounded corners of either radius.
#include "widgets/rounded_picture.h"

#include <gtest/gtest.h>

#include <cstdio>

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
