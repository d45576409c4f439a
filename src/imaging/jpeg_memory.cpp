#include "imaging/jpeg_memory.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "imaging/jpeg_codec_parts.h"
#include "imaging/output_colours.h"
#include "imaging/jpeg_symbol_counts.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

// A decoder and its errors, destroyed by the caller: libjpeg leaves a failure
// by longjmp, past any destructor.
struct Decoding {
  JpegErrors errors;
  jpeg_decompress_struct in{};
  ~Decoding() { jpeg_destroy_decompress(&in); }
};

// The header with the EXIF blocks kept, so that one can be told apart.
bool read_header(Decoding& d, std::string_view bytes) {
  use_jpeg_errors(d.in, d.errors);
  if (setjmp(d.errors.failed)) return false;
  jpeg_create_decompress(&d.in);
  jpeg_mem_src(&d.in, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&d.in, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d.in, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.in, TRUE);
  return !d.errors.warned;
}

bool has_exif(const jpeg_decompress_struct& in) {
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next)
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
      return true;
  return false;
}

// Every row into `pixels` (width x height x 3), with nothing on the stack
// that a longjmp would skip.
bool read_rows(Decoding& d, unsigned char* pixels, std::size_t stride) {
  if (setjmp(d.errors.failed)) return false;
  d.in.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.in);
  if (d.in.output_components != 3) return false;
  while (d.in.output_scanline < d.in.output_height) {
    JSAMPROW rows[JPEG_STRIP_ROWS];
    const JDIMENSION first = d.in.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(JPEG_STRIP_ROWS, d.in.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + stride * (first + i);
    jpeg_read_scanlines(&d.in, rows, count);
    // Data cut short reads on as grey rows after a warning: libvips fails there.
    if (d.errors.warned) return false;
  }
  jpeg_finish_decompress(&d.in);
  return !d.errors.warned;
}

// The encoder's output in one g_malloc'd buffer that grows as it fills, for
// EncodedBytes to take over.
struct BufferDestination {
  jpeg_destination_mgr manager{};
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
};

BufferDestination& buffer_of(j_compress_ptr codec) { return *reinterpret_cast<BufferDestination*>(codec->dest); }

void start_output(j_compress_ptr codec) {
  BufferDestination& to = buffer_of(codec);
  to.manager.next_output_byte = to.data;
  to.manager.free_in_buffer = to.capacity;
}

boolean grow_output(j_compress_ptr codec) {
  BufferDestination& to = buffer_of(codec);
  const std::size_t used = to.capacity;
  auto* grown = static_cast<unsigned char*>(g_try_realloc(to.data, used * 2));
  if (!grown) on_jpeg_error(reinterpret_cast<j_common_ptr>(codec));  // as libjpeg fails
  to.data = grown;
  to.capacity = used * 2;
  to.manager.next_output_byte = to.data + used;
  to.manager.free_in_buffer = to.capacity - used;
  return TRUE;
}

void end_output(j_compress_ptr) {}

struct Encoding {
  JpegErrors errors;
  jpeg_compress_struct out{};
  BufferDestination destination;
  JpegSymbolCounts counts;
  ~Encoding() {
    jpeg_destroy_compress(&out);
    g_free(destination.data);
  }
};

// The settings of libvips' saver for an 8-bit RGB picture written stripped:
// libjpeg's defaults (4:2:0 chroma), the quality with baseline tables, no JFIF
// header.
bool write_rows(Encoding& e, const VipsImage* image, int quality, bool optimise) {
  use_jpeg_errors(e.out, e.errors);
  if (setjmp(e.errors.failed)) return false;
  jpeg_create_compress(&e.out);
  e.out.image_width = static_cast<JDIMENSION>(image->Xsize);
  e.out.image_height = static_cast<JDIMENSION>(image->Ysize);
  e.out.input_components = 3;
  e.out.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.out);
  e.out.optimize_coding = optimise ? TRUE : FALSE;
  jpeg_set_quality(&e.out, quality, TRUE);
  e.out.write_JFIF_header = FALSE;
  e.destination.manager.init_destination = start_output;
  e.destination.manager.empty_output_buffer = grow_output;
  e.destination.manager.term_destination = end_output;
  e.out.dest = &e.destination.manager;
  jpeg_start_compress(&e.out, TRUE);
  if (optimise) count_symbols_quickly(e.out, e.counts);
  const std::size_t stride = VIPS_IMAGE_SIZEOF_LINE(image);
  while (e.out.next_scanline < e.out.image_height) {
    JSAMPROW rows[JPEG_STRIP_ROWS];
    const JDIMENSION first = e.out.next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(JPEG_STRIP_ROWS, e.out.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = image->data + stride * (first + i);
    jpeg_write_scanlines(&e.out, rows, count);
  }
  jpeg_finish_compress(&e.out);
  return true;
}

}  // namespace

