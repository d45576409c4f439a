#include "imaging/image_bytes.h"

#include <avif/avif.h>
#include <fmt/format.h>
#include <glib.h>
#include <vips/vector.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imaging/byte_fields.h"
#include "imaging/gif_frames.h"
#include "imaging/jpeg_memory.h"
#include "imaging/lanczos.h"
#include "imaging/lanczos_reduce.h"
#include "imaging/output_colours.h"
#include "imaging/png_filtered.h"
#include "platform/allocator.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

constexpr const char* UNIDENTIFIED_MESSAGE = "无法识别的图片数据，或图片文件已损坏。";
// How much of a file is read to tell its format; an AVIF "ftyp" box with a long
// brand list still fits.
constexpr std::size_t SNIFF_BYTES = 512;

[[noreturn]] void throw_unidentified() {
  throw ImageUnidentified(UNIDENTIFIED_MESSAGE, {.kinds = kinds_of(Kind::image_unidentified)});
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// PNG colour types 0 (grey) and 2 (RGB): a tRNS chunk there names one colour
// key, which the decoder turns into an alpha band.
bool png_colour_key_type(std::string_view head) {
  if (head.size() < 26 || head.substr(12, 4) != "IHDR") return false;
  const std::uint8_t colour_type = byte_at(head, 25);
  return colour_type == 0 || colour_type == 2;
}

// Where the encoded data comes from: a file, or bytes that outlive the image.
struct Source {
  const std::filesystem::path* file = nullptr;
  std::string_view bytes;
};

VipsFailOn fail_on_of(const DecodeLimits& limits) {
  return limits.damaged_data_fails ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_TRUNCATED;
}

// How far a decoder reduces the stored picture while it decodes: JPEG by a
// whole factor of 1, 2, 4 or 8, WebP by any scale.
struct Reduction {
  int jpeg_shrink = 1;
  double webp_scale = 1.0;
};

VImage open_lazy(ImageFormat format, const Source& source, VipsAccess access, VipsFailOn fail_on,
                 Reduction reduction = {}) {
  auto options = [access, fail_on, format, reduction] {
    vips::VOption* o = VImage::option()->set("access", access)->set("fail_on", fail_on);
    if (format == ImageFormat::jpeg && reduction.jpeg_shrink > 1) o->set("shrink", reduction.jpeg_shrink);
    if (format == ImageFormat::webp && reduction.webp_scale < 1.0) o->set("scale", reduction.webp_scale);
    return o;
  };
  if (source.file) {
    const char* name = source.file->c_str();
    switch (format) {
      case ImageFormat::jpeg: return VImage::jpegload(name, options());
      case ImageFormat::png: return VImage::pngload(name, options());
      case ImageFormat::gif: return VImage::gifload(name, options());
      case ImageFormat::webp: return VImage::webpload(name, options());
      case ImageFormat::tiff: return VImage::tiffload(name, options());
      case ImageFormat::bmp: return VImage::magickload(name, options());
      default: throw_unidentified();
    }
  }
  VipsBlob* blob = vips_blob_new(nullptr, source.bytes.data(), source.bytes.size());
  std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> hold(blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
  switch (format) {
    case ImageFormat::jpeg: return VImage::jpegload_buffer(blob, options());
    case ImageFormat::png: return VImage::pngload_buffer(blob, options());
    case ImageFormat::gif: return VImage::gifload_buffer(blob, options());
    case ImageFormat::webp: return VImage::webpload_buffer(blob, options());
    case ImageFormat::tiff: return VImage::tiffload_buffer(blob, options());
    case ImageFormat::bmp: return VImage::magickload_buffer(blob, options());
    default: throw_unidentified();
  }
}

bool animated(ImageFormat format) { return format == ImageFormat::gif || format == ImageFormat::webp; }

[[noreturn]] void throw_too_large(const DeclaredSize& size) {
  const std::string frames = size.frames > 1 ? fmt::format("，共 {} 帧", size.frames) : std::string();
  throw ImageTooLarge(fmt::format("图片声明的尺寸为 {}×{} 像素{}，超出可处理的范围。", size.width, size.height, frames));
}

// The encoded picture a header came from: its format, first bytes and whole size.
struct Encoded {
  ImageFormat format = ImageFormat::unknown;
  std::string_view head;
  std::uint64_t size = 0;
};

void hold_against(const DeclaredSize& size, const DecodeLimits& limits, const Encoded& encoded = {}) {
  const long long pixels = size.width * size.height;  // each side fits 31 bits
  const bool too_many =
      pixels > limits.max_pixels ||
      (size.frames > 1 && pixels > 0 && size.frames > limits.max_animation_pixels / pixels);
  if (too_many) throw_too_large(size);
  // At most 2^31 pixels of at most 10 bands of 8 bytes: no overflow.
  if (size.bands > 0 && size.sample_bytes > 0 &&
      pixels * size.bands * size.sample_bytes > limits.max_sample_bytes)
    throw_too_large(size);
  if (limits.honest_sizes_only && encoded.format != ImageFormat::unknown &&
      !honestly_held(encoded.format, encoded.head, encoded.size, size))
    throw_too_large(size);
}

std::uint64_t file_size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// Every frame a GIF declares, before the decoder sees one: the decoder makes a
// canvas of the first frame when it outgrows the screen, so the screen alone
// bounds nothing.
void hold_gif_frames(std::string_view bytes, const DecodeLimits& limits) {
  const GifLayout layout = read_gif_layout(bytes);
  const long long count = static_cast<long long>(layout.frames.size());
  long long sum = 0;
  bool outside = false;
  for (const GifFrameBox& frame : layout.frames) {
    // Sides are 16-bit: no product here overflows.
    const long long right = frame.left + frame.width, bottom = frame.top + frame.height;
    const long long canvas_width = std::max(layout.screen_width, right);
    const long long canvas_height = std::max(layout.screen_height, bottom);
    if (frame.width * frame.height > limits.max_pixels) throw_too_large({frame.width, frame.height, count});
    if (canvas_width * canvas_height > limits.max_pixels) throw_too_large({canvas_width, canvas_height, count});
    sum += frame.width * frame.height;
    if (count > 1 && sum > limits.max_animation_pixels) throw_too_large({frame.width, frame.height, count});
    outside = outside || right > layout.screen_width || bottom > layout.screen_height;
  }
  if (outside && limits.damaged_data_fails)
    throw ImageFrameOutsideCanvas(UNIDENTIFIED_MESSAGE, {.kinds = kinds_of(Kind::image_unidentified)});
}

// The frame check for the formats that need one, from bytes or a file.
void hold_frames(ImageFormat format, const Source& source, const DecodeLimits& limits);
std::string read_head(const std::filesystem::path& file, std::size_t count);

// The header of a lazily opened picture: its canvas, and for the formats that
// animate, its frame count.
DeclaredSize declared_size(const VImage& header, ImageFormat format) {
  DeclaredSize size{header.width(), header.height(), 1, header.bands(),
                    static_cast<int>(vips_format_sizeof(header.format()))};
  if (animated(format) && header.get_typeof(VIPS_META_N_PAGES) != 0)
    size.frames = std::max(1, header.get_int(VIPS_META_N_PAGES));
  return size;
}

int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return image.get_int(VIPS_META_ORIENTATION);
}

struct Upright {
  VImage image;
  bool whole = false;  // the decoder holds the whole picture to turn it
};

// Opens lazily, holds the header against the limits and turns the picture
// upright. Orientations 1 and 2 (a mirror within each row) read the rows in
// order, so the decoder can stream; every other turn needs the whole picture,
// so it is opened for random access.
Upright open_upright(ImageFormat format, const Source& source, const DecodeLimits& limits, Reduction reduction = {},
                     Orientation turn = Orientation::upright) {
  const VipsFailOn fail_on = fail_on_of(limits);
  hold_frames(format, source, limits);
  Upright out{open_lazy(format, source, VIPS_ACCESS_SEQUENTIAL, fail_on, reduction)};
  // The size as stored, not as the decoder reduces it.
  const std::string head = source.file ? read_head(*source.file, SNIFF_BYTES) : std::string();
  const Encoded encoded{format, source.file ? std::string_view(head) : source.bytes,
                        source.file ? file_size_of(*source.file) : source.bytes.size()};
  if (reduction.jpeg_shrink == 1 && reduction.webp_scale >= 1.0)
    hold_against(declared_size(out.image, format), limits, encoded);
  if (turn == Orientation::as_stored) return out;
  const int orientation = orientation_of(out.image);
  if (orientation <= 1 || orientation > 8) return out;
  if (orientation > 2) {
    out.image = open_lazy(format, source, VIPS_ACCESS_RANDOM, fail_on, reduction);
    out.whole = true;
  }
  out.image = out.image.autorot();
  return out;
}

struct AvifDecoderDeleter {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

using AvifDecoderPtr = std::unique_ptr<avifDecoder, AvifDecoderDeleter>;

// A parsed AVIF: its header read and held against the limits, no pixel decoded
// yet. libavif itself refuses more than MAX_DECODE_PIXELS while parsing.
AvifDecoderPtr parse_avif(std::string_view bytes, const DecodeLimits& limits) {
  AvifDecoderPtr decoder(avifDecoderCreate());
  if (!decoder) throw std::bad_alloc();
  decoder->maxThreads = 1;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  decoder->imageSizeLimit = static_cast<std::uint32_t>(MAX_DECODE_PIXELS);
  if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
          AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
    throw_unidentified();
  // Decoded to 8-bit RGB, with an alpha band when there is an alpha plane.
  hold_against({decoder->image->width, decoder->image->height, std::max(1, decoder->imageCount),
                decoder->image->alphaPlane ? 4 : 3, 1},
               limits, {ImageFormat::avif, bytes, bytes.size()});
  return decoder;
}

VImage decode_avif(std::string_view bytes, PixelLease& lease, const DecodeLimits& limits) {
  AvifDecoderPtr decoder = parse_avif(bytes, limits);
  lease = image_pixel_budget().acquire(static_cast<long long>(decoder->image->width) * decoder->image->height);
  if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) throw_unidentified();

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoder->image);
  rgb.depth = 8;
  rgb.format = decoder->image->alphaPlane ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  // The pixels are converted straight into memory the image then owns.
  const int bands = static_cast<int>(avifRGBImagePixelSize(&rgb));
  const int width = static_cast<int>(rgb.width), height = static_cast<int>(rgb.height);
  rgb.rowBytes = static_cast<std::uint32_t>(width * bands);
  const std::size_t length = static_cast<std::size_t>(rgb.rowBytes) * static_cast<std::size_t>(height);
  std::unique_ptr<void, void (*)(void*)> pixels(g_try_malloc(length), g_free);
  if (!pixels) throw std::bad_alloc();
  rgb.pixels = static_cast<std::uint8_t*>(pixels.get());
  if (avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK) throw_unidentified();
  VImage image = VImage::new_from_memory_steal(pixels.release(), length, width, height, bands, VIPS_FORMAT_UCHAR);
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string read_head(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("无法打开图片文件。", {.kinds = kinds_of(Kind::file_not_found)});
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) throw Error("无法打开图片文件。", {.kinds = kinds_of(Kind::file_not_found)});
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void hold_frames(ImageFormat format, const Source& source, const DecodeLimits& limits) {
  if (format != ImageFormat::gif) return;
  if (source.file)
    hold_gif_frames(read_whole(*source.file), limits);
  else
    hold_gif_frames(source.bytes, limits);
}

VImage drop_alpha(const VImage& image) { return image.extract_band(0, VImage::option()->set("n", image.bands() - 1)); }

bool is_colour_space(VipsInterpretation interpretation) {
  switch (interpretation) {
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_HSV:
    case VIPS_INTERPRETATION_scRGB:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
std::atomic<ImageLibraryOpener> image_library_opener{nullptr};
}  // namespace

void set_image_library_opener(ImageLibraryOpener opener) { image_library_opener.store(opener); }

void ensure_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const ImageLibraryOpener open = image_library_opener.load()) {
      const std::string failure = open();
      if (!failure.empty()) throw Error("图片处理组件无法启动：" + failure);
    }
    if (VIPS_INIT("kestrune") != 0) {
      std::string detail = vips_error_buffer();
      vips_error_clear();
      throw Error("图片处理组件无法启动：" + detail);
    }
    // Every picture is new, so the operation cache would only keep pixels of
    // finished work alive: switch it off and memory stays flat over a batch.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // One picture is worked on by the thread that asked for it; the callers'
    // worker pools use the cores. Per-picture worker threads of libvips would
    // multiply that pool, and with several of them a decode error in one can go
    // unreported, so truncated data would pass for a grey picture.
    vips_concurrency_set(1);
    // No run-time compiled code: the system's liborc (0.4.33 here) holds its
    // lock only while it looks for free code memory, then marks, splits and
    // later merges and frees that chunk's record without it, and libvips
    // compiles and frees a program for every shrink of 8-bit pixels. Shrinks
    // on several task threads at once could take one chunk twice and wrote
    // into freed records, and glibc aborted a later allocation
    // ("malloc_consolidate(): unaligned fastbin chunk detected"). libvips'
    // own C loops do the same work.
    vips_vector_set_enabled(FALSE);
    // The program sets this at start; a test or tool that only does picture
    // work gets the same allocator behaviour here.
    platform::configure_allocator();
  });
}

