// The two upload copies of a print-transfer request: base photo first, then
// the artwork, each upright, within 4096 pixels, RGBA for alpha and palette
// pictures and RGB otherwise, under their fixed names.
#include <gtest/gtest.h>

#include "core/error.h"
#include "generation/client/image_client_protocols.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct TransferShape {
  int width, height, bands;
  // Compares width, height and bands together, so a right size with a wrong band count still
  // fails.
  bool operator==(const TransferShape&) const = default;
};

// Decodes the written file straight from the buffer, so png has to stay alive until the three
// numbers are read.
TransferShape shape_of(const fs::path& png_file) {
  const std::string png = read_file(png_file);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  return {image.width(), image.height(), image.bands()};
}

TEST(TransferImages, BasePhotoThenArtworkUprightWithinTheLimit) {
  const std::string palette = std::string("\xff\x00\x00\x00\x00\xff", 6);
  struct Case {
    const char* name;
    std::string base, artwork;
    TransferShape base_shape, artwork_shape;
  };
  // The first shape belongs to the base photo, the second to the artwork, and the limit applies to
  // each picture alone: the 100 x 100 base stays as it is while the 5000 x 3000 artwork is scaled
  // by 0.8192 to 4096 x 2457.6, rounded to 2458. A side of exactly 4096 is not shrunk.
  const std::vector<Case> cases = {
      {"a wide artwork shrinks, proportions kept", testing::png_of(testing::solid(100, 100, {1, 2, 3})),
       testing::jpeg_of(testing::solid(5000, 3000, {9, 9, 9})), {100, 100, 3}, {4096, 2458, 3}},
      {"4096 square keeps its size; a sideways photo stands up",
       testing::png_of(testing::solid(4096, 4096, {1, 2, 3})),
       testing::jpeg_with_orientation(testing::solid(300, 100, {5, 6, 7}), 6), {4096, 4096, 3}, {100, 300, 3}},
      {"palette pictures come out RGBA, CMYK out RGB",
       testing::raw_png({.width = 2, .height = 1, .colour_type = 3, .rows = std::string("\x00\x01", 2),
                         .palette = palette}),
       testing::cmyk_jpeg(testing::solid(3, 2, {10, 20, 30, 40})), {2, 1, 4}, {3, 2, 3}},
      {"a transparent palette and an RGBA artwork",
       testing::raw_png({.width = 2, .height = 1, .colour_type = 3, .rows = std::string("\x00\x01", 2),
                         .palette = palette, .transparency = std::string("\x00", 1)}),
       testing::png_of(testing::solid(3, 2, {1, 2, 3, 128})), {2, 1, 4}, {3, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "底图.img", c.base);
    write_file(dir / "印花.img", c.artwork);
    fs::create_directories(dir / "up");
    // If this file were left in place, shape_of would fail on it, since "old" does not hold the
    // PNG letters.
    write_file(dir / "up" / "01_base_photo.png", "old");  // replaced
    const auto out = prepare_transfer_images({dir / "底图.img", dir / "印花.img"}, dir / "up");
    // Stops here on a mismatch because out[0] and out[1] below are unchecked. The extra
    // parentheses keep the preprocessor from splitting the braced list at its comma.
    ASSERT_EQ(out, (std::vector<fs::path>{dir / "up" / "01_base_photo.png", dir / "up" / "02_print_artwork.png"}));
    EXPECT_EQ(shape_of(out[0]), c.base_shape);
    EXPECT_EQ(shape_of(out[1]), c.artwork_shape);
    EXPECT_EQ(read_file(dir / "印花.img"), c.artwork);  // the sources stay as they were
  }
}

TEST(TransferImages, OnlyAPairIsPrepared) {
  TempDir dir;
  write_file(dir / "a.png", testing::png_of(testing::solid(2, 2, {1, 2, 3})));
  // One too few and one too many. Repeats of one file are not folded together, so three equal
  // paths count as three.
  for (const std::vector<fs::path>& paths : {std::vector<fs::path>{dir / "a.png"},
                                             std::vector<fs::path>{dir / "a.png", dir / "a.png", dir / "a.png"}}) {
    try {
      prepare_transfer_images(paths, dir.path());
      ADD_FAILURE() << "accepted " << paths.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "E-MOCKUP-INPUT：印花套图需要两张图片");
    }
  }
  // Input and output share this folder, so a base copy written before the count was checked would
  // be found.
  EXPECT_FALSE(fs::exists(dir / "01_base_photo.png"));
}

}  // namespace
}  // namespace kestrune
