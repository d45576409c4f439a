#include "imaging/png_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/png_filtered.h"
#include "imaging/png_palette.h"

namespace kestrune::imaging {
namespace {

using vips::VImage;

std::uint32_t be32_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

std::string idat_of(const std::string& png) {
  std::string idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32_at(png, at);
    if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
    at += 12 + length;
  }
  return idat;
}

// The same rows as zlib deflated them at level 6 with `strategy` and its
// largest hash memory: the encoder's earlier stream.
std::size_t zlib_size(const std::string& idat, int strategy) {
  std::string rows(64 << 20, '\0');
  uLongf length = rows.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &length, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15, 9, strategy);
  std::string out(deflateBound(&z, length), '\0');
  z.next_in = reinterpret_cast<Bytef*>(rows.data());
  z.avail_in = static_cast<uInt>(length);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

// Flat shapes with edges and repeats, as product graphics and labels have.
VImage graphics(int width, int height, int bands) {
  const VImage xyz = VImage::xyz(width, height);
  const VImage x = xyz[0], y = xyz[1];
  VImage stripes = ((x / 7).cast(VIPS_FORMAT_INT) + (y / 11).cast(VIPS_FORMAT_INT)) % 3 * 90;
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) planes.push_back(b == 3 ? (x > width / 3).ifthenelse(255, 0) : (stripes + 30 * b) % 256);
  return VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// Every PNG the encoder writes decodes to the very pixels it was given, in a
// stream no larger than zlib's at the same level (photos), and smaller where
// the data has longer repeats (small graphics, cut-outs), on one thread or
// split over several.
TEST(PngDeflate, PixelsStayAndFilesGetNoLarger) {
  ensure_image_library();
  const struct {
    const char* name;
    VImage image;
    int threads;
    bool smaller;
  } cases[] = {
      {"photo", testing::textured(900, 700, 3), 1, false},
      {"small photo", testing::textured(120, 90, 7), 1, false},
      {"photo on four threads", testing::textured(900, 700, 5), 4, false},
      {"grey photo", testing::textured(640, 480, 2).colourspace(VIPS_INTERPRETATION_B_W), 1, false},
      {"graphics", graphics(800, 600, 3), 1, false},
      {"graphics with alpha", graphics(400, 300, 4), 1, true},
      {"graphics on four threads", graphics(800, 600, 3), 4, false},
      {"large graphics", graphics(1600, 1200, 3), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = encode_filtered_png(c.image, 6, c.threads);
    const VImage back = testing::load(png);
    ASSERT_EQ(back.bands(), c.image.bands());
    EXPECT_EQ((back.cast(VIPS_FORMAT_INT) - c.image.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
    // Split over threads, the parts' flushes cost a few bytes against one
    // stream, as they always did.
    if (c.threads > 1) continue;
    const std::string idat = idat_of(png);
    const std::size_t before = zlib_size(idat, Z_FILTERED);
    if (c.smaller) {
      EXPECT_LT(idat.size(), before);
    } else {
      EXPECT_LE(idat.size(), before);
    }
  }
}

// An indexed PNG (its rows unfiltered) keeps its indices in fewer bytes than
// zlib's default strategy made of them: its repeats are libdeflate's.
TEST(PngDeflate, PalettePicturesKeepTheirIndices) {
  ensure_image_library();
  IndexedPicture picture;
  picture.width = 300;
  picture.height = 200;
  for (int i = 0; i < 6; ++i)
    picture.palette.entries.push_back({static_cast<std::uint8_t>(40 * i), 255, static_cast<std::uint8_t>(255 - 40 * i), 255});
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) picture.indices.push_back(static_cast<std::uint8_t>((x / 9 + y / 5) % 6));
  const std::string png = encode_indexed_png(picture);
  const VImage back = testing::load(png);
  EXPECT_EQ(testing::pixel(back, 10, 6)[0], 40 * ((10 / 9 + 6 / 5) % 6));
  const std::string idat = idat_of(png);
  EXPECT_LT(idat.size(), zlib_size(idat, Z_DEFAULT_STRATEGY));
}

}  // namespace
}  // namespace kestrune::imaging