ImageFormat sniff_image_format(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.size() >= 3 && byte_at(head, 0) == 0xFF && byte_at(head, 1) == 0xD8 && byte_at(head, 2) == 0xFF)
    return ImageFormat::jpeg;
  if (starts_with(head, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::png;
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return ImageFormat::gif;
  if (head.size() >= 12 && starts_with(head, "RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return ImageFormat::webp;
  if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv)) return ImageFormat::tiff;
  if (head.size() >= 18 && starts_with(head, "BM"sv)) {
    // "BM" alone is too weak: the info header that follows has one of a few sizes.
    const std::uint32_t info = le32(head, 14);
    if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124)
      return ImageFormat::bmp;
  }
  avifROData data{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()};
  if (head.size() >= 12 && avifPeekCompatibleFileType(&data)) return ImageFormat::avif;
  return ImageFormat::unknown;
}

void hold_output_size(long long width, long long height, int bands, int copies) {
  const double bytes = static_cast<double>(width) * static_cast<double>(height) * bands * copies;
  if (bytes > static_cast<double>(MAX_DECODE_SAMPLE_BYTES)) throw_too_large({width, height, 1});
}

bool honestly_held(ImageFormat format, std::string_view head, std::uint64_t encoded, const DeclaredSize& size) {
  const double pixels = static_cast<double>(size.width) * static_cast<double>(size.height);
  if (pixels <= 1e6) return true;
  const double bytes = static_cast<double>(encoded);
  if (format == ImageFormat::png && head.size() >= 26 && head.substr(12, 4) == "IHDR") {
    // Deflate's longest match of 258 bytes in a code of two bits gives
    // about 1,032 inflated bytes a byte: the filtered rows can be no more.
    const int depth = byte_at(head, 24);
    int channels = 0;
    switch (byte_at(head, 25)) {
      case 0: channels = 1; break;
      case 2: channels = 3; break;
      case 3: channels = 1; break;
      case 4: channels = 2; break;
      case 6: channels = 4; break;
      default: return true;  // the decoder refuses it
    }
    const double row = 1.0 + std::ceil(static_cast<double>(size.width) * channels * depth / 8.0);
    return row * static_cast<double>(size.height) <= bytes * 1100.0;
  }
  return pixels <= bytes * 4096.0;
}

