// libavif (and the AV1 codecs it brings) is opened by the first AVIF picture,
// not by the start of the program. Run in a fresh process of its own, so that
// what other tests loaded before does not count.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"

namespace kestrune::imaging {
namespace {

bool avif_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("/libavif.so") != std::string::npos;
}

TEST(AvifOnDemandDeathTest, TheFirstAvifPictureOpensTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ensure_image_library();
        // Other pictures, and text that is no picture, never open it.
        const std::string jpeg = testing::jpeg_of(testing::solid(8, 8, {10, 20, 30}));
        if (sniff_image_format(jpeg) != ImageFormat::jpeg || decode_image_bytes(jpeg).image.width() != 8 ||
            avif_library_mapped())
          std::_Exit(2);
        const std::string avif = encode_avif(testing::solid(8, 8, {10, 20, 30}), 80);
        if (!avif_library_mapped()) std::_Exit(3);
        std::_Exit(sniff_image_format(avif) == ImageFormat::avif ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::imaging
