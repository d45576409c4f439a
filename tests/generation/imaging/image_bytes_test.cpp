/*
 * Checks the picture code from recognising bytes by their first few, through decoding to a pixel
 * image, to 8-bit conversion, exact resizing and loading reference files as RGB on white. Most
 * tests run a table of named cases built in memory by the fixtures, so a failure names its case
 * through the trace. The last tests cover the pixel budget that decoding draws on: leases counted
 * in pixels, taken by several threads at once and given back when the lease or the decoded picture
 * goes away.
 */
#include "generation/imaging/image_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "generation/imaging/result_image.h"
#include "images/image_fixtures.h"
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
  // The real pictures come from encoders, the rest are literals. The letters BM alone must not
  // pass for a bitmap, and SVG text and empty input are unknown rather than an error.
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
  // Fatal on a mismatch, because px[3] below exists only when there are four bands.
  ASSERT_EQ(picture.image.bands(), 4);
  const std::vector<int> px = testing::pixel(picture.image, 10, 10);
  // AVIF is lossy here, so colour and alpha are compared within a tolerance.
  EXPECT_NEAR(px[0], 200, 6);
  EXPECT_NEAR(px[3], 100, 3);
  EXPECT_TRUE(encoded_picture_matches(avif, ImageFormat::avif, 40, 30));
  EXPECT_FALSE(encoded_picture_matches(avif, ImageFormat::avif, 41, 30));
}

// Alpha that is not transparency is dropped at decoding, real alpha kept.
TEST(DecodeImageBytes, OnlyRealTransparencyKeepsAnAlphaBand) {
  using testing::solid;
  // Four pure green RGB pixels, 12 bytes for a 2 x 2 picture. The explicit length 3 is needed
  // because the literal starts with a zero byte, which would otherwise end the string at once.
  std::string key_rows;
  for (int i = 0; i < 4; ++i) key_rows += std::string("\x00\xFF\x00", 3);
  struct Case {
    const char* name;
    std::string bytes;
    int bands;
  };
  // A PNG colour key stores each sample in two bytes, so the first key reads 0, 255, 0 and matches
  // every pixel of key_rows; the result still has three bands. The last case goes the other way:
  // an alpha band that is 255 throughout stays, since the PNG itself has an alpha channel.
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
  // Bytes of no known format, and a JPEG cut in half or to 100 bytes: a picture that starts well
  // but is incomplete must throw too, not come back partly filled.
  for (const std::string& bytes : {std::string("nope"), jpeg.substr(0, jpeg.size() / 2), jpeg.substr(0, 100)}) {
    try {
      decode_image_bytes(bytes);
      ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
    } catch (const ImageUnidentified& e) {
      EXPECT_TRUE(e.is(Kind::image_unidentified));
    }
  }
  // A header that claims 20000 x 20000 pixels is refused before any pixel is
  // allocated; as a result it is kept as it came rather than called no image.
  const std::string claimed = testing::png_claiming(20000, 20000);
  EXPECT_THROW(decode_image_bytes(claimed), ImageTooLarge);
  // The bytes come back unchanged although another size and format were asked for.
  EXPECT_TRUE(resize_generated_image_bytes(claimed, "1024x1024", "jpg") == claimed);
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
  // The expected colours follow from blending over white: black at alpha 128 leaves 255 * (255 -
  // 128) / 255 = 127, and anything at alpha 0 gives 255. The 16-bit samples are big-endian, so
  // 0x8000 becomes 128, half of the range.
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
    // The loop below reads three entries of px, so a wrong band count has to stop the test here.
    ASSERT_EQ(flat.bands(), 3);
    const std::vector<int> px = testing::pixel(flat, 0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.flattened[k], 2) << k;
    EXPECT_EQ(to_rgba8(image).bands(), 4);
  }
}

TEST(ResizeExact, AnySizeExactlyIncludingStretchAndOnePixel) {
  const VImage photo = testing::photo(301, 199);
  const VImage with_alpha = testing::solid(50, 50, {10, 20, 30, 0});
  // The unchanged size, shrinking, a single pixel, enlarging, and sizes such as 512 x 1 that grow
  // one side while shrinking the other.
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
  // With wait false the constructor returns once the attempt is decided. With wait true it returns
  // at once, so the caller can go on to free the room that the new thread is waiting for.
  Holder(PixelBudget& budget, long long pixels, bool wait) {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, &budget, pixels, wait, ready = std::move(ready)]() mutable {
      if (wait)
        lease_ = budget.acquire(pixels);
      else
        lease_ = budget.try_acquire(pixels);
      // Written before the promise is set and read only after the future is ready, so holds_ needs
      // no lock.
      holds_ = lease_.has_value();
      ready.set_value();
      release_.get_future().wait();
      // The lease is given back on the thread that took it, before that thread ends.
      lease_.reset();
    });
    if (!wait) ready_future.wait();
    ready_ = std::move(ready_future);
  }
  // Joining means the share is back in the budget when the destructor returns, so a test may read
  // in_use() straight after. A waiting holder must be able to get its lease by then, or the join
  // never ends.
  ~Holder() {
    release_.set_value();
    thread_.join();
  }
  // Blocks until the attempt is decided; for a waiting holder that is when acquire returns.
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
  // The temporary holder ends with this statement, so its failed attempt leaves nothing behind.
  // The next one asks for 40 and fits exactly: 60 + 40 = 100.
  EXPECT_FALSE(Holder(budget, 60, false).holds()) << "no room while the first lease holds 60 of 100";
  auto second = std::make_unique<Holder>(budget, 40, false);
  EXPECT_TRUE(second->holds());

  // A thread that holds a lease is not made to wait for another.
  std::optional<PixelLease> mine;
  // Frees 40 for this thread's own lease, which fills the budget again. The nested request for 50
  // therefore has no room and can succeed only through the rule for threads that already hold a
  // lease.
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
  // Even one pixel is refused, so the oversized lease really has the budget to itself.
  EXPECT_FALSE(Holder(budget, 1, false).holds());

  // A waiting lease goes ahead once the holder gives its share back.
  Holder waiter(budget, 70, true);
  // The result is the same whether the waiter already blocks in acquire or gets there after this
  // line.
  huge.reset();
  EXPECT_TRUE(waiter.holds());
  EXPECT_EQ(budget.in_use(), 70);
}

TEST(PixelBudget, DecodingHoldsTheProcessBudgetOnlyWhileThePictureLives) {
  // The budget is shared by the whole process, so the test compares with the value before it: 30 x
  // 20 adds 600 pixels, and the inner block ends the picture's life.
  const long long before = image_pixel_budget().in_use();
  {
    const DecodedPicture picture = decode_image_bytes(testing::png_of(testing::solid(30, 20, {1, 2, 3})));
    EXPECT_EQ(image_pixel_budget().in_use(), before + 600);
  }
  EXPECT_EQ(image_pixel_budget().in_use(), before);
}

}  // namespace
}  // namespace kestrune::imaging
