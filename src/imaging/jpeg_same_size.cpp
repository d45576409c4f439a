#include "imaging/jpeg_same_size.h"

#include <memory>
#include <new>
#include <vector>

#include "imaging/image_bytes.h"
#include "imaging/jpeg_codec_parts.h"
#include "imaging/output_colours.h"

namespace kestrune::imaging {

namespace {

// The encoder's output gathered into a string. (libjpeg's own memory
// destination tells where its buffer went only when the encoding ends, so a
// failure half way would leave it unknown.)
struct StringDestination {
  jpeg_destination_mgr manager{};
  std::string bytes;
  bool short_of_memory = false;
  JOCTET block[64 * 1024];
};

StringDestination& destination_of(j_compress_ptr codec) {
  return *reinterpret_cast<StringDestination*>(codec->dest);
}

void take_block(StringDestination& to, std::size_t length) {
  try {
    to.bytes.append(reinterpret_cast<const char*>(to.block), length);
  } catch (const std::bad_alloc&) {
    to.short_of_memory = true;  // no exception may cross libjpeg
  }
  to.manager.next_output_byte = to.block;
  to.manager.free_in_buffer = sizeof to.block;
}

void start_block(j_compress_ptr codec) { take_block(destination_of(codec), 0); }

boolean block_full(j_compress_ptr codec) {
  take_block(destination_of(codec), sizeof destination_of(codec).block);
  return TRUE;
}

void last_block(j_compress_ptr codec) {
  StringDestination& to = destination_of(codec);
  take_block(to, sizeof to.block - to.manager.free_in_buffer);
}

// Both codecs, the strip and the output, so that a failure anywhere in
// libjpeg (which leaves by longjmp, past any destructor) is cleaned up by the
// caller in one place.
struct JpegCodecs {
  JpegErrors errors;
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  std::vector<JSAMPLE> strip;
  StringDestination destination;
};

bool decodes_as_libvips_does(const jpeg_decompress_struct& in) {
  if (in.data_precision != 8) return false;
  // Pixels under another profile are converted on the libvips path.
  if (const std::string profile = jpeg_icc_profile(in); !profile.empty() && !icc_profile_is_srgb(profile))
    return false;
  if (in.jpeg_color_space == JCS_GRAYSCALE) return in.num_components == 1;
  return (in.jpeg_color_space == JCS_YCbCr || in.jpeg_color_space == JCS_RGB) && in.num_components == 3;
}

// libjpeg's part, with nothing on the stack that a longjmp would skip.
bool recode_jpeg(JpegCodecs& codecs, const unsigned char* data, unsigned long size, int quality) {
  use_jpeg_errors(codecs.in, codecs.errors);
  codecs.out.err = &codecs.errors.manager;
  if (setjmp(codecs.errors.failed)) return false;
  jpeg_create_decompress(&codecs.in);
  jpeg_create_compress(&codecs.out);
  jpeg_mem_src(&codecs.in, data, size);
  jpeg_save_markers(&codecs.in, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&codecs.in, TRUE);
  if (!decodes_as_libvips_does(codecs.in)) return false;
  codecs.in.out_color_space = codecs.in.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&codecs.in);

  jpeg_compress_struct& out = codecs.out;
  out.image_width = codecs.in.output_width;
  out.image_height = codecs.in.output_height;
  out.input_components = codecs.in.output_components;
  out.in_color_space = codecs.in.out_color_space;
  jpeg_set_defaults(&out);  // 4:2:0 chroma, standard Huffman tables
  jpeg_set_quality(&out, quality, TRUE);
  out.write_JFIF_header = FALSE;  // as libvips writes a stripped JPEG
  codecs.destination.manager.init_destination = start_block;
  codecs.destination.manager.empty_output_buffer = block_full;
  codecs.destination.manager.term_destination = last_block;
  out.dest = &codecs.destination.manager;
  jpeg_start_compress(&out, TRUE);

  const std::size_t stride = static_cast<std::size_t>(out.image_width) * static_cast<std::size_t>(out.input_components);
  codecs.strip.resize(stride * JPEG_STRIP_ROWS);
  JSAMPROW rows[JPEG_STRIP_ROWS];
  for (int i = 0; i < JPEG_STRIP_ROWS; ++i) rows[i] = codecs.strip.data() + stride * static_cast<std::size_t>(i);
  while (codecs.in.output_scanline < codecs.in.output_height) {
    const JDIMENSION read = jpeg_read_scanlines(&codecs.in, rows, JPEG_STRIP_ROWS);
    // Data cut short reads on as grey rows after a warning: libvips fails there.
    if (codecs.errors.warned) return false;
    jpeg_write_scanlines(&out, rows, read);
  }
  jpeg_finish_compress(&out);
  jpeg_finish_decompress(&codecs.in);
  return !codecs.errors.warned && !codecs.destination.short_of_memory;
}

}  // namespace

std::optional<std::string> jpeg_at_quality(std::string_view bytes, int quality) {
  if (sniff_image_format(bytes.substr(0, 16)) != ImageFormat::jpeg) return std::nullopt;
  // The header as the libvips path reads it: the same limits, and the
  // orientation as libvips understands the EXIF.
  const DecodedPicture stored = open_image_bytes(bytes, USER_IMAGE_LIMITS, Orientation::as_stored);
  if (stored.image.get_typeof(VIPS_META_ORIENTATION) != 0 && stored.image.get_int(VIPS_META_ORIENTATION) > 1)
    return std::nullopt;
  // Held on the heap: the output's block is larger than a stack should carry.
  const auto codecs = std::make_unique<JpegCodecs>();
  // At quality 95 a photo's JPEG comes out up to about half as large again:
  // room for it at once spares the copies of a string grown block by block
  // (pages never written are never taken).
  codecs->destination.bytes.reserve(bytes.size() * 2 + sizeof codecs->destination.block);
  const bool made = recode_jpeg(*codecs, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned long>(bytes.size()), quality);
  jpeg_destroy_compress(&codecs->out);
  jpeg_destroy_decompress(&codecs->in);
  if (!made) return std::nullopt;
  return std::move(codecs->destination.bytes);
}

}  // namespace kestrune::imaging