DeclaredSize check_declared_size(std::string_view bytes, const DecodeLimits& limits, std::uint64_t whole_size) {
  ensure_image_library();
  const ImageFormat format = sniff_image_format(bytes.substr(0, SNIFF_BYTES));
  if (format == ImageFormat::unknown) throw_unidentified();
  if (format == ImageFormat::avif) {
    const AvifDecoderPtr decoder = parse_avif(bytes, limits);
    return {decoder->image->width, decoder->image->height, std::max(1, decoder->imageCount)};
  }
  hold_frames(format, {nullptr, bytes}, limits);
  try {
    const DeclaredSize size =
        declared_size(open_lazy(format, {nullptr, bytes}, VIPS_ACCESS_SEQUENTIAL, fail_on_of(limits)), format);
    hold_against(size, limits, {format, bytes, std::max<std::uint64_t>(whole_size, bytes.size())});
    return size;
  } catch (const vips::VError&) {
    vips_error_clear();
    throw_unidentified();
  }
}

namespace {

// open_image_bytes for the formats libvips decodes, the decoder reducing the
// picture by `reduction` as it decodes.
void open_with_libvips(DecodedPicture& out, std::string_view bytes, const DecodeLimits& limits,
                       Reduction reduction, Orientation orientation = Orientation::upright) {
  try {
    const Upright upright = open_upright(out.format, {nullptr, bytes}, limits, reduction, orientation);
    out.image = upright.image;
    // Telling the alpha a GIF decoder adds to an opaque frame from real
    // transparency reads every pixel, so a GIF is decoded whole first.
    const bool gif_alpha = out.format == ImageFormat::gif && has_alpha_band(out.image);
    if (upright.whole || gif_alpha)
      out.lease = image_pixel_budget().acquire(static_cast<long long>(out.image.width()) * out.image.height());
    if (gif_alpha) {
      out.image = out.image.copy_memory();
      if (out.image[out.image.bands() - 1].min() >= 255.0) out.image = drop_alpha(out.image);
    }
    out.image = in_output_colours(out.image);
  } catch (const vips::VError&) {
    vips_error_clear();
    throw_unidentified();
  }
  if (out.format == ImageFormat::png && png_colour_key_type(bytes) && has_alpha_band(out.image))
    out.image = drop_alpha(out.image);
}

// The largest reduction the decoder can make of a stored `width` x `height`
// picture that leaves it at least twice `target_width` x `target_height`. The
// codec's own reduction averages blocks, which folds fine detail into moiré
// at any margin the kernel is left (a zone plate reduced by 64 loses over
// half a decibel even when JPEG halves it alone): pictures whose pixels are
// kept are decoded whole and reduced by the kernel; only the completeness
// check, whose pixels are thrown away, decodes reduced.
Reduction reduction_for(ImageFormat format, int width, int height, int target_width, int target_height) {
  Reduction r;
  if (width <= 0 || height <= 0 || target_width <= 0 || target_height <= 0) return r;
  const long long least_width = 2LL * target_width, least_height = 2LL * target_height;
  if (format == ImageFormat::jpeg) {
    for (int shrink : {8, 4, 2}) {
      // libjpeg rounds a reduced side up.
      if ((width + shrink - 1) / shrink >= least_width && (height + shrink - 1) / shrink >= least_height) {
        r.jpeg_shrink = shrink;
        break;
      }
    }
  } else if (format == ImageFormat::webp) {
    const double scale = std::max(static_cast<double>(least_width) / width, static_cast<double>(least_height) / height);
    if (scale < 1.0) r.webp_scale = scale;
  }
  return r;
}

// The reduction for a picture read from `source` whose upright result is to
// be `target` (a quarter turn swaps the stored sides); the header alone is
// read and held against the limits.
Reduction reduction_towards(ImageFormat format, const Source& source, const DecodeLimits& limits,
                            const std::function<TargetSize(int, int)>& target_of, TargetSize& target,
                            Orientation turn = Orientation::upright) {
  const VImage header = open_lazy(format, source, VIPS_ACCESS_SEQUENTIAL, fail_on_of(limits));
  const std::string head = source.file ? read_head(*source.file, SNIFF_BYTES) : std::string();
  hold_against(declared_size(header, format), limits,
               {format, source.file ? std::string_view(head) : source.bytes,
                source.file ? file_size_of(*source.file) : source.bytes.size()});
  const int orientation = turn == Orientation::upright ? orientation_of(header) : 1;
  const bool turned = orientation >= 5 && orientation <= 8;  // a quarter turn swaps the sides
  const int width = header.width(), height = header.height();
  target = turned ? target_of(height, width) : target_of(width, height);
  return turned ? reduction_for(format, width, height, target.height, target.width)
                : reduction_for(format, width, height, target.width, target.height);
}

}  // namespace

