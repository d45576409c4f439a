// The encoders of image_bytes.h. Each is handed the pixels without a single
// metadata field, so that nothing of a seller's photo (its place, its camera)
// leaves in a result or an upload copy.
#include "imaging/image_bytes.h"

#include <avif/avif.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "imaging/byte_fields.h"
#include "imaging/jpeg_memory.h"
#include "imaging/png_filtered.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

struct AvifEncoderDeleter {
  void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct AvifImageDeleter {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};

// The encoder named by `suffix`, its output kept where it wrote it.
EncodedBytes encode_with(const VImage& image, const char* suffix, vips::VOption* options) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(suffix, &buffer, &length, options);
  return EncodedBytes(buffer, length);
}

// A header of the same pixels without a single metadata field: EXIF (with
// GPS), XMP, IPTC, the colour profile, text chunks, the orientation. Some
// encoders write such fields whatever "strip" says (WebP keeps EXIF and XMP in
// libvips 8.14), so none is left for them to find.
VImage without_metadata(const VImage& image) {
  VImage out = image.copy();
  gchar** fields = vips_image_get_fields(out.get_image());
  for (gchar** field = fields; *field; ++field) vips_image_remove(out.get_image(), *field);
  g_strfreev(fields);
  return out;
}

// WebP bytes without their EXIF, XMP and colour profile chunks, and without
// the flags that announce them. libvips 8.14 writes an EXIF chunk of its own
// making into every WebP, "strip" or not.
std::string webp_without_metadata(std::string webp) {
  constexpr std::size_t HEADER = 12;  // "RIFF", size, "WEBP"
  constexpr std::uint8_t ICC_FLAG = 0x20, EXIF_FLAG = 0x08, XMP_FLAG = 0x04;
  if (webp.size() < HEADER || webp.compare(0, 4, "RIFF") != 0 || webp.compare(8, 4, "WEBP") != 0) return webp;
  std::string out = webp.substr(0, HEADER);
  for (std::size_t at = HEADER; at + 8 <= webp.size();) {
    const std::string_view id(webp.data() + at, 4);
    const std::size_t length = le32(webp, at + 4);
    const std::size_t whole = 8 + length + (length & 1);
    if (length > webp.size() - at - 8) return webp;  // not a container we wrote
    if (id != "EXIF" && id != "XMP " && id != "ICCP") {
      out.append(webp, at, std::min(whole, webp.size() - at));
      if (id == "VP8X" && length >= 1) {
        const std::size_t flags = out.size() - std::min(whole, webp.size() - at) + 8;
        out[flags] = static_cast<char>(static_cast<std::uint8_t>(out[flags]) & ~(ICC_FLAG | EXIF_FLAG | XMP_FLAG));
      }
    }
    at += whole;
  }
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

EncodedBytes::EncodedBytes(EncodedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

EncodedBytes& EncodedBytes::operator=(EncodedBytes&& other) noexcept {
  if (this != &other) {
    g_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

EncodedBytes::~EncodedBytes() { g_free(data_); }

namespace {

EncodedBytes jpeg_bytes(const VImage& image, int quality, bool progressive, bool optimise = true) {
  if (!progressive)
    if (std::optional<EncodedBytes> bytes = encode_jpeg_from_memory(image, quality, optimise)) return std::move(*bytes);
  return encode_with(without_metadata(image), ".jpg",
                     VImage::option()
                         ->set("Q", quality)
                         ->set("optimize_coding", optimise)
                         ->set("interlace", progressive)
                         ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                         ->set("strip", true));
}

}  // namespace

EncodedBytes encode_jpeg_bytes(const VImage& image, int quality) { return jpeg_bytes(image, quality, false); }

EncodedBytes encode_standard_jpeg_bytes(const VImage& image, int quality) {
  return jpeg_bytes(image, quality, false, false);
}

EncodedBytes encode_progressive_jpeg_bytes(const VImage& image, int quality) {
  return jpeg_bytes(image, quality, true);
}

std::string encode_jpeg(const VImage& image, int quality) { return std::string(encode_jpeg_bytes(image, quality).view()); }

std::string encode_png(const VImage& image, int compression) {
  // Each row with the filter that suits it best, as libpng chooses when asked:
  // rows written unfiltered come out about a third larger for photos.
  if (image.format() == VIPS_FORMAT_UCHAR && image.bands() >= 1 && image.bands() <= 4)
    return encode_filtered_png(without_metadata(image), compression);
  return std::string(encode_with(without_metadata(image), ".png",
                                 VImage::option()
                                     ->set("compression", compression)
                                     ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                                     ->set("strip", true))
                         .view());
}

std::string encode_webp(const VImage& image, int quality, int effort) {
  const EncodedBytes webp = encode_with(
      without_metadata(image), ".webp",
      VImage::option()->set("Q", quality)->set("effort", effort)->set("lossless", false)->set("strip", true));
  return webp_without_metadata(std::string(webp.view()));
}

std::string encode_avif(const VImage& image, int quality) {
  // Only the pixels are handed to libavif, so no metadata can follow them.
  const VImage rgb = to_srgb8(image).copy_memory();
  const bool alpha = rgb.bands() == 4;
  const auto width = static_cast<std::uint32_t>(rgb.width());
  const auto height = static_cast<std::uint32_t>(rgb.height());

  std::unique_ptr<avifImage, AvifImageDeleter> target(avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444));
  if (!target) throw std::bad_alloc();
  avifRGBImage source;
  avifRGBImageSetDefaults(&source, target.get());
  source.depth = 8;
  source.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  source.pixels = static_cast<std::uint8_t*>(const_cast<void*>(rgb.data()));
  source.rowBytes = width * (alpha ? 4u : 3u);
  if (avifImageRGBToYUV(target.get(), &source) != AVIF_RESULT_OK) throw Error("AVIF 图片编码失败。");

  std::unique_ptr<avifEncoder, AvifEncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) throw std::bad_alloc();
  const int q = std::clamp(quality, 0, 100);
  const int quantizer = ((100 - q) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
  encoder->maxThreads = 1;
  encoder->speed = 8;
  encoder->minQuantizer = encoder->maxQuantizer = quantizer;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult result = avifEncoderWrite(encoder.get(), target.get(), &output);
  std::string bytes;
  if (result == AVIF_RESULT_OK) bytes.assign(reinterpret_cast<const char*>(output.data), output.size);
  avifRWDataFree(&output);
  if (result != AVIF_RESULT_OK) throw Error("AVIF 图片编码失败。");
  return bytes;
}

}  // namespace kestrune::imaging
