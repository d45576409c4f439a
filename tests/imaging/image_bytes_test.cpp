#include "imaging/image_bytes.h"

#include <gtest/gtest.h>
#include <vips/vector.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/result_image.h"
#include "imaging/upload_copy.h"
#include "support/test_support.h"

namespace kestrune::imaging {
namespace {

using vips::VImage;

TEST(SniffImageFormat, LeadingBytes) {
  using testing::solid;
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  const Case cases[] = {
      {"jpeg", testing::jpeg_of(solid(4, 4, {1, 2, 3})), ImageFormat::jpeg},
      {"png", testing::png_of(solid(4, 4, {1, 2, 3})), ImageFormat::png},
      {"gif", testing::animated_gif({solid(4, 4, {1, 2, 3})}), ImageFormat::gif},
      {"webp", testing::webp_of(solid(4, 4, {1, 2, 3})), ImageFormat::webp},
      {"tiff", testing::tiff_of(solid(4, 4, {1, 2, 3})), ImageFormat::tiff},
      {"bmp", testing::bmp_of(solid(4, 4, {1, 2, 3})), ImageFormat::bmp},
      {"avif", encode_avif(solid(4, 4, {1, 2, 3}), 80), ImageFormat::avif},
      {"text", "hello", ImageFormat::unknown},
      {"BM without an info header", "BMxxxxxxxxxxxxxxxxxxxxxxxx", ImageFormat::unknown},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ImageFormat::unknown},
      {"empty", "", ImageFormat::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_image_format(c.bytes), c.format);
  }
}

TEST(DecodeImageBytes, AvifRoundTripKeepsAlpha) {
  const std::string avif = encode_avif(testing::solid(40, 30, {200, 40, 40, 100}), 95);
  const DecodedPicture picture = decode_image_bytes(avif);
  EXPECT_EQ(picture.format, ImageFormat::avif);
  EXPECT_EQ(picture.image.width(), 40);
  EXPECT_EQ(picture.image.height(), 30);
  ASSERT_EQ(picture.image.bands(), 4);
  const std::vector<int> px = testing::pixel(picture.image, 10, 10);
  EXPECT_NEAR(px[0], 200, 6);
  EXPECT_NEAR(px[3], 100, 3);
  EXPECT_TRUE(encoded_picture_matches(avif, ImageFormat::avif, 40, 30));
  EXPECT_FALSE(encoded_picture_matches(avif, ImageFormat::avif, 41, 30));
}

// Alpha that is not transparency is dropped at decoding, real alpha kept.
TEST(DecodeImageBytes, OnlyRealTransparencyKeepsAnAlphaBand) {
  using testing::solid;
  std::string key_rows;
  for (int i = 0; i < 4; ++i) key_rows += std::string("\x00\xFF\x00", 3);
  struct Case {
    const char* name;
    std::string bytes;
    int bands;
  };
  const Case cases[] = {
      {"rgb png with a colour key",
       testing::raw_png({.width = 2, .height = 2, .colour_type = 2, .rows = key_rows,
                         .transparency = std::string("\x00\x00\x00\xFF\x00\x00", 6)}),
       3},
      {"grey png with a colour key",
       testing::raw_png({.width = 2, .height = 2, .colour_type = 0, .rows = std::string("\x10\x20\x30\x40", 4),
                         .transparency = std::string("\x00\x10", 2)}),
       1},
      {"opaque gif", testing::animated_gif({solid(4, 4, {1, 2, 3})}), 3},
      {"gif with a transparent colour", testing::animated_gif({solid(4, 4, {1, 2, 3, 0})}), 4},
      {"grey with alpha", testing::png_of(solid(4, 4, {1, 200})), 2},
      {"rgba", testing::png_of(solid(4, 4, {1, 2, 3, 255})), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_image_bytes(c.bytes).image.bands(), c.bands);
  }
}

TEST(DecodeImageBytes, UndecodableAndOversizedPictures) {
  const std::string jpeg = testing::jpeg_of(testing::photo(64, 64));
  for (const std::string& bytes : {std::string("nope"), jpeg.substr(0, jpeg.size() / 2), jpeg.substr(0, 100)}) {
    try {
      decode_image_bytes(bytes);
      ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
    } catch (const ImageUnidentified& e) {
      EXPECT_TRUE(e.is(Kind::image_unidentified));
    }
  }
  // A header that claims 20000 x 20000 pixels is refused before any pixel is
  // allocated, even for the user's own files.
  EXPECT_THROW(decode_image_bytes(testing::png_claiming(20000, 20000)), ImageTooLarge);
}

// Every pixel layout a result or a reference may have ends as 8-bit sRGB.
TEST(PixelModes, ConversionsToEightBitRgb) {
  using testing::solid;
  struct Case {
    const char* name;
    std::function<VImage()> make;
    int srgb_bands;
    std::vector<int> flattened;  // the pixel at (0, 0) blended over white
  };
  const std::vector<Case> cases = {
      {"grey", [] { return solid(2, 2, {80}); }, 3, {80, 80, 80}},
      {"grey with alpha", [] { return solid(2, 2, {0, 0}); }, 4, {255, 255, 255}},
      {"rgba half", [] { return solid(2, 2, {0, 0, 0, 128}); }, 4, {127, 127, 127}},
      {"cmyk white", [] { return decode_image_bytes(testing::cmyk_jpeg(solid(8, 8, {0, 0, 0, 0}))).image; }, 3,
       {255, 255, 255}},
      {"16-bit grey",
       [] {
         return decode_image_bytes(testing::raw_png({.width = 1, .height = 1, .bit_depth = 16, .colour_type = 0,
                                                     .rows = std::string("\x80\x00", 2)}))
             .image;
       },
       3, {128, 128, 128}},
      {"16-bit rgba",
       [] {
         return decode_image_bytes(testing::raw_png({.width = 1, .height = 1, .bit_depth = 16, .colour_type = 6,
                                                     .rows = std::string("\xFF\xFF\x00\x00\x00\x00\xFF\xFF", 8)}))
             .image;
       },
       4, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage image = c.make();
    const VImage srgb = to_srgb8(image);
    EXPECT_EQ(srgb.bands(), c.srgb_bands);
    EXPECT_EQ(srgb.format(), VIPS_FORMAT_UCHAR);
    const VImage flat = flatten_on_white(image);
    ASSERT_EQ(flat.bands(), 3);
    const std::vector<int> px = testing::pixel(flat, 0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.flattened[k], 2) << k;
    EXPECT_EQ(to_rgba8(image).bands(), 4);
  }
}

TEST(ResizeExact, AnySizeExactlyIncludingStretchAndOnePixel) {
  const VImage photo = testing::photo(301, 199);
  const VImage with_alpha = testing::solid(50, 50, {10, 20, 30, 0});
  const VImage opaque = testing::solid(50, 50, {10, 20, 30, 255});
  const struct {
    int w, h;
  } sizes[] = {{301, 199}, {150, 100}, {1, 1}, {512, 1}, {600, 399}, {1000, 77}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const VImage out = resize_exact(photo, s.w, s.h);
    EXPECT_EQ(out.width(), s.w);
    EXPECT_EQ(out.height(), s.h);
    EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    const VImage clear = resize_exact(with_alpha, s.w, s.h);
    EXPECT_EQ(clear.bands(), 4);
    EXPECT_EQ(clear[3].max(), 0.0) << "transparent stays transparent";
    const VImage solid = resize_exact(opaque, s.w, s.h);
    EXPECT_EQ(solid[3].min(), 255.0) << "opaque stays opaque";
    EXPECT_EQ(solid[0].min(), 10.0) << "flat colour stays flat";
    EXPECT_EQ(solid[0].max(), 10.0);
  }
}

// A pixel whose alpha rounds to nothing keeps no colour: its colour, divided
// by almost nothing, is noise nobody sees that a PNG pays bytes for.
TEST(ResizeExact, PixelsThatComeOutTransparentKeepNoColour) {
  std::string alpha(60 * 40, '\0');
  for (std::size_t i = 0; i < alpha.size(); i += 7) alpha[i] = 1;
  const VImage mask =
      VImage::new_from_memory(alpha.data(), alpha.size(), 60, 40, 1, VIPS_FORMAT_UCHAR).copy_memory();
  const VImage source = testing::noise(60, 40, 3).bandjoin(mask).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  for (const auto& [width, height] : {std::pair{20, 13}, std::pair{30, 20}, std::pair{7, 5}, std::pair{90, 20}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const VImage out = resize_exact(source, width, height).copy_memory();
    const VImage clear = out[3] == 0;
    ASSERT_GT(clear.avg(), 0.0) << "some pixels come out transparent";
    EXPECT_EQ(clear.ifthenelse(out.extract_band(0, VImage::option()->set("n", 3)), std::vector<double>{0.0}).max(),
              0.0);
  }
}

// The system's liborc keeps the bookkeeping of its compiled code outside its
// lock, and libvips compiled and freed a program for every shrink of 8-bit
// pixels: shrinks on several task threads at once corrupted the process's
// heap. A shrink compiles nothing (liborc maps compiled code from an
// "orcexec.*" file). In a fresh process of its own, so that what other tests
// ran before does not count.
int orc_code_mappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("orcexec") != std::string::npos ? 1 : 0;
  return count;
}

TEST(ImageLibraryDeathTest, ShrinksCompileNoCodeAtRunTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ensure_image_library();
        if (vips_vector_isenabled()) std::_Exit(2);
        const VImage shrunk = resize_exact(testing::photo(301, 199), 90, 60).copy_memory();
        if (shrunk.width() != 90 || shrunk.format() != VIPS_FORMAT_UCHAR) std::_Exit(3);
        std::_Exit(orc_code_mappings() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// An axis that grows is resampled with Lanczos-3 as a Python program with
// Pillow does it: these are Pillow's own values for the same 8-bit pictures,
// ringing at the edges included.
TEST(ResizeExact, GrowingAxesAreResampledWithLanczos) {
  auto grey = [](int width, int height, const std::string& samples) {
    return VImage::new_from_memory(const_cast<char*>(samples.data()), samples.size(), width, height, 1,
                                   VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
        .copy_memory();
  };
  auto samples = [](const VImage& image) {
    std::vector<int> out;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) out.push_back(testing::pixel(image, x, y)[0]);
    return out;
  };
  const std::string row("\x0A\xC8\x1E\x5A\xFA", 5);  // 10, 200, 30, 90, 250
  const std::vector<int> thirteen = {0, 23, 105, 186, 189, 108, 30, 7, 46, 122, 194, 243, 255};
  EXPECT_EQ(samples(resize_exact(grey(5, 1, row), 13, 1)), thirteen);
  EXPECT_EQ(samples(resize_exact(grey(1, 5, row), 1, 13)), thirteen);
  EXPECT_EQ(samples(resize_exact(grey(4, 1, std::string("\x00\x00\xFF\xFF", 4)), 8, 1)),
            (std::vector<int>{10, 0, 0, 54, 201, 255, 255, 245}));
  // Both axes: across first, then down, rounded to 8 bits in between.
  EXPECT_EQ(samples(resize_exact(grey(3, 2, std::string("\x00\x80\xFF\xFF\x80\x00", 6)), 7, 5)),
            (std::vector<int>{0,   0,   17,  128, 238, 255, 255, 22,  29,  63,  128, 192, 226, 233, 128, 128, 128, 128,
                              128, 128, 128, 233, 226, 192, 128, 63,  29,  22,  255, 255, 238, 128, 17,  0,   0}));
  // One axis shrinks while the other grows; flat colour stays flat, and
  // transparent pixels lend no colour to their neighbours.
  const VImage flat = resize_exact(testing::solid(40, 10, {30, 60, 90}), 13, 37);
  EXPECT_EQ(flat.width(), 13);
  EXPECT_EQ(flat.height(), 37);
  EXPECT_EQ(flat.format(), VIPS_FORMAT_UCHAR);
  for (int band = 0; band < 3; ++band) {
    EXPECT_EQ(flat[band].min(), 30.0 * (band + 1));
    EXPECT_EQ(flat[band].max(), 30.0 * (band + 1));
  }
  VImage half = testing::solid(8, 8, {255, 0, 0, 255}).copy_memory();
  half.draw_rect({0, 255, 0, 0}, 4, 0, 4, 8, VImage::option()->set("fill", true));
  const VImage grown = resize_exact(half, 8, 24);
  EXPECT_EQ(grown.bands(), 4);
  EXPECT_EQ(grown.format(), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(testing::pixel(grown, 3, 12), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(grown[1].extract_area(0, 0, 4, 24).max(), 0.0) << "green of clear pixels bled into the red half";
}

// No EXIF, GPS, XMP or IPTC of a photo reaches any picture the program
// encodes: results in every format, AVIF, and the upload copy.
TEST(Encoders, NoMetadataOfTheSourceReachesTheOutput) {
  const std::string tagged = testing::jpeg_with_metadata(testing::textured(96, 64, 21));
  const std::vector<std::string> present = testing::metadata_fields(testing::load(tagged));
  for (const char* field : {"exif-data", "exif-ifd0-Make", "exif-ifd0-Software", "exif-ifd3-GPSLatitude", "xmp-data",
                            "iptc-data"})
    EXPECT_NE(std::find(present.begin(), present.end(), field), present.end()) << "fixture lacks " << field;

  testing::TempDir dir;
  testing::write_file(dir / "tagged.jpg", tagged);
  const std::filesystem::path copy = compress_image_to_jpg_under_200k(dir / "tagged.jpg", dir.path());
  ASSERT_NE(copy, dir / "tagged.jpg");
  const struct {
    const char* name;
    std::string bytes;
  } outputs[] = {
      {"jpeg result", resize_generated_image_bytes(tagged, "auto", "jpg")},
      {"png result", resize_generated_image_bytes(tagged, "auto", "png")},
      {"webp result", resize_generated_image_bytes(tagged, "auto", "webp")},
      {"resized webp result", resize_generated_image_bytes(tagged, "48x32", "webp")},
      {"avif", encode_avif(decode_image_bytes(tagged).image, 80)},
      {"upload copy", testing::read_file(copy)},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    const VImage image = testing::load(o.bytes);
    EXPECT_GE(image.width(), 48);
    EXPECT_EQ(testing::metadata_fields(image), std::vector<std::string>{});
  }
}

TEST(LoadFlattenedRgb, FilesOfEveryAcceptedKind) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a.png", testing::png_of(testing::solid(8, 6, {0, 0, 0, 0}))},
      {"b.avif", encode_avif(testing::solid(8, 6, {0, 0, 0, 0}), 90)},
      {"c.bmp", testing::bmp_of(testing::solid(8, 6, {255, 255, 255}))},
      {"d.tif", testing::tiff_of(testing::solid(8, 6, {255, 255, 255}))},
      // The name does not matter: the bytes say what the file is.
      {"e.jpg", testing::webp_of(testing::solid(8, 6, {255, 255, 255}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.bytes);
    const VImage flat = load_flattened_rgb(dir / c.name).image;
    EXPECT_EQ(flat.width(), 8);
    EXPECT_EQ(flat.height(), 6);
    EXPECT_EQ(flat.bands(), 3);
    EXPECT_GE(testing::pixel(flat, 3, 3)[1], 250);
  }
  EXPECT_THROW(load_flattened_rgb(dir / "missing.png"), Error);
}

}  // namespace
}  // namespace kestrune::imaging

namespace kestrune::imaging {
namespace {

// Leases a share on a thread of its own that stays alive until the holder is
// dropped, so no other thread can be mistaken for it.
class Holder {
 public:
  Holder(PixelBudget& budget, long long pixels, bool wait) {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, &budget, pixels, wait, ready = std::move(ready)]() mutable {
      if (wait)
        lease_ = budget.acquire(pixels);
      else
        lease_ = budget.try_acquire(pixels);
      holds_ = lease_.has_value();
      ready.set_value();
      release_.get_future().wait();
      lease_.reset();
    });
    if (!wait) ready_future.wait();
    ready_ = std::move(ready_future);
  }
  ~Holder() {
    release_.set_value();
    thread_.join();
  }
  bool holds() {
    ready_.wait();
    return holds_;
  }

 private:
  std::optional<PixelLease> lease_;
  bool holds_ = false;
  std::promise<void> release_;
  std::future<void> ready_;
  std::thread thread_;
};

TEST(PixelBudget, LeasesWaitForRoomAndGiveItBack) {
  PixelBudget budget(100);
  auto first = std::make_unique<Holder>(budget, 60, false);
  ASSERT_TRUE(first->holds());
  EXPECT_EQ(budget.in_use(), 60);
  EXPECT_FALSE(Holder(budget, 60, false).holds()) << "no room while the first lease holds 60 of 100";
  auto second = std::make_unique<Holder>(budget, 40, false);
  EXPECT_TRUE(second->holds());

  // A thread that holds a lease is not made to wait for another.
  std::optional<PixelLease> mine;
  second.reset();
  mine = budget.try_acquire(40);
  ASSERT_TRUE(mine);
  std::optional<PixelLease> nested = budget.try_acquire(50);
  EXPECT_TRUE(nested) << "the same thread already holds a lease";
  nested.reset();
  mine.reset();
  first.reset();
  EXPECT_EQ(budget.in_use(), 0);

  // A picture larger than the whole budget takes all of it, alone.
  auto huge = std::make_unique<Holder>(budget, 1000, false);
  ASSERT_TRUE(huge->holds());
  EXPECT_EQ(budget.in_use(), 100);
  EXPECT_FALSE(Holder(budget, 1, false).holds());

  // A waiting lease goes ahead once the holder gives its share back.
  Holder waiter(budget, 70, true);
  huge.reset();
  EXPECT_TRUE(waiter.holds());
  EXPECT_EQ(budget.in_use(), 70);
}

TEST(PixelBudget, DecodingHoldsTheProcessBudgetOnlyWhileThePictureLives) {
  const long long before = image_pixel_budget().in_use();
  {
    const DecodedPicture picture = decode_image_bytes(testing::png_of(testing::solid(30, 20, {1, 2, 3})));
    EXPECT_EQ(image_pixel_budget().in_use(), before + 600);
  }
  EXPECT_EQ(image_pixel_budget().in_use(), before);
  // Opened for streaming, a picture holds only rows at a time and leases
  // nothing, unless it has to be whole: a quarter turn, a GIF with alpha.
  const struct {
    const char* name;
    std::string bytes;
    long long leased;
  } opened[] = {
      {"png", testing::png_of(testing::solid(30, 20, {1, 2, 3})), 0},
      {"jpeg upright", testing::jpeg_with_orientation(testing::solid(30, 20, {1, 2, 3}), 1), 0},
      {"jpeg turned", testing::jpeg_with_orientation(testing::solid(30, 20, {1, 2, 3}), 6), 600},
      {"gif with a transparent colour", testing::animated_gif({testing::solid(30, 20, {1, 2, 3, 0})}), 600},
  };
  for (const auto& o : opened) {
    SCOPED_TRACE(o.name);
    const DecodedPicture picture = open_image_bytes(o.bytes);
    EXPECT_EQ(image_pixel_budget().in_use(), before + o.leased);
    EXPECT_EQ(picture.image.width() * picture.image.height(), 600);
  }
  EXPECT_EQ(image_pixel_budget().in_use(), before);
}

}  // namespace
}  // namespace kestrune::imaging