DecodedPicture open_image_bytes(std::string_view bytes, const DecodeLimits& limits, Orientation orientation) {
  ensure_image_library();
  DecodedPicture out;
  out.format = sniff_image_format(bytes.substr(0, SNIFF_BYTES));
  if (out.format == ImageFormat::unknown) throw_unidentified();
  if (out.format == ImageFormat::avif) {
    out.image = decode_avif(bytes, out.lease, limits);
    return out;
  }
  open_with_libvips(out, bytes, limits, {}, orientation);
  return out;
}

namespace {

DecodedPicture decode_resized(std::string_view bytes, const SizeRule& rule, const DecodeLimits& limits,
                              const ResizeOptions& options, bool reduce_while_decoding) {
  ensure_image_library();
  DecodedPicture out;
  out.format = sniff_image_format(bytes.substr(0, SNIFF_BYTES));
  if (out.format == ImageFormat::unknown) throw_unidentified();
  auto target_of = [&rule](int width, int height) {
    const TargetSize t = rule(width, height);
    return TargetSize{std::max(1, t.width), std::max(1, t.height)};
  };
  TargetSize target;
  if (out.format == ImageFormat::avif) {
    out.image = decode_avif(bytes, out.lease, limits);
    target = target_of(out.image.width(), out.image.height());
  } else {
    Reduction reduction;
    try {
      // The header alone, to choose the reduction before a pixel is decoded.
      reduction = reduction_towards(out.format, {nullptr, bytes}, limits, target_of, target, options.orientation);
      if (!reduce_while_decoding) reduction = {};
    } catch (const vips::VError&) {
      vips_error_clear();
      throw_unidentified();
    }
    open_with_libvips(out, bytes, limits, reduction, options.orientation);
  }
  try {
    // Sized from the picture as stored, not as the decoder reduced it.
    VImage prepared = to_srgb8(out.image);
    if (options.alpha == AlphaRule::flatten_on_white) prepared = flatten_on_white(prepared);
    if (options.alpha == AlphaRule::drop) prepared = without_alpha(prepared);
    VImage fitted = resize_exact(prepared, target.width, target.height, options.shrink_kernel);
    // This thread may hold the whole picture's share already, so this never waits on it.
    PixelLease lease = image_pixel_budget().acquire(static_cast<long long>(target.width) * target.height);
    out.image = fitted.copy_memory();
    out.lease = std::move(lease);
  } catch (const vips::VError&) {
    vips_error_clear();
    throw_unidentified();
  }
  return out;
}

}  // namespace

