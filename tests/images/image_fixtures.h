#pragma once
// Pictures made on the spot for the image tests, so that no binary fixture is
// kept in the repository.
#include <vips/vips8>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// A flat picture of one colour (1 to 4 bands), 8-bit.
vips::VImage solid(int width, int height, const std::vector<double>& colour);
// Independent Gaussian noise around mid-grey in every band, 8-bit; with
// `black_and_white` each sample is 0 or 255, which no JPEG quality makes small.
vips::VImage noise(int width, int height, int bands, bool black_and_white = false);
// A smooth photo-like picture: gradients with a little noise, 8-bit RGB.
vips::VImage photo(int width, int height);
// A photo-like picture that is the same on every run for the same seed:
// gradients, soft waves and sensor grain, 8-bit RGB.
vips::VImage textured(int width, int height, int seed);
// Sets one pixel (8-bit picture in memory); returns the changed copy.
vips::VImage with_pixel(const vips::VImage& image, int x, int y, const std::vector<double>& value);

std::string png_of(const vips::VImage& image);
// The picture in the format of `suffix` (".png", ".jpg") with libvips' options.
std::string saved_as(const vips::VImage& image, const char* suffix, vips::VOption* options);
std::string jpeg_of(const vips::VImage& image, int quality = 90);
std::string webp_of(const vips::VImage& image);
std::string tiff_of(const vips::VImage& image);
// An animated GIF or WebP with the given frames (same size, 8-bit RGB or RGBA).
std::string animated_gif(const std::vector<vips::VImage>& frames);
std::string animated_webp(const std::vector<vips::VImage>& frames);
// A JPEG whose EXIF orientation tag holds `orientation`.
std::string jpeg_with_orientation(const vips::VImage& image, int orientation);
// A CMYK JPEG of the four-band picture.
std::string cmyk_jpeg(const vips::VImage& cmyk);
// A 24-bit bottom-up BMP of an 8-bit RGB picture.
std::string bmp_of(const vips::VImage& rgb);

// PNG written byte by byte, for what libvips will not write: palette pictures
// with a transparent entry, colour keys, 16-bit and grey-with-alpha data.
// `rows` holds the raw samples row after row, without filter bytes.
struct RawPng {
  int width = 0, height = 0;
  int bit_depth = 8;
  int colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::string rows;
  std::string palette;       // PLTE payload (RGB triples)
  std::string transparency;  // tRNS payload
};
std::string raw_png(const RawPng& png);
// A grey PNG whose header claims width x height pixels over one row of data.
std::string png_claiming(int width, int height);

// Files a seller may take for pictures that no decoder reads as one within
// the user-photo bounds: a 40-byte text named ".jpg", a JPEG and a PNG cut
// short, an empty file, and a PNG whose header declares more pixels than any
// photo may have. Each with the file name it is written under.
struct NotAPicture {
  std::string name;
  std::string file_name;
  std::string bytes;
};
std::vector<NotAPicture> not_pictures();

// A picture that decodes but that no JPEG can hold (wider than 65535 pixels).
std::string picture_too_wide_for_jpeg();

// A GIF written byte by byte: a logical screen of the size given, a two-colour
// table and one image descriptor per frame, each with a token of LZW data.
// What a header declares can so be made as large as a test needs in a few
// dozen bytes. A damaged frame carries an LZW code size no decoder accepts,
// which libvips reports as a warning ("Invalid frame data") when it is not the
// first frame.
struct GifFrame {
  int width = 1, height = 1;
  bool damaged = false;
  int left = 0, top = 0;  // the frame's place on the screen
};
std::string gif_declaring(int screen_width, int screen_height, const std::vector<GifFrame>& frames);

// GIFs crafted against the bound on every frame, and how a provider's result
// and a user's photo of those bytes are taken: "accepted", "too large" or
// "outside canvas".
struct CraftedGif {
  std::string name;
  std::string bytes;
  std::string as_result;
  std::string as_user_photo;
};
std::vector<CraftedGif> crafted_gifs();

// A JPEG carrying EXIF (Make, Software and a GPS position), XMP and IPTC
// blocks, as a camera or an editor leaves them.
std::string jpeg_with_metadata(const vips::VImage& image);
// Names of libvips' metadata fields that carry any of them (EXIF with its GPS
// fields, XMP, IPTC, a colour profile).
std::vector<std::string> metadata_fields(const vips::VImage& image);

// Decoded for checks: the bytes as libvips sees them.
vips::VImage load(std::string_view bytes);
std::vector<int> pixel(const vips::VImage& image, int x, int y);
// Peak signal-to-noise ratio of two 8-bit pictures of one size, in decibels
// (infinity for equal pixels).
double psnr(const vips::VImage& a, const vips::VImage& b);
// True when the bytes are a JPEG whose frame is baseline (SOF0 or SOF1).
bool jpeg_is_baseline(std::string_view bytes);
// Number of colour components in the JPEG frame header, 0 when there is none.
int jpeg_components(std::string_view bytes);
// PNG colour type and bit depth from the IHDR chunk.
int png_colour_type(std::string_view bytes);
int png_bit_depth(std::string_view bytes);

}  // namespace kestrune::testing
