// Circle-to-edges alignment on synthetic pictures, checked pixel by pixel with
// tolerances, and its PNG publication.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "imaging/image_bytes.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"
#include "tools/fileops/folder_names.h"
#include "tools/fileops/circle_edges.h"
#include "core/file_error.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {
namespace {

using testing::pixel;
using testing::TempDir;
using vips::VImage;

namespace fs = std::filesystem;
using Rgba = std::array<unsigned char, 4>;

VImage picture(int width, int height, const std::function<Rgba(int, int)>& at) {
  imaging::ensure_image_library();
  std::vector<unsigned char> data(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgba p = at(x, y);
      std::copy(p.begin(), p.end(), data.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
    }
  // The picture keeps pointing at `data`; a copy in memory owns its pixels.
  VImage image = VImage::new_from_memory(data.data(), data.size(), width, height, 4, VIPS_FORMAT_UCHAR);
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

// An opaque disc of radius r centred on (cx, cy), nothing around it.
VImage disc(int width, int height, double cx, double cy, double r) {
  return picture(width, height, [&](int x, int y) {
    const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
    return dx * dx + dy * dy <= r * r ? Rgba{30, 60, 200, 255} : Rgba{0, 0, 0, 0};
  });
}

int alpha_at(const VImage& image, int x, int y) { return pixel(image, x, y)[3]; }

// Pixels of a row with alpha 200 or more.
int opaque_run(const VImage& image, int y) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x) n += alpha_at(image, x, y) >= 200;
  return n;
}

TEST(CircleToEdges, RectangleFillsTheWholePicture) {
  const VImage in = picture(1000, 800, [](int x, int y) {
    return x >= 200 && x < 800 && y >= 100 && y < 700 ? Rgba{220, 20, 20, 255} : Rgba{0, 0, 0, 0};
  });
  const VImage out = circle_to_edges(in);
  ASSERT_EQ(out.width(), 1000);
  ASSERT_EQ(out.height(), 800);
  ASSERT_EQ(out.bands(), 4);
  EXPECT_EQ(out[3].min(), 255.0);
  EXPECT_NEAR(out[0].min(), 220.0, 1.0);
  EXPECT_NEAR(out[1].max(), 20.0, 1.0);
}

TEST(CircleToEdges, BoxEdgesLandOnThePictureEdgesAtOddAndEvenSizes) {
  // Opaque rectangles of the full height with a red ramp from their first
  // column (0) to their last (255). A crop one column off would show as
  // transparency at an edge; the ramp's ends show which columns reached them.
  struct Case {
    int width, left, right;
  };
  for (const Case c : {Case{1000, 100, 901}, Case{1000, 100, 903}, Case{999, 100, 901}, Case{999, 99, 900},
                       Case{1001, 3, 1000}, Case{200, 0, 151}}) {
    SCOPED_TRACE(fmt::format("{} [{}, {})", c.width, c.left, c.right));
    const VImage in = picture(c.width, 24, [&](int x, int) {
      if (x < c.left || x >= c.right) return Rgba{0, 0, 0, 0};
      const int red = (x - c.left) * 255 / (c.right - c.left - 1);
      return Rgba{static_cast<unsigned char>(red), 0, 0, 255};
    });
    const VImage out = circle_to_edges(in);
    ASSERT_EQ(out.width(), c.width);
    EXPECT_EQ(out[3].min(), 255.0);
    EXPECT_LE(pixel(out, 0, 12)[0], 3);
    EXPECT_GE(pixel(out, c.width - 1, 12)[0], 252);
    // The middle of the result is the middle of the ramp.
    EXPECT_NEAR(pixel(out, c.width / 2, 12)[0], 127.5, 3.0);
  }
}

TEST(CircleToEdges, CentredDiscTouchesAllFourEdges) {
  const VImage out = circle_to_edges(disc(301, 301, 150.5, 150.5, 100));
  ASSERT_EQ(out.width(), 301);
  for (const auto& [x, y] : {std::pair{0, 150}, std::pair{300, 150}, std::pair{150, 0}, std::pair{150, 300}})
    EXPECT_GE(alpha_at(out, x, y), 200) << x << "," << y;
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{300, 0}, std::pair{0, 300}, std::pair{300, 300}})
    EXPECT_LE(alpha_at(out, x, y), 5) << x << "," << y;
  // A round cap: the top row is opaque only near its middle.
  EXPECT_LT(opaque_run(out, 0), 60);
}

TEST(CircleToEdges, OffCentreDiscIsMeasuredAlongTheMiddleColumnsChord) {
  // Disc of radius 200 centred 100 pixels right of the middle: the middle
  // column crosses it on a chord of half-length sqrt(200² - 100²) ≈ 173, so
  // the caps above and below fall outside and the top row shows the disc's
  // width 173 pixels above its centre (about 202 pixels), stretched by 1.5.
  const VImage out = circle_to_edges(disc(600, 600, 400, 300, 200));
  ASSERT_EQ(out.width(), 600);
  ASSERT_EQ(out.height(), 600);
  EXPECT_NEAR(opaque_run(out, 0), 303, 20);
  EXPECT_NEAR(opaque_run(out, 599), 303, 20);
  EXPECT_NEAR(opaque_run(out, 300), 600, 2);  // the horizontal diameter spans the width
}