DecodedPicture decode_image_resized(std::string_view bytes, const SizeRule& rule, const DecodeLimits& limits,
                                    const ResizeOptions& options) {
  return decode_resized(bytes, rule, limits, options, false);
}

DecodedPicture decode_image_bytes(std::string_view bytes, const DecodeLimits& limits, Orientation orientation) {
  DecodedPicture out = open_image_bytes(bytes, limits, orientation);
  if (out.format == ImageFormat::avif) return out;
  try {
    if (!out.lease.pixels())
      out.lease = image_pixel_budget().acquire(static_cast<long long>(out.image.width()) * out.image.height());
    out.image = out.image.copy_memory();
  } catch (const vips::VError&) {
    vips_error_clear();
    throw_unidentified();
  }
  return out;
}

void require_complete_picture(std::string_view bytes) {
  // Every row is decoded, so data cut short fails; a JPEG decodes at an
  // eighth of its size (the decoder stops at twice the target), which still
  // reads all of its data.
  const auto sixteenth = [](int width, int height) { return TargetSize{width / 16, height / 16}; };
  decode_resized(bytes, sixteenth, USER_IMAGE_LIMITS, {.alpha = AlphaRule::drop}, true);
}

DecodedPicture load_flattened_rgb(const std::filesystem::path& file) {
  ensure_image_library();
  const std::string head = read_head(file, SNIFF_BYTES);
  DecodedPicture out;
  out.format = sniff_image_format(head);
  if (out.format == ImageFormat::unknown) throw_unidentified();
  if (out.format == ImageFormat::avif) {
    out.image = flatten_on_white(decode_avif(read_whole(file), out.lease, USER_IMAGE_LIMITS)).copy_memory();
    return out;
  }
  if (out.format == ImageFormat::jpeg) {
    // An RGB picture needs no flattening: decoded into memory, it is done.
    const std::string bytes = read_whole(file);
    // The orientation as libvips reads it from the EXIF, which it alone applies.
    auto upright = [&bytes] {
      try {
        const int orientation = orientation_of(open_lazy(ImageFormat::jpeg, {nullptr, bytes}, VIPS_ACCESS_SEQUENTIAL,
                                                         fail_on_of(USER_IMAGE_LIMITS)));
        return orientation <= 1 || orientation > 8;
      } catch (const vips::VError&) {
        vips_error_clear();
        return false;
      }
    };
    check_declared_size(bytes, USER_IMAGE_LIMITS);
    if (std::optional<VImage> image = decode_jpeg_in_memory(bytes, USER_IMAGE_LIMITS.max_pixels, out.lease, upright)) {
      out.image = std::move(*image);
      return out;
    }
  }
  try {
    VImage image = in_output_colours(open_upright(out.format, {&file, {}}, USER_IMAGE_LIMITS).image);
    out.lease = image_pixel_budget().acquire(static_cast<long long>(image.width()) * image.height());
    if (out.format == ImageFormat::png && png_colour_key_type(head) && has_alpha_band(image)) image = drop_alpha(image);
    out.image = flatten_on_white(image).copy_memory();
  } catch (const vips::VError&) {
    vips_error_clear();
    throw_unidentified();
  }
  return out;
}

