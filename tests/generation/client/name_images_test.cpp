// The upload copy of a custom-name task: exactly one picture, upright, at most
// 4096 pixels on its longer side, RGBA for alpha and palette pictures and RGB
// otherwise, written beside the request and never over the source.
#include <gtest/gtest.h>

#include "core/error.h"
#include "generation/client/image_client_protocols.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::RawPng;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What upload_of reads back from the written PNG. bands is the channel count, 3 for RGB and 4 for
// RGBA.
struct NameShape {
  int width, height, bands;
};

// Writes the bytes under the given name, prepares them into the subfolder up and returns the shape
// of the PNG found there. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
NameShape upload_of(const std::string& bytes, const std::string& name) {
  TempDir dir;
  const fs::path source = dir / name;
  write_file(source, bytes);
  fs::create_directories(dir / "up");
  const std::vector<fs::path> out = prepare_name_images({source}, dir / "up");
  EXPECT_EQ(out, std::vector<fs::path>{dir / "up" / "sku_original.png"});
  EXPECT_EQ(read_file(source), bytes);  // the source is left byte for byte
  const std::string png = read_file(out.at(0));
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // libvips reads from this buffer without copying it, so png has to outlive image.
  vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  return {image.width(), image.height(), image.bands()};
}

TEST(NameImages, SizesAndOrientations) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  const vips::VImage wide = testing::solid(8192, 4096, {10, 20, 30});
  // Worked sizes: 3000 x 5000 is scaled by 4096 / 5000 = 0.8192, and 3000 * 0.8192 = 2457.6 rounds
  // to 2458. The last case is stored as 5000 x 3000, stands 3000 x 5000 once turned, and so gives
  // the same numbers.
  const std::vector<Case> cases = {
      {"8192 x 4096 shrinks to 4096 x 2048", testing::png_of(wide), 4096, 2048},
      {"4096 x 3000 keeps its size", testing::png_of(testing::solid(4096, 3000, {1, 2, 3})), 4096, 3000},
      {"3000 x 5000 comes out 4096 high", testing::jpeg_of(testing::solid(3000, 5000, {9, 9, 9})), 2458, 4096},
      {"stored sideways, turned a quarter", testing::jpeg_with_orientation(testing::solid(300, 100, {5, 6, 7}), 6),
       100, 300},
      {"sideways, shrunk by its upright size",
       testing::jpeg_with_orientation(testing::solid(5000, 3000, {5, 6, 7}), 8), 2458, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NameShape s = upload_of(c.bytes, "sku.img");
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

TEST(NameImages, ColourModes) {
  // The length is given because a string built from the bare literal would end at the first zero
  // byte.
  const std::string palette = std::string("\xff\x00\x00\x00\x00\xff", 6);
  struct Case {
    const char* name;
    std::string bytes;
    int bands;
  };
  // The band count of the source does not settle the result: CMYK comes in with four bands and
  // leaves with three, grey grows from one to three, and a palette gives four even without a
  // transparent entry. A colour key on an RGB picture adds no alpha band.
  const std::vector<Case> cases = {
      {"palette with a transparent entry",
       testing::raw_png({.width = 2, .height = 1, .colour_type = 3, .rows = std::string("\x00\x01", 2),
                         .palette = palette, .transparency = std::string("\x00", 1)}),
       4},
      {"palette without transparency",
       testing::raw_png({.width = 2, .height = 1, .colour_type = 3, .rows = std::string("\x00\x01", 2),
                         .palette = palette}),
       4},
      {"grey with alpha", testing::raw_png({.width = 1, .height = 1, .colour_type = 4, .rows = "\x80\x40"}), 4},
      {"RGBA", testing::png_of(testing::solid(3, 2, {1, 2, 3, 128})), 4},
      {"GIF", testing::animated_gif({testing::solid(3, 2, {200, 10, 10})}), 4},
      {"CMYK JPEG", testing::cmyk_jpeg(testing::solid(3, 2, {10, 20, 30, 40})), 3},
      {"grey", testing::png_of(testing::solid(3, 2, {77})), 3},
      {"RGB", testing::png_of(testing::solid(3, 2, {1, 2, 3})), 3},
      {"RGB colour key", testing::raw_png({.width = 1, .height = 1, .colour_type = 2, .rows = "\x01\x02\x03",
                                           .transparency = std::string("\x00\x01\x00\x02\x00\x03", 6)}),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_of(c.bytes, "sku").bands, c.bands);
  }
}

TEST(NameImages, ExactlyOnePictureOrNothingIsRead) {
  TempDir dir;
  const fs::path a = dir / "a.png";
  write_file(a, testing::png_of(testing::solid(2, 2, {1, 2, 3})));
  // The same path twice still counts as two pictures.
  for (const std::vector<fs::path>& paths : {std::vector<fs::path>{}, std::vector<fs::path>{a, a}}) {
    try {
      prepare_name_images(paths, dir.path());
      ADD_FAILURE() << "accepted " << paths.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "定制换名每条任务只能上传对应的一张SKU原图。");
    }
  }
  // The output folder was the source's own folder, so a copy written before the count was checked
  // would show up here.
  EXPECT_FALSE(fs::exists(dir / "sku_original.png"));
}

}  // namespace
}  // namespace kestrune