TEST(CircleToEdges, AlphaTwoHundredPassesAndOneNinetyNineFallsBackToEveryVisiblePixel) {
  // A square of alpha `a` in a soft halo of alpha 50.
  auto halo = [](int a) {
    return picture(300, 300, [a](int x, int y) {
      if (x >= 60 && x < 240 && y >= 60 && y < 240) return Rgba{255, 255, 255, static_cast<unsigned char>(a)};
      if (x >= 30 && x < 270 && y >= 30 && y < 270) return Rgba{255, 255, 255, 50};
      return Rgba{0, 0, 0, 0};
    });
  };
  const VImage passes = circle_to_edges(halo(200));
  EXPECT_NEAR(alpha_at(passes, 0, 0), 200, 2);  // the square alone fills the picture
  const VImage falls_back = circle_to_edges(halo(199));
  EXPECT_NEAR(alpha_at(falls_back, 0, 0), 50, 2);  // the halo reaches the corners
  EXPECT_NEAR(alpha_at(falls_back, 150, 150), 199, 2);
}

TEST(CircleToEdges, FullyTransparentPictureIsRefused) {
  try {
    circle_to_edges(picture(50, 40, [](int, int) { return Rgba{9, 9, 9, 0}; }));
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "没有识别到可调整的圆形主体");
  }
}

TEST(CircleToEdges, OpaquePhotoComesBackUprightAndUnchanged) {
  // Stored 60 x 40, left half red and right half blue, orientation 6 (a
  // quarter turn clockwise): upright it is 40 x 60 with red on top.
  TempDir dir;
  const VImage stored = picture(60, 40, [](int x, int) { return x < 30 ? Rgba{230, 0, 0, 255} : Rgba{0, 0, 230, 255}; });
  testing::write_file(dir / "turned.jpg", testing::jpeg_with_orientation(stored.extract_band(0, VImage::option()->set("n", 3)), 6));
  const imaging::DecodedPicture opened = open_circle_source(dir / "turned.jpg");
  const VImage out = circle_to_edges(opened.image);
  ASSERT_EQ(out.width(), 40);
  ASSERT_EQ(out.height(), 60);
  ASSERT_EQ(out.bands(), 4);
  EXPECT_EQ(out[3].min(), 255.0);
  EXPECT_GT(pixel(out, 20, 5)[0], 180);
  EXPECT_GT(pixel(out, 20, 55)[2], 180);
  // Unchanged: the same pixels as the upright picture itself.
  const VImage upright = imaging::to_rgba8(opened.image.autorot());
  EXPECT_EQ((out - upright).abs().max(), 0.0);
}

TEST(CircleToEdges, PaletteEntryAndColourKeyTransparencyCount) {
  // 80 x 60 with a green rectangle over columns 20..59 and rows 10..49; the
  // rest is index 0 (palette) or black (colour key), marked transparent.
  TempDir dir;
  std::string indices, rgb;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) {
      const bool inside = x >= 20 && x < 60 && y >= 10 && y < 50;
      indices += static_cast<char>(inside ? 1 : 0);
      rgb += inside ? std::string("\x00\xc8\x00", 3) : std::string(3, '\0');
    }
  testing::RawPng palette{80, 60, 8, 3, indices, std::string("\x00\x00\x00\x00\xc8\x00", 6), std::string(1, '\0')};
  testing::RawPng key{80, 60, 8, 2, rgb, "", std::string(6, '\0')};
  for (const auto& [name, png] : {std::pair{"palette.png", palette}, std::pair{"key.png", key}}) {
    SCOPED_TRACE(name);
    testing::write_file(dir / name, testing::raw_png(png));
    const VImage out = circle_to_edges(open_circle_source(dir / name).image);
    ASSERT_EQ(out.width(), 80);
    EXPECT_EQ(out[3].min(), 255.0);
    EXPECT_NEAR(pixel(out, 0, 0)[1], 200, 1);
    EXPECT_NEAR(pixel(out, 79, 59)[1], 200, 1);
  }
}

TEST(SaveCircle, WritesAPngWithoutMetadataAndNeverReplaces) {
  TempDir dir;
  VImage image = disc(40, 40, 20, 20, 15);
  image.set("png-comment-0-Software", "someone's editor");  // a text chunk that must not reach the file
  save_circle(image, dir / "a.png");
  const std::string bytes = testing::read_file(dir / "a.png");
  const VImage back = testing::load(bytes);
  EXPECT_EQ(back.width(), 40);
  EXPECT_EQ(back.bands(), 4);
  EXPECT_EQ(testing::metadata_fields(back), std::vector<std::string>{});
  for (const char* chunk : {"eXIf", "tEXt", "zTXt", "iTXt", "iCCP"}) EXPECT_EQ(bytes.find(chunk), std::string::npos) << chunk;

  // A file that appeared at the chosen name stays; the call fails.
  testing::write_file(dir / "b.png", "someone's file");
  EXPECT_THROW(save_verified_circle(image, dir / "b.png"), FileExistsError);
  EXPECT_EQ(testing::read_file(dir / "b.png"), "someone's file");

  // A picture whose data breaks off fails while it is encoded and leaves nothing behind.
  const std::string whole = testing::jpeg_of(testing::photo(64, 64));
  const std::string cut = whole.substr(0, whole.size() / 2);  // outlives the picture that reads it
  const imaging::DecodedPicture broken = imaging::open_image_bytes(cut);
  EXPECT_ANY_THROW(save_circle(broken.image, dir / "c.png"));
  // A missing folder fails before anything is written.
  EXPECT_THROW(save_circle(image, dir / "missing" / "d.png"), FileError);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.png", "b.png"}));
}

}  // namespace
}  // namespace kestrune::tools
