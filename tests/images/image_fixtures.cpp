#include "image_fixtures.h"

#include <glib.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "generation/imaging/image_bytes.h"

namespace kestrune::testing {

namespace {

using vips::VImage;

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

VImage tagged(VImage image) {
  const VipsInterpretation kind = image.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return image.copy(VImage::option()->set("interpretation", kind));
}

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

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

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_be32(out, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view data) {
  std::string out = "\x78\x01";
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    out.push_back(at + n == data.size() ? 1 : 0);
    put_le16(out, static_cast<uint32_t>(n));
    put_le16(out, static_cast<uint32_t>(~n & 0xFFFF));
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

}  // namespace

VImage solid(int width, int height, const std::vector<double>& colour) {
  imaging::ensure_image_library();
  VImage black = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(colour.size())));
  return tagged((black + colour).cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

VImage noise(int width, int height, int bands, bool black_and_white) {
  imaging::ensure_image_library();
  static std::atomic<int> seed{1};
  VImage out;
  for (int b = 0; b < bands; ++b) {
    VImage band = VImage::gaussnoise(
        width, height, VImage::option()->set("mean", 128.0)->set("sigma", 90.0)->set("seed", seed++));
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
  VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("mean", 0.0)->set("sigma", 6.0));
  VImage rgb = r.bandjoin(g).bandjoin(b) + grain;
  return tagged(rgb.cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

VImage with_pixel(const VImage& image, int x, int y, const std::vector<double>& value) {
  VImage copy = image.copy_memory();
  copy.draw_rect(value, x, y, 1, 1);
  return copy;
}

std::string png_of(const VImage& image) { return save(image, ".png"); }
std::string jpeg_of(const VImage& image, int quality) {
  return save(image, ".jpg", VImage::option()->set("Q", quality));
}
std::string webp_of(const VImage& image) { return save(image, ".webp", VImage::option()->set("Q", 90)); }
std::string tiff_of(const VImage& image) { return save(image, ".tif"); }

namespace {
VImage stacked(const std::vector<VImage>& frames) {
  VImage all = VImage::arrayjoin(frames, VImage::option()->set("across", 1));
  all = all.copy();
  all.set("page-height", frames.front().height());
  all.set("delay", std::vector<int>(frames.size(), 100));
  all.set("loop", 0);
  return all;
}
}  // namespace

std::string animated_gif(const std::vector<VImage>& frames) { return save(stacked(frames), ".gif"); }
std::string animated_webp(const std::vector<VImage>& frames) {
  return save(stacked(frames), ".webp", VImage::option()->set("Q", 90));
}

std::string jpeg_with_orientation(const VImage& image, int orientation) {
  VImage copy = image.copy();
  copy.set(VIPS_META_ORIENTATION, orientation);
  return save(copy, ".jpg", VImage::option()->set("Q", 90));
}

std::string cmyk_jpeg(const VImage& cmyk) {
  return save(cmyk.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), ".jpg",
              VImage::option()->set("Q", 90));
}

std::string bmp_of(const VImage& rgb) {
  const VImage flipped = rgb.flip(VIPS_DIRECTION_VERTICAL).copy_memory();
  size_t length = 0;
  void* memory = flipped.write_to_memory(&length);
  const std::string pixels = take(memory, length);
  const int width = rgb.width(), height = rgb.height();
  const int stride = (width * 3 + 3) / 4 * 4;
  std::string data;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      const char* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      row.push_back(p[2]);
      row.push_back(p[1]);
      row.push_back(p[0]);
    }
    row.resize(static_cast<size_t>(stride), '\0');
    data += row;
  }
  std::string out = "BM";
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
  static const int samples_per_pixel[] = {1, 0, 3, 1, 2, 0, 4};
  const size_t row_bytes =
      (static_cast<size_t>(png.width) * samples_per_pixel[png.colour_type] * png.bit_depth + 7) / 8;
  if (png.rows.size() != row_bytes * static_cast<size_t>(png.height)) throw std::invalid_argument("raw_png rows");
  std::string filtered;
  for (int y = 0; y < png.height; ++y) {
    filtered.push_back('\0');
    filtered.append(png.rows.substr(static_cast<size_t>(y) * row_bytes, row_bytes));
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(png.width));
  put_be32(ihdr, static_cast<uint32_t>(png.height));
  ihdr.push_back(static_cast<char>(png.bit_depth));
  ihdr.push_back(static_cast<char>(png.colour_type));
  ihdr.append(3, '\0');
  chunk(out, "IHDR", ihdr);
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
  ihdr.append("\x08\x00\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", zlib_stored(std::string(2, '\0')));
  chunk(out, "IEND", "");
  return out;
}

VImage load(std::string_view bytes) {
  imaging::ensure_image_library();
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

std::vector<int> pixel(const VImage& image, int x, int y) {
  std::vector<int> out;
  for (double v : image.getpoint(x, y)) out.push_back(static_cast<int>(v));
  return out;
}

namespace {
// The frame header (SOFn marker and its segment) of a JPEG, or n = -1.
std::pair<int, std::string_view> jpeg_frame(std::string_view bytes) {
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return {-1, {}};
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    const size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return {marker - 0xC0, bytes.substr(at + 4, length - 2)};
    at += 2 + length;
  }
  return {-1, {}};
}
}  // namespace

bool jpeg_is_baseline(std::string_view bytes) {
  if (bytes.substr(0, 2) != "\xFF\xD8") return false;
  const int n = jpeg_frame(bytes).first;
  return n == 0 || n == 1;
}

int jpeg_components(std::string_view bytes) {
  auto [n, segment] = jpeg_frame(bytes);
  if (n < 0 || segment.size() < 6) return 0;
  return static_cast<unsigned char>(segment[5]);
}

int png_colour_type(std::string_view bytes) { return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1; }
int png_bit_depth(std::string_view bytes) { return bytes.size() > 24 ? static_cast<unsigned char>(bytes[24]) : -1; }

}  // namespace kestrune::testing