bool has_alpha_band(const VImage& image) { return image.has_alpha(); }

VImage to_srgb8(const VImage& image) {
  VImage out = image;
  if (!is_colour_space(out.interpretation()) || out.bands() < 3) {
    // Decoders tag grey and colour pictures in more than one way (and some not
    // at all); name them by band count and depth so the conversion has a route.
    const bool wide = out.format() == VIPS_FORMAT_USHORT;
    const VipsInterpretation want = out.bands() <= 2 ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                                     : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    if (out.interpretation() != want) out = out.copy(VImage::option()->set("interpretation", want));
  }
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR)
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  if (out.bands() > 4) out = out.extract_band(0, VImage::option()->set("n", 4));
  return out;
}

VImage flatten_on_white(const VImage& image) {
  VImage rgb = to_srgb8(image);
  if (rgb.bands() == 3) return rgb;
  VImage flat = rgb.flatten(VImage::option()->set("background", std::vector<double>{255.0, 255.0, 255.0}));
  if (flat.format() != VIPS_FORMAT_UCHAR) flat = flat.cast(VIPS_FORMAT_UCHAR);
  return flat;
}

VImage without_alpha(const VImage& image) {
  VImage rgb = to_srgb8(image);
  return rgb.bands() == 4 ? drop_alpha(rgb) : rgb;
}

