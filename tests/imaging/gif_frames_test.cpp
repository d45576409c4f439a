// Every frame of a GIF is held against the bounds before a pixel is decoded:
// a frame far beyond its screen (which the decoder would grow the canvas to),
// frames that add up past the animation bound, a frame placed off its screen.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/gif_frames.h"
#include "imaging/image_bytes.h"
#include "imaging/result_image.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

// How the bytes are taken under the limits given, as the start of a file
// large enough to hold what they declare: the frames are what is judged here.
std::string verdict_of(const std::string& bytes, const imaging::DecodeLimits& limits) {
  try {
    imaging::check_declared_size(bytes, limits, std::uint64_t{1} << 30);
    return "accepted";
  } catch (const imaging::ImageFrameOutsideCanvas&) {
    return "outside canvas";
  } catch (const imaging::ImageTooLarge&) {
    return "too large";
  }
}

TEST(GifFrames, EveryFrameIsHeldAgainstTheBounds) {
  for (const testing::CraftedGif& gif : testing::crafted_gifs()) {
    SCOPED_TRACE(gif.name);
    EXPECT_EQ(verdict_of(gif.bytes, imaging::PROVIDER_RESULT_LIMITS), gif.as_result);
    EXPECT_EQ(verdict_of(gif.bytes, imaging::USER_IMAGE_LIMITS), gif.as_user_photo);
  }
}

// A refused result is refused on every path that would decode it, before any
// pixel is leased, as a result that is no picture: its journal is kept.
TEST(GifFrames, RefusedResultsNeverReachTheDecoder) {
  for (const testing::CraftedGif& gif : testing::crafted_gifs()) {
    if (gif.as_result == "accepted") continue;
    SCOPED_TRACE(gif.name);
    const long long leased = imaging::image_pixel_budget().in_use();
    EXPECT_ANY_THROW(imaging::open_image_bytes(gif.bytes, imaging::PROVIDER_RESULT_LIMITS));
    EXPECT_ANY_THROW(imaging::decode_image_bytes(gif.bytes, imaging::PROVIDER_RESULT_LIMITS));
    EXPECT_ANY_THROW(imaging::decode_image_resized(
        gif.bytes, [](int, int) { return imaging::TargetSize{64, 64}; }, imaging::PROVIDER_RESULT_LIMITS));
    EXPECT_EQ(imaging::image_pixel_budget().in_use(), leased);
    for (const char* format : {"png", "jpg", "gif"}) {
      SCOPED_TRACE(format);
      try {
        resize_generated_image_bytes(gif.bytes, "1024x1024", format);
        ADD_FAILURE() << "saved";
      } catch (const Error& e) {
        EXPECT_TRUE(e.is(Kind::image_unidentified)) << e.message();
        EXPECT_EQ(error_code(std::current_exception()), "E-RESULT-NOT-IMAGE");
        EXPECT_NE(e.message().find("记录已保留"), std::string::npos) << e.message();
      }
    }
  }
}

TEST(GifFrames, ValidAnimationsStillDecodeAndSave) {
  const std::string small = testing::gif_declaring(64, 48, {{64, 48}, {16, 16, false, 8, 8}, {64, 48}});
  EXPECT_TRUE(resize_generated_image_bytes(small, "auto", "gif") == small);

  std::vector<vips::VImage> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(testing::solid(40, 30, {i * 60.0, 90, 200}));
  const std::string made = testing::animated_gif(frames);
  const imaging::GifLayout layout = imaging::read_gif_layout(made);
  EXPECT_EQ(layout.screen_width, 40);
  EXPECT_EQ(layout.screen_height, 30);
  ASSERT_EQ(layout.frames.size(), 4u);
  EXPECT_EQ(imaging::check_declared_size(made, imaging::PROVIDER_RESULT_LIMITS).frames, 4);
  EXPECT_EQ(testing::load(resize_generated_image_bytes(made, "auto", "png")).width(), 40);
}

// The walk stops where the data does: what it read so far stands, and bytes of
// another format give nothing.
TEST(GifFrames, LayoutOfCutAndForeignBytes) {
  const std::string whole = testing::gif_declaring(64, 64, {{10, 20, false, 1, 2}, {30, 40}});
  const imaging::GifLayout all = imaging::read_gif_layout(whole);
  ASSERT_EQ(all.frames.size(), 2u);
  EXPECT_EQ(all.frames[0].left, 1);
  EXPECT_EQ(all.frames[0].top, 2);
  EXPECT_EQ(all.frames[0].width, 10);
  EXPECT_EQ(all.frames[0].height, 20);
  EXPECT_EQ(all.frames[1].height, 40);
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_LE(imaging::read_gif_layout(whole.substr(0, cut)).frames.size(), 2u) << cut;
  EXPECT_EQ(imaging::read_gif_layout(whole.substr(0, 30)).frames.size(), 1u);
  EXPECT_TRUE(imaging::read_gif_layout(testing::png_claiming(10, 10)).frames.empty());
}

}  // namespace
}  // namespace kestrune