std::optional<VImage> decode_jpeg_in_memory(std::string_view bytes, long long max_pixels, PixelLease& lease,
                                            const std::function<bool()>& upright) {
  if (sniff_image_format(bytes.substr(0, 16)) != ImageFormat::jpeg) return std::nullopt;
  const auto d = std::make_unique<Decoding>();
  if (!read_header(*d, bytes)) return std::nullopt;
  const jpeg_decompress_struct& in = d->in;
  if (in.data_precision != 8 || in.num_components != 3 ||
      (in.jpeg_color_space != JCS_YCbCr && in.jpeg_color_space != JCS_RGB) || (has_exif(in) && !upright()))
    return std::nullopt;
  // Pixels under another profile are converted on the libvips path.
  if (const std::string profile = jpeg_icc_profile(in); !profile.empty() && !icc_profile_is_srgb(profile))
    return std::nullopt;
  const long long pixels = static_cast<long long>(in.image_width) * in.image_height;
  if (pixels <= 0 || pixels > max_pixels) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(in.image_width) * 3;
  const std::size_t length = stride * in.image_height;
  PixelLease share = image_pixel_budget().acquire(pixels);
  std::unique_ptr<unsigned char, void (*)(void*)> data(static_cast<unsigned char*>(g_try_malloc(length)), g_free);
  if (!data) throw std::bad_alloc();
  if (!read_rows(*d, data.get(), stride)) return std::nullopt;
  VImage image = VImage::new_from_memory_steal(data.release(), length, static_cast<int>(in.image_width),
                                               static_cast<int>(in.image_height), 3, VIPS_FORMAT_UCHAR);
  // Named as the loader names its pictures; a picture made from memory is
  // "multiband" until told.
  image.get_image()->Type = VIPS_INTERPRETATION_sRGB;
  lease = std::move(share);
  return image;
}

std::optional<EncodedBytes> encode_jpeg_from_memory(const VImage& image, int quality, bool optimise) {
  const VipsImage* im = image.get_image();
  const bool in_memory = im->data && (im->dtype == VIPS_IMAGE_SETBUF || im->dtype == VIPS_IMAGE_SETBUF_FOREIGN);
  if (!in_memory || im->BandFmt != VIPS_FORMAT_UCHAR || im->Bands != 3 || im->Coding != VIPS_CODING_NONE ||
      im->Type != VIPS_INTERPRETATION_sRGB || im->Xsize <= 0 || im->Ysize <= 0)
    return std::nullopt;
  const auto e = std::make_unique<Encoding>();
  // Room for a copy of a photo at a middling quality; the buffer doubles
  // when that is not enough.
  e->destination.capacity = std::max<std::size_t>(16 * 1024, VIPS_IMAGE_SIZEOF_IMAGE(im) / 8);
  e->destination.data = static_cast<unsigned char*>(g_try_malloc(e->destination.capacity));
  if (!e->destination.data) throw std::bad_alloc();
  if (!write_rows(*e, im, quality, optimise)) return std::nullopt;
  const std::size_t written = e->destination.capacity - e->destination.manager.free_in_buffer;
  return EncodedBytes(std::exchange(e->destination.data, nullptr), written);
}

std::optional<bool> jpeg_header_is(std::string_view bytes, int width, int height) {
  if (sniff_image_format(bytes.substr(0, 16)) != ImageFormat::jpeg) return false;
  const auto d = std::make_unique<Decoding>();
  if (!read_header(*d, bytes)) return std::nullopt;
  return static_cast<int>(d->in.image_width) == width && static_cast<int>(d->in.image_height) == height;
}

}  // namespace kestrune::imaging
