#include "tools/fileops/batch_convert.h"


#include <cerrno>
#include <exception>
#include <optional>

#include "core/error.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "imaging/jpeg_same_size.h"
#include "imaging/png_palette.h"
#include "imaging/png_plain.h"
#include "platform/files.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "tools/fileops/circle_edges.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/fileops/new_file.h"
#include "tools/fileops/png_parallel.h"

namespace kestrune::tools {

using vips::VImage;

namespace {

struct NamedOutputFormat {
  std::string_view choice, suffix;
  OutputFormat format;
};

// The words of the format card's choices, each with its format and suffix.
constexpr NamedOutputFormat NAMED_OUTPUT_FORMATS[] = {
    {"JPG", ".jpg", OutputFormat::jpg},  {"PNG", ".png", OutputFormat::png},    {"WEBP", ".webp", OutputFormat::webp},
    {"BMP", ".bmp", OutputFormat::bmp},  {"TIFF", ".tiff", OutputFormat::tiff},
};

}  // namespace

std::optional<OutputFormat> output_format_named(std::string_view choice) {
  for (const NamedOutputFormat& named : NAMED_OUTPUT_FORMATS)
    if (named.choice == choice) return named.format;
  return std::nullopt;
}

std::string_view output_suffix(OutputFormat format) {
  for (const NamedOutputFormat& named : NAMED_OUTPUT_FORMATS)
    if (named.format == format) return named.suffix;
  return {};
}

namespace {

// Every lossy output is written at this quality.
constexpr int QUALITY = 95;

bool is_rgb_or_grey8(const VImage& image) {
  if (image.format() != VIPS_FORMAT_UCHAR) return false;
  const VipsInterpretation kind = image.interpretation();
  if (image.bands() == 1) return kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_MULTIBAND;
  return image.bands() == 3 && (kind == VIPS_INTERPRETATION_sRGB || kind == VIPS_INTERPRETATION_RGB);
}

// The encoded bytes for a suffix, with no metadata. Writers that store what
// they are given get the picture as it is.
std::string encode_for(const VImage& image, const std::string& suffix) {
  if (suffix == ".jpg" || suffix == ".jpeg") {
    if (imaging::has_alpha_band(image)) throw ValueError("JPEG 不能保存透明通道");
    return std::string(imaging::encode_standard_jpeg_bytes(image, QUALITY).view());
  }
  if (suffix == ".png") return imaging::encode_png(image);
  if (suffix == ".webp") return imaging::encode_webp(image, QUALITY, 4);
  if (suffix == ".avif") return imaging::encode_avif(image, QUALITY);
  std::string format = suffix == ".bmp" ? "BMP" : suffix == ".gif" ? "GIF" : "";
  void* data = nullptr;
  std::size_t length = 0;
  if (suffix == ".tif" || suffix == ".tiff") {
    if (vips_tiffsave_buffer(image.get_image(), &data, &length, "strip", TRUE, nullptr) != 0)
      throw vips::VError();
  } else if (!format.empty()) {
    if (vips_magicksave_buffer(image.get_image(), &data, &length, "format", format.c_str(), "strip", TRUE,
                               nullptr) != 0)
      throw vips::VError();
  } else {
    throw ValueError("不支持的输出格式：" + suffix);
  }
  std::string bytes(static_cast<const char*>(data), length);
  g_free(data);
  return bytes;
}

// A palette PNG written as PNG stays a palette picture: as RGBA it would take
// several times the bytes. Resized by nearest neighbour, which keeps to the
// palette's colours. Empty when the source is no palette PNG or a pixel reads
// as a colour outside its palette; `image` has then been read.
std::string kept_palette_png(std::string_view bytes, const VImage& image, const std::optional<PixelSize>& size) {
  const std::optional<imaging::PngPalette> palette = imaging::png_palette_of(bytes);
  if (!palette) return {};
  const imaging::PixelLease lease =
      imaging::image_pixel_budget().acquire(static_cast<long long>(image.width()) * image.height());
  std::optional<imaging::IndexedPicture> indexed = imaging::index_by_palette(image, *palette);
  if (!indexed) return {};
  if (size && (size->width != indexed->width || size->height != indexed->height))
    indexed = imaging::resize_nearest(*indexed, size->width, size->height);
  return imaging::encode_indexed_png(*indexed);
}

// A converted output of the source's bytes. Streamed: the rows are decoded
// as the encoder reads them, never held whole unless the orientation or the
// format needs it.
BatchOutput make_from_bytes(const std::string& bytes, const fs::path& source, const fs::path& output,
                            const Conversion& conversion) {
  const std::string_view chosen_suffix = output_suffix(conversion.format);
  const bool jpeg_output = chosen_suffix == ".jpg";
  if (jpeg_output && !conversion.size) {
    // A JPEG that keeps its size and way up goes from decoder to encoder a
    // strip at a time; the bytes are those of the path below.
    if (std::optional<std::string> jpeg = imaging::jpeg_at_quality(bytes, QUALITY))
      return {std::move(*jpeg), output / fs::u8path(source.stem().string() + ".jpg"), NameTaken::next_free};
  }
  // A JPEG output of a transparent PNG is its pixels on white in any case.
  std::optional<imaging::DecodedPicture> plain =
      jpeg_output ? imaging::decode_plain_png_on_white(bytes) : imaging::decode_plain_png(bytes);
  imaging::DecodedPicture picture = plain ? std::move(*plain) : imaging::open_image_bytes(bytes);
  VImage working = picture.image;
  // An animated GIF gives its first frame, as RGBA.
  if (picture.format == imaging::ImageFormat::gif) working = imaging::to_rgba8(working);

  const std::string suffix = chosen_suffix.empty() ? text::lower(name_suffix(source.filename().string()))
                                                   : std::string(chosen_suffix);
  std::optional<PixelSize> size;
  if (conversion.size) size = resize_target(*conversion.size, working.width(), working.height());
  // An output of more samples than any photo read (a size task that grows a
  // picture) is refused before it is made: the WebP encoder takes it whole.
  const int out_width = size ? size->width : working.width(), out_height = size ? size->height : working.height();
  imaging::hold_output_size(out_width, out_height, 4);
  std::string encoded;
  if (suffix == ".png" && picture.format == imaging::ImageFormat::png) {
    encoded = kept_palette_png(bytes, working, size);
    // The rows were read: the fallback below needs them once more.
    if (encoded.empty() && imaging::png_palette_of(bytes)) working = (picture = imaging::open_image_bytes(bytes)).image;
  }
  if (encoded.empty()) {
    // A PNG output stores nearly transparent pixels in fewer bytes when their
    // premultiplied values are rounded to 8 bits first.
    if (size)
      working = imaging::resize_exact(working, size->width, size->height, VIPS_KERNEL_LANCZOS3, suffix == ".png");
    if (suffix == ".jpg" && !is_rgb_or_grey8(working)) working = imaging::flatten_on_white(working);
    encoded = encode_for(working, suffix);
  }
  return {std::move(encoded), output / fs::u8path(source.stem().string() + suffix), NameTaken::next_free};
}

}  // namespace

BatchOutput make_batch_output(const fs::path& source, const fs::path& output, const Conversion& conversion,
                              bool whole_machine) {
  if (conversion.circle) {
    const imaging::DecodedPicture opened = open_circle_source(source);
    // The source and its aligned copy are both held whole.
    imaging::hold_output_size(opened.image.width(), opened.image.height(), 4, 2);
    const VImage aligned = circle_to_edges(opened.image);
    // Encoded first: an image that cannot be encoded leaves nothing behind.
    return {encode_png_in_parallel(aligned, whole_machine ? 0 : 1),
            output / fs::u8path(source.stem().string() + ".png"), NameTaken::refuse};
  }
  const std::string bytes = read_source_bytes(source);
  try {
    return make_from_bytes(bytes, source, output, conversion);
  } catch (const vips::VError&) {
    // The rows are decoded as the encoder reads them, so a source cut short
    // past its header fails inside the encoder, as the encoder's own failure
    // would: a second reading of the source tells the two apart.
    vips_error_clear();
    imaging::require_complete_picture(bytes);
    throw;
  }
}

fs::path publish_batch_output(const BatchOutput& made) {
  return write_new_file(made.bytes, unique_target(made.wanted), made.taken);
}

fs::path convert_batch_file(const fs::path& source, const fs::path& output, const Conversion& conversion) {
  return publish_batch_output(make_batch_output(source, output, conversion));
}

}  // namespace kestrune::tools
