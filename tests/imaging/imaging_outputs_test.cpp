// The copies and results of a fixed set of pictures, held against what the
// imaging layer made before its speed work: the same size, quality and bytes
// wherever nothing was meant to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/result_image.h"
#include "imaging/upload_copy.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

VImage with_alpha(const VImage& rgb) {
  VImage alpha = (VImage::xyz(rgb.width(), rgb.height())[0] * (255.0 / rgb.width())).cast(VIPS_FORMAT_UCHAR);
  return rgb.bandjoin(alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

// Grain that no JPEG quality makes small, the same on every run.
VImage seeded_noise(int width, int height) {
  VImage out;
  for (int band = 0; band < 3; ++band) {
    VImage b = VImage::gaussnoise(width, height,
                                  VImage::option()->set("mean", 128.0)->set("sigma", 60.0)->set("seed", 40 + band));
    out = band == 0 ? b : out.bandjoin(b);
  }
  return out.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

VImage grey(const VImage& rgb) { return rgb.colourspace(VIPS_INTERPRETATION_B_W).copy_memory(); }

struct Source {
  const char* name;
  std::function<std::string()> bytes;
};

const std::vector<Source>& sources() {
  using testing::textured;
  static const std::vector<Source> all = {
      {"small png", [] { return testing::png_of(textured(400, 300, 1)); }},
      {"tiny jpeg", [] { return testing::jpeg_of(textured(64, 48, 2), 92); }},
      {"photo jpeg 1600x1200", [] { return testing::jpeg_of(textured(1600, 1200, 3), 92); }},
      {"photo jpeg 3000x2000", [] { return testing::jpeg_of(textured(3000, 2000, 4), 92); }},
      {"rgba png 1200x900", [] { return testing::png_of(with_alpha(textured(1200, 900, 5))); }},
      {"turned jpeg 1500x1000", [] { return testing::jpeg_with_orientation(textured(1500, 1000, 6), 6); }},
      {"grey jpeg 2000x1500", [] { return testing::jpeg_of(grey(textured(2000, 1500, 7)), 90); }},
      {"noise png 700x500", [] { return testing::png_of(seeded_noise(700, 500)); }},
      {"square png 1024", [] { return testing::png_of(textured(1024, 1024, 8)); }},
  };
  return all;
}

// Each source's copy: its size, the winning quality and its length in bytes,
// as the ladder made them before it was reordered for speed.
TEST(ImagingOutputs, UploadCopiesAreTheSameAsBefore) {
  const struct {
    const char* source;
    int width, height, quality;
    std::size_t bytes;
  } expected[] = {
      {"small png", 400, 300, 88, 26705},
      {"tiny jpeg", 64, 48, 88, 1459},
      {"photo jpeg 1600x1200", 1600, 1200, 76, 171868},
      {"photo jpeg 3000x2000", 3000, 2000, 46, 189872},
      {"rgba png 1200x900", 1200, 900, 88, 110928},
      {"turned jpeg 1500x1000", 1000, 1500, 76, 146164},
      {"grey jpeg 2000x1500", 2000, 1500, 70, 190437},
      {"noise png 700x500", 700, 500, 82, 186128},
      {"square png 1024", 1024, 1024, 82, 138091},
  };
  ASSERT_EQ(std::size(expected), sources().size());
  TempDir dir;
  for (std::size_t i = 0; i < sources().size(); ++i) {
    const auto& source = sources()[i];
    const auto& want = expected[i];
    SCOPED_TRACE(source.name);
    ASSERT_STREQ(want.source, source.name);
    const fs::path src = dir / ("source_" + std::to_string(i));
    testing::write_file(src, source.bytes());
    UploadCopyStats stats;
    const int index = static_cast<int>(i) + 1;
    const fs::path copy = compress_image_to_jpg_within(src, dir.path(), index, UPLOAD_IMAGE_MAX_BYTES, &stats);
    ASSERT_EQ(copy, dir.path() / upload_copy_name(index));
    const std::string bytes = testing::read_file(copy);
    const VImage image = testing::load(bytes);
    EXPECT_EQ(image.width(), want.width);
    EXPECT_EQ(image.height(), want.height);
    EXPECT_EQ(stats.quality, want.quality);
    EXPECT_EQ(bytes.size(), want.bytes);
    EXPECT_LE(bytes.size(), UPLOAD_IMAGE_MAX_BYTES);
    EXPECT_TRUE(testing::jpeg_is_baseline(bytes));
    EXPECT_EQ(std::max(image.width(), image.height()), stats.long_edge);
  }
}

// Every WebP used to carry an EXIF chunk of libvips' own making, this long
// with its chunk header; nothing else of it changed.
constexpr std::size_t WEBP_EXIF_CHUNK = 194;

// Results: WebP of pictures that are only shrunk (or kept) come out byte for
// byte as before, without its EXIF chunk, and PNG with its rows filtered; JPEG results are
// now 4:2:0 like a Python program's, and an enlarged axis is resampled with
// Lanczos, so those are held to their size and format.
TEST(ImagingOutputs, ResultsAreTheSameAsBeforeExceptWhereTheyWereMeantToChange) {
  const struct {
    const char* source;
    const char* size;
    const char* format;
    int width, height;
    std::size_t bytes;  // 0: changed on purpose, not compared
  } cases[] = {
      // Shrinks of 8-bit pixels run in libvips' own C loops instead of
      // liborc's compiled code (not safe on several threads at once): their
      // pixels differ by a few levels at most, so the bytes of every such
      // shrink here changed once. They changed once more when 8-bit
      // pictures without alpha began to shrink through the program's own
      // reducer: the same filter, its weights rounded rather than truncated,
      // within a level of libvips' pixels.
      {"photo jpeg 3000x2000", "1024x1536", "webp", 1024, 1536, 281674 - WEBP_EXIF_CHUNK},
      // PNG rows are filtered now (they were all written unfiltered): the same
      // pixels in well under half the bytes; and deflated by runs alone where
      // that is smallest, a little fewer again.
      {"photo jpeg 1600x1200", "512x384", "png", 512, 384, 217120},
      // Rounded after the shrink where it used to be truncated (an opaque
      // 255 came out as 254), so its bytes changed once; and again when pixels
      // whose alpha comes out 0 stopped keeping a colour.
      {"rgba png 1200x900", "512x384", "webp", 512, 384, 29808},
      {"turned jpeg 1500x1000", "512x384", "png", 512, 384, 239407},
      {"grey jpeg 2000x1500", "512x384", "webp", 512, 384, 10478 - WEBP_EXIF_CHUNK},
      {"square png 1024", "auto", "webp", 1024, 1024, 347464 - WEBP_EXIF_CHUNK},
      {"photo jpeg 3000x2000", "1024x1536", "jpg", 1024, 1536, 0},
      {"turned jpeg 1500x1000", "auto", "jpg", 1000, 1500, 0},
      {"small png", "2048x2048", "jpg", 2048, 2048, 0},
      {"square png 1024", "3:4", "webp", 1024, 1536, 0},
      {"rgba png 1200x900", "1024x1536", "webp", 1024, 1536, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.size + " " + c.format);
    const Source* source = nullptr;
    for (const auto& s : sources())
      if (std::string(s.name) == c.source) source = &s;
    ASSERT_NE(source, nullptr);
    const std::string out = resize_generated_image_bytes(source->bytes(), c.size, c.format);
    const VImage image = testing::load(out);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    const std::string format = c.format;
    EXPECT_EQ(imaging::sniff_image_format(out),
              format == "jpg" ? imaging::ImageFormat::jpeg
                              : (format == "png" ? imaging::ImageFormat::png : imaging::ImageFormat::webp));
    if (c.bytes) {
      EXPECT_EQ(out.size(), c.bytes);
    }
    if (format == "jpg") {
      EXPECT_TRUE(testing::jpeg_is_baseline(out));
      EXPECT_EQ(std::string(image.get_string("jpeg-chroma-subsample")).rfind("4:2:0", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kestrune
