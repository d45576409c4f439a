/*
 * Supplies image tests with pictures, encoded files and ways to inspect results. Pictures are
 * drawn with libvips, rendered into memory and passed to the save helpers; files that need exact
 * headers, odd layouts or deliberate damage are written byte by byte with the small put and chunk
 * helpers. Byte order follows the format: big-endian for PNG, JPEG segments and the Exif block,
 * little-endian for BMP, GIF and stored deflate lengths. The drawing functions and load start the
 * image library themselves, whereas the encoders work on a picture that already exists. The
 * inspectors at the end read header bytes directly, independent of the decoder.
 */
#include "image_fixtures.h"

#include <glib.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "imaging/image_bytes.h"

namespace kestrune::testing {

namespace {

using vips::VImage;

// Takes over a GLib-allocated buffer: the bytes are copied out and the buffer is freed, so the
// caller must not touch it again.
std::string take(void* buffer, size_t length) {
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

std::string save(const VImage& image, const char* suffix, vips::VOption* options = nullptr) {
  void* buffer = nullptr;
  size_t length = 0;
  image.write_to_buffer(suffix, &buffer, &length, options);
  return take(buffer, length);
}

// Joined or calculated bands need not carry a colour meaning a saver can use. One or two bands are
// marked as grey, with the second as alpha, and more as sRGB; the samples stay as they are.
VImage tagged(VImage image) {
  const VipsInterpretation kind = image.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return image.copy(VImage::option()->set("interpretation", kind));
}

uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_le32(std::string& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

// The length counts the data alone, while the checksum covers the type and the data. Mixing these
// up makes a decoder reject the chunk.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_be32(out, crc_of(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view data) {
  std::string out = "\x78\x01";
  size_t at = 0;
  // The body runs once even for empty data, because the stream still needs a final block.
  do {
    // A stored block has a 16-bit length, so 100000 bytes become blocks of 65535 and 34465.
    const size_t n = std::min<size_t>(65535, data.size() - at);
    // The lowest bit marks the last block and the zero type bits mean stored.
    out.push_back(at + n == data.size() ? 1 : 0);
    put_le16(out, static_cast<uint32_t>(n));
    // The format repeats the length with its bits inverted, and inflaters check that the two
    // agree.
    put_le16(out, static_cast<uint32_t>(~n & 0xFFFF));
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  // Adler-32 over the uncompressed data. For the single byte "a" (97) both sums end at 98, giving
  // 0x00620062. Unlike the block lengths, it is written big-endian.
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

}  // namespace

// The number of colour values sets the number of bands, so one value gives grey and four give
// colour with alpha.
VImage solid(int width, int height, const std::vector<double>& colour) {
  imaging::ensure_image_library();
  VImage black = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(colour.size())));
  return tagged((black + colour).cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

VImage noise(int width, int height, int bands, bool black_and_white) {
  imaging::ensure_image_library();
  // Shared by all calls, so bands and pictures get different noise; atomic so that tests on
  // several threads can draw from it. The pixels thus depend on how many bands were made before.
  static std::atomic<int> seed{1};
  VImage out;
  for (int b = 0; b < bands; ++b) {
    VImage band = VImage::gaussnoise(
        width, height, VImage::option()->set("mean", 128.0)->set("sigma", 90.0)->set("seed", seed++));
    // The threshold is the mean, so about half the samples turn white. Each band is split on its
    // own, which gives mixed colours when there are several.
    if (black_and_white) band = (band > 128.0).ifthenelse(255.0, 0.0);
    out = b == 0 ? band : out.bandjoin(band);
  }
  return tagged(out.cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

VImage photo(int width, int height) {
  imaging::ensure_image_library();
  VImage xy = VImage::xyz(width, height);
  VImage r = xy[0] * (255.0 / width);
  VImage g = xy[1] * (255.0 / height);
  VImage b = (xy[0] + xy[1]) * (127.0 / (width + height)) + 64.0;
  // No seed is set, unlike in textured, so two calls should not be expected to give equal pixels.
  VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("mean", 0.0)->set("sigma", 6.0));
  VImage rgb = r.bandjoin(g).bandjoin(b) + grain;
  return tagged(rgb.cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

// Repeatable for a given size and seed. The seed picks the wave counts and the grain: 7 gives 5
// waves across and 3 down. Seeds 15 apart share their waves and differ in grain alone.
VImage textured(int width, int height, int seed) {
  imaging::ensure_image_library();
  VImage xy = VImage::xyz(width, height);
  VImage waves = VImage::sines(width, height,
                               VImage::option()->set("hfreq", 3.0 + seed % 5)->set("vfreq", 2.0 + seed % 3)) *
                 40.0;
  VImage grain =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 5.0)->set("mean", 0.0)->set("seed", seed));
  VImage r = xy[0] * (200.0 / width) + waves + grain + 20.0;
  // The waves are subtracted here and added in red, so the texture changes the hue and not just
  // the brightness. Sums outside 0 to 255 are clipped by the cast.
  VImage g = xy[1] * (200.0 / height) - waves + grain + 30.0;
  VImage b = (xy[0] + xy[1]) * (120.0 / (width + height)) + waves * 0.5 + grain + 60.0;
  return tagged(r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

VImage with_pixel(const VImage& image, int x, int y, const std::vector<double>& value) {
  VImage copy = image.copy_memory();
  // Drawing changes the picture in place, hence the private copy in memory; the caller's picture
  // stays as it was.
  copy.draw_rect(value, x, y, 1, 1);
  return copy;
}

std::string png_of(const VImage& image) { return save(image, ".png"); }
std::string saved_as(const VImage& image, const char* suffix, vips::VOption* options) {
  return save(image, suffix, options);
}
std::string jpeg_of(const VImage& image, int quality) {
  return save(image, ".jpg", VImage::option()->set("Q", quality));
}
std::string webp_of(const VImage& image) { return save(image, ".webp", VImage::option()->set("Q", 90)); }
std::string tiff_of(const VImage& image) { return save(image, ".tif"); }

namespace {
VImage stacked(const std::vector<VImage>& frames) {
  // One frame per row makes the tall strip that libvips uses for animations.
  VImage all = VImage::arrayjoin(frames, VImage::option()->set("across", 1));
  // Metadata is set on a copy of the header, so the joined picture is not altered behind another
  // user of it.
  all = all.copy();
  // Tells the saver where to cut the strip. The first frame's height is used for all, so the
  // frames must be of equal size.
  all.set("page-height", frames.front().height());
  all.set("delay", std::vector<int>(frames.size(), 100));
  // Zero means the animation repeats without end.
  all.set("loop", 0);
  return all;
}
}  // namespace

std::string animated_gif(const std::vector<VImage>& frames) { return save(stacked(frames), ".gif"); }
std::string animated_webp(const std::vector<VImage>& frames) {
  return save(stacked(frames), ".webp", VImage::option()->set("Q", 90));
}

// Sets the tag without turning the pixels, so a reader has to apply the orientation to see the
// picture upright.
std::string jpeg_with_orientation(const VImage& image, int orientation) {
  VImage copy = image.copy();
  copy.set(VIPS_META_ORIENTATION, orientation);
  return save(copy, ".jpg", VImage::option()->set("Q", 90));
}

// Relabels the samples and converts nothing: the four bands must already hold ink amounts.
std::string cmyk_jpeg(const VImage& cmyk) {
  return save(cmyk.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), ".jpg",
              VImage::option()->set("Q", 90));
}

std::string bmp_of(const VImage& rgb) {
  // A BMP with a positive height stores its bottom row first, so the picture is flipped before its
  // rows are copied out. The input must have three 8-bit bands, as the offsets below assume three
  // bytes per pixel.
  const VImage flipped = rgb.flip(VIPS_DIRECTION_VERTICAL).copy_memory();
  size_t length = 0;
  void* memory = flipped.write_to_memory(&length);
  const std::string pixels = take(memory, length);
  const int width = rgb.width(), height = rgb.height();
  // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and a stride of 16.
  const int stride = (width * 3 + 3) / 4 * 4;
  std::string data;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      const char* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      // BMP keeps blue first, so the three bytes are written in reverse.
      row.push_back(p[2]);
      row.push_back(p[1]);
      row.push_back(p[0]);
    }
    row.resize(static_cast<size_t>(stride), '\0');
    data += row;
  }
  std::string out = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, which is also where the pixels
  // start.
  put_le32(out, static_cast<uint32_t>(54 + data.size()));
  put_le32(out, 0);
  put_le32(out, 54);
  put_le32(out, 40);
  put_le32(out, static_cast<uint32_t>(width));
  put_le32(out, static_cast<uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, 24);
  put_le32(out, 0);
  put_le32(out, static_cast<uint32_t>(data.size()));
  put_le32(out, 2835);
  put_le32(out, 2835);
  put_le32(out, 0);
  put_le32(out, 0);
  return out + data;
}

std::string raw_png(const RawPng& png) {
  // Indexed by PNG colour type. Types 1 and 5 do not exist and hold 0, so rows given for them fail
  // the size check below.
  static const int samples_per_pixel[] = {1, 0, 3, 1, 2, 0, 4};
  // Pixels are packed within a row and the row is rounded up to whole bytes: 10 pixels of 1 bit
  // take (10 + 7) / 8 = 2 bytes.
  const size_t row_bytes =
      (static_cast<size_t>(png.width) * samples_per_pixel[png.colour_type] * png.bit_depth + 7) / 8;
  if (png.rows.size() != row_bytes * static_cast<size_t>(png.height)) throw std::invalid_argument("raw_png rows");
  std::string filtered;
  for (int y = 0; y < png.height; ++y) {
    // Each row starts with its filter type; 0 leaves the samples as given.
    filtered.push_back('\0');
    filtered.append(png.rows.substr(static_cast<size_t>(y) * row_bytes, row_bytes));
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(png.width));
  put_be32(ihdr, static_cast<uint32_t>(png.height));
  ihdr.push_back(static_cast<char>(png.bit_depth));
  ihdr.push_back(static_cast<char>(png.colour_type));
  // Compression, filter and interlace method, all at zero, so the rows are stored in plain
  // top-down order.
  ihdr.append(3, '\0');
  chunk(out, "IHDR", ihdr);
  // PNG requires the palette before the transparency and both before the image data.
  if (!png.palette.empty()) chunk(out, "PLTE", png.palette);
  if (!png.transparency.empty()) chunk(out, "tRNS", png.transparency);
  chunk(out, "IDAT", zlib_stored(filtered));
  chunk(out, "IEND", "");
  return out;
}

std::string png_claiming(int width, int height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  // The explicit length is needed because the literal contains zero bytes, at which it would
  // otherwise end.
  ihdr.append("\x08\x00\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  // Enough for the filter byte and one grey sample. The file stays tiny whatever size its header
  // claims, so a reader must judge it by the header and not by its length.
  chunk(out, "IDAT", zlib_stored(std::string(2, '\0')));
  chunk(out, "IEND", "");
  return out;
}

std::vector<NotAPicture> not_pictures() {
  // Encoded once from a real photo, then cut in half below: the headers are intact and the pixel
  // data breaks off.
  const std::string jpeg = jpeg_of(photo(300, 200));
  const std::string png = png_of(photo(300, 200));
  return {
      {"text named as a photo", "note.jpg", "This is a note, not a photo of a product"},
      {"truncated jpeg", "half_photo.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", "half_drawing.png", png.substr(0, png.size() / 2)},
      {"zero bytes", "empty.jpg", ""},
      {"declares more pixels than allowed", "huge.png", png_claiming(20000, 20000)},
  };
}

// JPEG stores each side in 16 bits, at most 65535, so a width of 70000 cannot be saved as one. PNG
// can hold it.
std::string picture_too_wide_for_jpeg() { return png_of(solid(70000, 2, {9, 9, 9})); }

// Writes the sizes and positions as given, without checking them against the screen. Each frame
// adds 15 bytes whatever area it declares, since its data holds a single pixel.
std::string gif_declaring(int screen_width, int screen_height, const std::vector<GifFrame>& frames) {
  std::string out = "GIF89a";
  put_le16(out, static_cast<uint32_t>(screen_width));
  put_le16(out, static_cast<uint32_t>(screen_height));
  out.append("\x80\x00\x00", 3);                     // a global table of two colours
  out.append("\x00\x00\x00\xFF\xFF\xFF", 6);          // black, white
  for (const GifFrame& frame : frames) {
    out.push_back(',');
    put_le16(out, static_cast<uint32_t>(frame.left));
    put_le16(out, static_cast<uint32_t>(frame.top));
    put_le16(out, static_cast<uint32_t>(frame.width));
    put_le16(out, static_cast<uint32_t>(frame.height));
    out.push_back('\0');
    // LZW codes in GIF are at most 12 bits wide, so a starting size of 255 cannot be decoded.
    out.push_back(frame.damaged ? '\xFF' : '\x02');  // LZW minimum code size
    out.append("\x02\x4C\x01\x00", 4);              // clear, one pixel, end; no more blocks
  }
  out.push_back(';');
  return out;
}

std::vector<CraftedGif> crafted_gifs() {
  // Each frame has 16 million pixels, 544 million for all 34.
  const std::vector<GifFrame> thirty_four(34, GifFrame{4000, 4000});
  // The last two strings of a row are the expected outcomes under two sets of limits, the second
  // more lenient. The frame off its screen, for example, reaches 48 + 32 = 80 on a side of 64:
  // refused by the first, accepted by the second.
  return {
      // A few dozen bytes: an 8 x 6 screen, one frame of 14600 x 2145, within the
      // result bound by its area alone.
      {"frame larger than its screen", gif_declaring(8, 6, {{14600, 2145}}), "outside canvas", "accepted"},
      // Each frame within the bound, together past sixteen frames at it.
      {"many frames within the bound, their sum past it", gif_declaring(4000, 4000, thirty_four), "too large",
       "accepted"},
      {"frame placed off its screen", gif_declaring(64, 64, {{64, 64}, {32, 32, false, 48, 8}}), "outside canvas",
       "accepted"},
      // A small frame placed so far out that the canvas it needs is past even
      // the user's bound.
      {"frame placed far beyond any canvas", gif_declaring(8, 8, {{3000, 3000, false, 60000, 60000}}), "too large",
       "too large"},
      {"valid small animation", gif_declaring(64, 48, {{64, 48}, {16, 16, false, 8, 8}, {64, 48}}), "accepted",
       "accepted"},
  };
}

namespace {
void put_be16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

std::string jpeg_segment(unsigned marker, std::string_view payload) {
  std::string out = {'\xFF', static_cast<char>(marker)};
  // A JPEG segment length includes its own two bytes but not the marker, hence the 2.
  put_be16(out, static_cast<uint32_t>(payload.size() + 2));
  return out.append(payload);
}

// A big-endian TIFF structure: IFD0 with Make, Software and a pointer to a GPS
// IFD holding a latitude.
std::string exif_block() {
  // The lengths are explicit so that the closing zero byte is kept; TIFF counts it as part of the
  // text.
  const std::string make("Kestrune Test Camera\0", 21), software("Photo Editor 9\0", 15);
  // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte link to the next. Here that is 42
  // bytes from offset 8, so Make lies at 50, Software at 71, the GPS IFD at 86 and the latitude at
  // 116. Changing a text or adding an entry moves everything after it.
  const uint32_t ifd0 = 8, ifd0_size = 2 + 3 * 12 + 4;
  const uint32_t make_at = ifd0 + ifd0_size;
  const uint32_t software_at = make_at + static_cast<uint32_t>(make.size());
  const uint32_t gps_at = software_at + static_cast<uint32_t>(software.size());
  const uint32_t latitude_at = gps_at + 2 + 2 * 12 + 4;
  std::string t = "MM";
  put_be16(t, 42);
  put_be32(t, ifd0);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    put_be16(t, tag);
    put_be16(t, type);
    put_be32(t, count);
    put_be32(t, value);
  };
  // The entries must number exactly this many and stand in ascending tag order.
  put_be16(t, 3);
  entry(0x010F, 2, static_cast<uint32_t>(make.size()), make_at);          // Make
  entry(0x0131, 2, static_cast<uint32_t>(software.size()), software_at);  // Software
  entry(0x8825, 4, 1, gps_at);                                           // GPS IFD
  put_be32(t, 0);
  t += make + software;
  put_be16(t, 2);
  // Values of up to four bytes sit in the entry itself, aligned to the left, so the letter is in
  // the top byte and no offset is used.
  entry(0x0001, 2, 2, 0x4E000000);  // GPSLatitudeRef "N"
  entry(0x0002, 5, 3, latitude_at);  // GPSLatitude
  put_be32(t, 0);
  // Three fractions, numerator first: 31/1 degrees, 14/1 minutes and 1500/100 = 15 seconds.
  for (uint32_t v : {31u, 1u, 14u, 1u, 1500u, 100u}) put_be32(t, v);
  // The prefix is added last because the offsets count from the "MM" and not from the start of the
  // segment.
  return std::string("Exif\0\0", 6) + t;
}
}  // namespace

std::string jpeg_with_metadata(const VImage& image) {
  const std::string plain = jpeg_of(image, 92);
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                          "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                          "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Kestrune Test Camera'/></rdf:RDF>"
                          "</x:xmpmeta>";
  std::string record = "\x1C\x02\x78";  // IPTC caption
  put_be16(record, 5);
  record += "hello";
  std::string iptc = std::string("Photoshop 3.0\0", 14) + "8BIM";
  put_be16(iptc, 0x0404);
  iptc.append(2, '\0');
  // The record is 3 + 2 + 5 = 10 bytes. Were it odd, the padding byte added below would not be
  // counted here.
  put_be32(iptc, static_cast<uint32_t>(record.size()));
  iptc += record;
  if (record.size() % 2) iptc.push_back('\0');
  // The segments go right after the two-byte start marker, ahead of whatever the encoder wrote,
  // and the rest of the file follows unchanged.
  return plain.substr(0, 2) + jpeg_segment(0xE1, exif_block()) + jpeg_segment(0xE1, xmp) + jpeg_segment(0xED, iptc) +
         plain.substr(2);
}

std::vector<std::string> metadata_fields(const VImage& image) {
  std::vector<std::string> out;
  gchar** fields = vips_image_get_fields(image.get_image());
  for (gchar** field = fields; *field; ++field) {
    const std::string name = *field;
    // The prefix matches the raw Exif block as well as the single fields libvips unpacks from it.
    // The orientation field has a name of its own and is not listed.
    if (name.rfind("exif-", 0) == 0 || name == "xmp-data" || name == "iptc-data" || name == VIPS_META_ICC_NAME)
      out.push_back(name);
  }
  // Frees the names together with the array, which is why they were copied into strings first.
  g_strfreev(fields);
  return out;
}

VImage load(std::string_view bytes) {
  imaging::ensure_image_library();
  // libvips decodes lazily and reads from the caller's bytes. Copying to memory decodes now, so
  // the result outlives the bytes and decoding errors are thrown here.
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

double psnr(const VImage& a, const VImage& b) {
  const VImage difference = a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT);
  // The average runs over all bands, so an alpha band counts as much as a colour.
  const double mean_square = (difference * difference).avg();
  return mean_square == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mean_square);
}

std::vector<int> pixel(const VImage& image, int x, int y) {
  std::vector<int> out;
  for (double v : image.getpoint(x, y)) out.push_back(static_cast<int>(v));
  return out;
}

namespace {
// The frame header (SOFn marker and its segment) of a JPEG, or n = -1.
std::pair<int, std::string_view> jpeg_frame(std::string_view bytes) {
  // Starts behind the two-byte start marker, which the caller is expected to have at the front.
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return {-1, {}};
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    const size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    // C4, C8 and CC lie inside this range but are not frame headers; C4, for one, holds Huffman
    // tables.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return {marker - 0xC0, bytes.substr(at + 4, length - 2)};
    // Two bytes of marker plus the length, which already includes its own two bytes.
    at += 2 + length;
  }
  return {-1, {}};
}
}  // namespace

bool jpeg_is_baseline(std::string_view bytes) {
  if (bytes.substr(0, 2) != "\xFF\xD8") return false;
  const int n = jpeg_frame(bytes).first;
  // Accepts extended sequential frames (1) along with baseline ones (0); progressive, which is 2,
  // gives false, as does a file without a frame header.
  return n == 0 || n == 1;
}

int jpeg_components(std::string_view bytes) {
  auto [n, segment] = jpeg_frame(bytes);
  if (n < 0 || segment.size() < 6) return 0;
  // The component count follows one byte of precision and two each of height and width, hence
  // index 5.
  return static_cast<unsigned char>(segment[5]);
}

// The signature, chunk length, chunk type, width and height take 8 + 4 + 4 + 4 + 4 = 24 bytes; bit
// depth is next at 24 and colour type at 25. The signature is not checked, so the input must be
// known to be a PNG.
int png_colour_type(std::string_view bytes) { return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1; }
int png_bit_depth(std::string_view bytes) { return bytes.size() > 24 ? static_cast<unsigned char>(bytes[24]) : -1; }

}  // namespace kestrune::testing