VImage to_rgba8(const VImage& image) {
  VImage rgb = to_srgb8(image);
  if (rgb.bands() == 4) return rgb;
  return rgb.bandjoin_const({255.0});
}

namespace {

// Where the alpha rounds to nothing the colour was divided by almost nothing:
// the noise it leaves is invisible but costs a PNG bytes.
VImage without_hidden_colour(const VImage& image) {
  return (image[image.bands() - 1] == 0)
      .ifthenelse(std::vector<double>(static_cast<std::size_t>(image.bands()), 0.0), image);
}

}  // namespace

VImage resize_exact(const VImage& image, int width, int height, VipsKernel shrink_kernel, bool premultiplied_8bit) {
  if (image.width() == width && image.height() == height) return image;
  const double hscale = static_cast<double>(width) / image.width();
  const double vscale = static_cast<double>(height) / image.height();
  const bool alpha = has_alpha_band(image);
  if (alpha && premultiplied_8bit && hscale <= 1.0 && vscale <= 1.0 && shrink_kernel == VIPS_KERNEL_LANCZOS3 &&
      lanczos_reducible(image)) {
    // The premultiplied values are rounded to 8 bits in the end anyway: the
    // program's own reducer takes them at 8 bits from the start.
    return without_hidden_colour(
        lanczos_reduce_premultiplied(image, width, height).unpremultiply().rint().cast(image.format()));
  }
  VImage out = alpha ? image.premultiply() : image;
  if (hscale < 1.0 || vscale < 1.0) {
    const int shrunk_width = hscale < 1.0 ? width : image.width();
    const int shrunk_height = vscale < 1.0 ? height : image.height();
    // 8-bit pictures shrink through the program's own reducer, a strip of
    // source rows at a time; the rest (premultiplied alpha is float, other
    // kernels) through libvips' reducer, which streams too.
    if (!alpha && shrink_kernel == VIPS_KERNEL_LANCZOS3 && lanczos_reducible(out))
      out = lanczos_reduce(out, shrunk_width, shrunk_height);
    else
      out = out.resize(std::min(hscale, 1.0),
                       VImage::option()->set("vscale", std::min(vscale, 1.0))->set("kernel", shrink_kernel));
    if (out.width() != shrunk_width || out.height() != shrunk_height) {
      // The reducer rounds its output size; settle the last pixel exactly.
      out = out.crop(0, 0, std::min(shrunk_width, out.width()), std::min(shrunk_height, out.height()));
      out = out.embed(0, 0, shrunk_width, shrunk_height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
  }
  // Axes that grow: libvips would interpolate them bicubically.
  if (hscale > 1.0) out = lanczos_enlarge(out, width, true);
  if (vscale > 1.0) out = lanczos_enlarge(out, height, false);
  if (alpha) {
    if (premultiplied_8bit && image.format() == VIPS_FORMAT_UCHAR) out = out.rint().cast(VIPS_FORMAT_UCHAR);
    // A cast truncates: an opaque 255 that comes back as 254.9999 would turn
    // slightly transparent.
    out = without_hidden_colour(out.unpremultiply().rint().cast(image.format()));
  } else if (out.format() != image.format()) {
    out = out.cast(image.format());
  }
  return out;
}

bool encoded_picture_matches(std::string_view bytes, ImageFormat format, int width, int height) {
  try {
    ensure_image_library();
    if (sniff_image_format(bytes.substr(0, SNIFF_BYTES)) != format) return false;
    if (format == ImageFormat::avif) {
      PixelLease lease;
      const VImage image = decode_avif(bytes, lease, USER_IMAGE_LIMITS);
      return image.width() == width && image.height() == height;
    }
    if (format == ImageFormat::jpeg)
      if (const std::optional<bool> matches = jpeg_header_is(bytes, width, height)) return *matches;
    const VImage image = open_lazy(format, {nullptr, bytes}, VIPS_ACCESS_SEQUENTIAL, VIPS_FAIL_ON_TRUNCATED);
    return image.width() == width && image.height() == height;
  } catch (...) {
    vips_error_clear();
    return false;
  }
}

}  // namespace kestrune::imaging
