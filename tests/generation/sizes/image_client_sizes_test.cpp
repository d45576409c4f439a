/*
 * Tables of inputs and exact results pin down how a size typed by the user becomes the size text a
 * provider accepts. Rounding comes first because the size rules build on it, then ratios and typed
 * sizes, then the limits of the individual models, and last pixel counts and format names. The
 * tests share no state, and each row is traced by its input, so a failure names its row.
 */
#include "generation/sizes/image_client_sizes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/rounding.h"

namespace kestrune {
namespace {

using Opt = std::optional<std::string_view>;

// Ties go to the even side: 1025.5 gives 1026 but 1024.5 gives 1024. A value beyond the range,
// such as 1e300, stops at the largest long long, where a plain cast would be undefined.
TEST(Rounding, TiesGoToTheEvenNeighbour) {
  struct Case {
    double value;
    long long want;
  };
  const std::vector<Case> cases = {
      {1024.5, 1024}, {1025.5, 1026}, {66.5, 66},  {65.5, 66},  {0.5, 0},
      {1.5, 2},       {-2.5, -2},     {2.4999, 2}, {2.5001, 3}, {1e300, 9223372036854775807LL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_half_even_int(c.value), c.want);
  }
}

// A ratio sets the shorter side to 1024 and rounds the other: 16:9 gives 1024 * 16 / 9 = 1820.4,
// so 1820. Absent or unreadable text gives the square default.
TEST(RequestSizes, OpenAiImageSizeKeepsTypedSizesAndTurnsRatiosIntoPixels) {
  struct Case {
    Opt in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "1024x1024"},
      {"", "1024x1024"},
      {"auto", "1024x1024"},
      {"AUTO", "1024x1024"},
      {"abc", "1024x1024"},
      {"1920×1080", "1920x1080"},
      {"1920X1080", "1920x1080"},
      {" 1920 x 1080 ", "1920x1080"},
      {"0x0", "1x1"},
      {"１９２０x１０８０", "1920x1080"},  // full-width digits
      {"16:9", "1820x1024"},
      {"9:16", "1024x1820"},
      {"3 / 2", "1536x1024"},
      {"5:4", "1280x1024"},
      {"1:1", "1024x1024"},
      {"2049:2048", "1024x1024"},  // 1024.5 goes to the even neighbour
      {"2051:2048", "1026x1024"},
      {"0:5", "1024x5120"},  // each term raised to at least 1
      {"1024*1024", "1024x1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in.value_or("<absent>")));
    EXPECT_EQ(normalize_openai_image_size(c.in), c.want);
  }
}

// Sides become multiples of 16, from 16 to 3840. 1064 / 16 = 66.5 goes to 66, so 1056, while 1048
// / 16 = 65.5 goes up to 66 and gives 1056 too.
TEST(RequestSizes, OfficialSizeFitsTheGptImage2Limits) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1024x1024", "1024x1024"}, {"512x512", "816x816"},     {"300x200", "992x656"},     {"8000x8000", "2880x2880"},
      {"4096x4096", "2880x2880"}, {"16:9", "1824x1024"},      {"4000x1000", "3840x960"},  {"100000x1", "3840x16"},
      {"1x100000", "16x3840"},    {"1064x1024", "1056x1024"}, {"1048x1024", "1056x1024"}, {"auto", "1024x1024"},
      {"3:1", "3072x1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_openai_official_size(c.in), c.want);
  }
}

// Sides are scaled down to the level, then floored to 16: 1536x1024 at 1K gives 1024 by 682.7, so
// 672. For 1122x561 the scaled sides land just under 1024 and 512 and lose a whole step.
TEST(RequestSizes, FixedSizeFitsTheLevelOfTheModel) {
  struct Case {
    std::string in;
    Opt model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1536x1024", "gpt-image-2", "1024x672"},
      {"1536x1024", "gpt-image-2-2k", "1536x1024"},
      {"4096x4096", "gpt-image-2-4k", "2880x2880"},
      {"1000x1000", "gpt-image-2-2K", "992x992"},  // floored to 16 although it fits
      {"5000x1000", "gpt-image-2-4k", "3840x768"},
      {"1024x1024", "gpt-image-2.6", "1024x1024"},
      {"1025x1024", "gpt-image-2.6", "1024x1024"},  // level 2K by its pixels
      {"2048x2049", "gpt-image-2.6", "2048x2048"},  // level 4K
      {"3000x3000", "gpt-image-2.6", "2880x2880"},
      {"1536x1024", "gpt-image-2-2k ", "1024x672"},  // not trimmed: level 1K
      {"1536x1024", "GPT-IMAGE-2-2K", "1536x1024"},
      {"1122x561", "gpt-image-2", "1008x496"},  // just below 1024 in double precision
      {"1536x1024", std::nullopt, "1024x672"},
      {"100x100", "gpt-image-2", "96x96"},  // never enlarged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " " + std::string(c.model.value_or("<absent>")));
    EXPECT_EQ(normalize_gpt_image_fixed_size(c.in, c.model), c.want);
  }
}

// The level is read in either case, and an unknown one such as 8K falls back to 1K. The answer is
// always a listed canvas, even if its ratio differs: 2:1 gets 1536x864.
TEST(RequestSizes, RozuzaSizeIsTheNearestDocumentedCanvas) {
  struct Case {
    std::string in;
    std::string level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"16:9", "2K", "3072x1728"}, {"1:1", "4k", "2880x2880"},  {"5:4", "1K", "1360x1024"},
      {"2:1", "1K", "1536x864"},   {"21:9", "4K", "3840x2160"}, {"896x1024", "1K", "1024x1024"},  // tie: earlier
      {"16:9", "8K", "1536x864"},  {"auto", "2K", "2048x2048"}, {"2:3", "2K", "2048x3072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " at " + c.level);
    EXPECT_EQ(normalize_rozuza_size(c.in, c.level), c.want);
  }
}

// Zero and absent differ: "0x5" is a size with no pixels, while a ratio is not a size. A product
// too large stops at the maximum and does not wrap.
TEST(RequestSizes, PixelCountOfASizeText) {
  struct Case {
    std::string in;
    std::optional<long long> want;
  };
  const std::vector<Case> cases = {
      {"1024×1536", 1572864},
      {" 1024 X 1024 ", 1048576},
      {"auto", std::nullopt},
      {"1024x", std::nullopt},
      {"0x5", 0},
      {"16:9", std::nullopt},
      {"99999999999999999999x2", 9223372036854775807LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_size_pixels(c.in), c.want);
  }
}

// Only the provider's name turns jpg into jpeg; the file keeps the ending that was chosen. Unknown
// and empty names pass through.
TEST(RequestSizes, OutputFormatNamesForTheProviderAndTheFile) {
  struct Case {
    std::string in;
    std::string api;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"JPG", "jpeg", "jpg"},   {"jpeg", "jpeg", "jpeg"}, {"PNG ", "png", "png"},
      {"webp", "webp", "webp"}, {"gif", "gif", "gif"},    {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ui_format_to_api_and_ext(c.in), std::make_pair(c.api, c.ext));
  }
}

}  // namespace
}  // namespace kestrune
