#include "imaging/png_plain.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/png_palette.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

struct PlainHeader {
  int width = 0, height = 0, bands = 0;
};

// The header and the IDAT chunks' data, every chunk's CRC checked;
// nothing for a PNG this decoder leaves to libvips.
std::optional<PlainHeader> read_chunks(std::string_view png, std::vector<std::string_view>& idat) {
  if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  std::optional<PlainHeader> header;
  for (std::size_t at = 8;;) {
    if (png.size() - at < 12) return std::nullopt;  // cut short before IEND
    const std::uint32_t length = be32(png, at);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4)));
    if (crc != be32(png, at + 8 + length)) return std::nullopt;
    at += 12 + static_cast<std::size_t>(length);
    if (type == "IHDR") {
      if (header || length != 13) return std::nullopt;
      const auto colour = static_cast<std::uint8_t>(data[9]);
      // Bit depth 8; deflate, the one filter method, no interlace.
      if (data[8] != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return std::nullopt;
      const int bands = colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : colour == 6 ? 4 : 0;
      const std::uint32_t width = be32(data, 0), height = be32(data, 4);
      if (bands == 0 || width == 0 || height == 0 || width > 0x7fffffffU || height > 0x7fffffffU) return std::nullopt;
      header = PlainHeader{static_cast<int>(width), static_cast<int>(height), bands};
    } else if (!header) {
      return std::nullopt;  // IHDR comes first
    } else if (type == "IDAT") {
      idat.push_back(data);
    } else if (type == "IEND") {
      return idat.empty() ? std::nullopt : header;
    } else if (type == "eXIf" || type == "iCCP" || (static_cast<std::uint8_t>(type[0]) & 0x20) == 0) {
      // An orientation to apply, a profile whose colours the libvips path
      // converts, or a critical chunk this decoder does not know.
      if (type != "PLTE") return std::nullopt;  // a suggested palette changes nothing
    }
  }
}

std::uint8_t paeth_of(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// A pixel's bands as 16-bit lanes. Four bytes are read where the row has
// them (for three bands the fourth lane is never stored): a load of the exact
// size would be put together from bytes on the stack, and stall.
template <std::size_t Bpp>
__m128i load_pixel(const std::uint8_t* p, bool four_readable) {
  std::uint32_t v = 0;
  if (Bpp == 4 || four_readable)
    std::memcpy(&v, p, 4);
  else
    std::memcpy(&v, p, Bpp);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// Paeth undone a pixel at a time, its bands side by side in one register.
template <std::size_t Bpp>
void unpaeth_pixels(std::uint8_t* row, const std::uint8_t* above, std::size_t length) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (std::size_t i = 0; i < length; i += Bpp) {
    const bool four_readable = i + 4 <= length;
    const __m128i b = load_pixel<Bpp>(above + i, four_readable);
    const __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    const __m128i predicted = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
    const __m128i x =
        _mm_and_si128(_mm_add_epi16(load_pixel<Bpp>(row + i, four_readable), predicted), _mm_set1_epi16(0xFF));
    const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(x, x)));
    std::memcpy(row + i, &packed, Bpp);
    a = x;
    c = b;
  }
}

#endif

// One row's filter undone in place; `above` is the row before, unfiltered
// (zeros for the first). False for a filter type PNG does not have.
bool unfilter_row(int type, std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i] / 2);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + (row[i - bpp] + above[i]) / 2);
      return true;
    case 4:
#if defined(__SSE2__)
      if (bpp == 4) {
        unpaeth_pixels<4>(row, above, length);
        return true;
      }
      if (bpp == 3) {
        unpaeth_pixels<3>(row, above, length);
        return true;
      }
#endif
      for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + paeth_of(row[i - bpp], above[i], above[i - bpp]));
      return true;
    default:
      return false;
  }
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

void free_pixels(VipsImage*, gpointer pixels) { g_free(pixels); }

// Each pixel of `bands` samples, the last its alpha, blended onto white and
// written without the alpha from the start of the same buffer (the output
// stays behind what it reads). libvips' flatten takes the quotient by the
// alpha's maximum and truncates it: the integer quotient is the same, since
// no sum lies within 1/255 of a whole number unless it is one.
#if defined(__SSE2__)
// The same for RGBA, four pixels at a time, in 16-bit lanes: c * a plus
// 255 * (255 - a) stays within 255 * 255, and (t + 1 + (t >> 8)) >> 8 is
// t / 255 truncated for every such t. Each pixel's three bytes are stored as
// four, the fourth overwritten by the next pixel (or the next group's): still
// behind every byte not yet read. Returns the pixels done.
std::size_t rgba_onto_white_sse2(std::uint8_t* pixels, std::size_t count) {
  const __m128i zero = _mm_setzero_si128(), white = _mm_set1_epi16(255), one = _mm_set1_epi16(1);
  auto blend = [&](__m128i v) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(v, alpha), _mm_mullo_epi16(white, _mm_sub_epi16(white, alpha)));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
  };
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i));
    __m128i blended = _mm_packus_epi16(blend(_mm_unpacklo_epi8(four, zero)), blend(_mm_unpackhi_epi8(four, zero)));
    std::uint8_t* out = pixels + 3 * i;
    for (int p = 0; p < 4; ++p, out += 3, blended = _mm_srli_si128(blended, 4)) {
      const auto pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(blended));
      std::memcpy(out, &pixel, 4);
    }
  }
  return i;
}
#endif

void plain_png_onto_white(std::uint8_t* pixels, std::size_t count, std::size_t bands) {
  const std::size_t colours = bands - 1;
  std::size_t done = 0;
#if defined(__SSE2__)
  if (bands == 4) done = rgba_onto_white_sse2(pixels, count);
#endif
  std::uint8_t* out = pixels + done * colours;
  const std::uint8_t* in = pixels + done * bands;
  for (std::size_t i = done; i < count; ++i, in += bands, out += colours) {
    const unsigned alpha = in[colours];
    for (std::size_t c = 0; c < colours; ++c)
      out[c] = static_cast<std::uint8_t>((in[c] * alpha + 255u * (255u - alpha)) / 255u);
  }
}

std::optional<DecodedPicture> plain_png_decoding(std::string_view bytes, bool on_white) {
  std::vector<std::string_view> chunks;
  const std::optional<PlainHeader> header = read_chunks(bytes, chunks);
  if (!header) return std::nullopt;
  std::string joined;  // the stream, when it spans several chunks
  if (chunks.size() > 1) {
    // Sized once: grown chunk by chunk it was copied over and over into
    // new memory, as much work as inflating it.
    std::size_t length = 0;
    for (const std::string_view chunk : chunks) length += chunk.size();
    joined.reserve(length);
    for (const std::string_view chunk : chunks) joined.append(chunk);
  }
  const std::string_view idat = chunks.size() > 1 ? std::string_view(joined) : chunks.front();
  check_declared_size(bytes, USER_IMAGE_LIMITS);
  const std::size_t bpp = static_cast<std::size_t>(header->bands);
  const std::size_t stride = static_cast<std::size_t>(header->width) * bpp;
  const std::size_t height = static_cast<std::size_t>(header->height);

  DecodedPicture out;
  out.format = ImageFormat::png;
  out.lease = image_pixel_budget().acquire(static_cast<long long>(header->width) * header->height);
  // The rows are unfiltered where they were inflated, each moved down over
  // the filter bytes before it, so one buffer holds the picture.
  const std::size_t inflated_size = (stride + 1) * height;
  auto* pixels = static_cast<std::uint8_t*>(g_malloc(inflated_size));
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> owned(pixels, [](std::uint8_t* p) { g_free(p); });
  const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
  if (!inflater) throw std::bad_alloc();
  std::size_t inflated = 0;
  if (libdeflate_zlib_decompress(inflater.get(), idat.data(), idat.size(), pixels, inflated_size, &inflated) !=
          LIBDEFLATE_SUCCESS ||
      inflated != inflated_size)
    return std::nullopt;
  const std::vector<std::uint8_t> zeros(stride, 0);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels + y * stride;
    const std::uint8_t* in = pixels + y * (stride + 1);
    const int type = in[0];
    std::memmove(row, in + 1, stride);
    if (!unfilter_row(type, row, y > 0 ? row - stride : zeros.data(), stride, bpp)) return std::nullopt;
  }
  int bands = header->bands;
  if (on_white && bands == 4) {
    plain_png_onto_white(pixels, static_cast<std::size_t>(header->width) * height, bpp);
    --bands;
  }
  VipsImage* image = vips_image_new_from_memory(pixels, static_cast<std::size_t>(header->width) * height *
                                                            static_cast<std::size_t>(bands),
                                                header->width, header->height, bands, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  g_signal_connect(image, "postclose", G_CALLBACK(free_pixels), owned.release());
  const VipsInterpretation kind = header->bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  out.image = VImage(image).copy(VImage::option()->set("interpretation", kind));
  return out;
}

}  // namespace

std::optional<DecodedPicture> decode_plain_png(std::string_view bytes) { return plain_png_decoding(bytes, false); }

std::optional<DecodedPicture> decode_plain_png_on_white(std::string_view bytes) {
  return plain_png_decoding(bytes, true);
}

}  // namespace kestrune::imaging
