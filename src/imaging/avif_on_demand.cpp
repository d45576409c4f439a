// libavif and the AV1 codecs behind it (some twenty shared libraries) are
// loaded when the first AVIF picture is looked at, not at every start: the
// program does not link libavif, and the functions of it that the imaging
// code calls are defined here, each handing the call to the library opened on
// first use. Declared by avif.h itself, so a signature that drifts from the
// library's fails to compile.
#include <avif/avif.h>
#include <dlfcn.h>

#include <string>

#include "core/error.h"

namespace kestrune::imaging {
namespace {

struct Avif {
  decltype(&::avifDecoderCreate) decoder_create;
  decltype(&::avifDecoderDestroy) decoder_destroy;
  decltype(&::avifDecoderSetIOMemory) decoder_set_io_memory;
  decltype(&::avifDecoderParse) decoder_parse;
  decltype(&::avifDecoderNextImage) decoder_next_image;
  decltype(&::avifEncoderCreate) encoder_create;
  decltype(&::avifEncoderDestroy) encoder_destroy;
  decltype(&::avifEncoderWrite) encoder_write;
  decltype(&::avifImageCreate) image_create;
  decltype(&::avifImageDestroy) image_destroy;
  decltype(&::avifImageRGBToYUV) image_rgb_to_yuv;
  decltype(&::avifImageYUVToRGB) image_yuv_to_rgb;
  decltype(&::avifRGBImageSetDefaults) rgb_image_set_defaults;
  decltype(&::avifRGBImagePixelSize) rgb_image_pixel_size;
  decltype(&::avifPeekCompatibleFileType) peek_compatible_file_type;
  decltype(&::avifRWDataFree) rw_data_free;
};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// The library, opened once; none when it cannot be opened or lacks a function
// (the reason is kept for the message).
const Avif* library(std::string* why = nullptr) {
  // Never destroyed: daemon threads may still read pictures as the process ends.
  static std::string& failure = *new std::string;
  static const Avif* const loaded = []() -> const Avif* {
    // dlsym on the library's own handle finds its definitions, not these.
    void* handle = ::dlopen(KESTRUNE_AVIF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      failure = error ? error : KESTRUNE_AVIF_LIBRARY;
      return nullptr;
    }
    auto* a = new Avif{};
    const bool complete =
        resolve(handle, "avifDecoderCreate", a->decoder_create) &&
        resolve(handle, "avifDecoderDestroy", a->decoder_destroy) &&
        resolve(handle, "avifDecoderSetIOMemory", a->decoder_set_io_memory) &&
        resolve(handle, "avifDecoderParse", a->decoder_parse) &&
        resolve(handle, "avifDecoderNextImage", a->decoder_next_image) &&
        resolve(handle, "avifEncoderCreate", a->encoder_create) &&
        resolve(handle, "avifEncoderDestroy", a->encoder_destroy) &&
        resolve(handle, "avifEncoderWrite", a->encoder_write) &&
        resolve(handle, "avifImageCreate", a->image_create) &&
        resolve(handle, "avifImageDestroy", a->image_destroy) &&
        resolve(handle, "avifImageRGBToYUV", a->image_rgb_to_yuv) &&
        resolve(handle, "avifImageYUVToRGB", a->image_yuv_to_rgb) &&
        resolve(handle, "avifRGBImageSetDefaults", a->rgb_image_set_defaults) &&
        resolve(handle, "avifRGBImagePixelSize", a->rgb_image_pixel_size) &&
        resolve(handle, "avifPeekCompatibleFileType", a->peek_compatible_file_type) &&
        resolve(handle, "avifRWDataFree", a->rw_data_free);
    if (!complete) {
      failure = std::string(KESTRUNE_AVIF_LIBRARY) + " 缺少所需的函数";
      delete a;
      return nullptr;
    }
    // Kept open for the rest of the process, as a linked library would be.
    return a;
  }();
  if (!loaded && why) *why = failure;
  return loaded;
}

// The library for a call that makes or takes an AVIF object.
const Avif& required() {
  std::string why;
  if (const Avif* a = library(&why)) return *a;
  throw Error("无法处理 AVIF 图片：AVIF 图片库无法加载（" + why + "）。");
}

}  // namespace
}  // namespace kestrune::imaging

using kestrune::imaging::library;
using kestrune::imaging::required;

extern "C" {

avifDecoder* avifDecoderCreate(void) { return required().decoder_create(); }
void avifDecoderDestroy(avifDecoder* decoder) { required().decoder_destroy(decoder); }
avifResult avifDecoderSetIOMemory(avifDecoder* decoder, const uint8_t* data, size_t size) {
  return required().decoder_set_io_memory(decoder, data, size);
}
avifResult avifDecoderParse(avifDecoder* decoder) { return required().decoder_parse(decoder); }
avifResult avifDecoderNextImage(avifDecoder* decoder) { return required().decoder_next_image(decoder); }
avifEncoder* avifEncoderCreate(void) { return required().encoder_create(); }
void avifEncoderDestroy(avifEncoder* encoder) { required().encoder_destroy(encoder); }
avifResult avifEncoderWrite(avifEncoder* encoder, const avifImage* image, avifRWData* output) {
  return required().encoder_write(encoder, image, output);
}
avifImage* avifImageCreate(uint32_t width, uint32_t height, uint32_t depth, avifPixelFormat yuvFormat) {
  return required().image_create(width, height, depth, yuvFormat);
}
void avifImageDestroy(avifImage* image) { required().image_destroy(image); }
avifResult avifImageRGBToYUV(avifImage* image, const avifRGBImage* rgb) {
  return required().image_rgb_to_yuv(image, rgb);
}
avifResult avifImageYUVToRGB(const avifImage* image, avifRGBImage* rgb) {
  return required().image_yuv_to_rgb(image, rgb);
}
void avifRGBImageSetDefaults(avifRGBImage* rgb, const avifImage* image) {
  required().rgb_image_set_defaults(rgb, image);
}
uint32_t avifRGBImagePixelSize(const avifRGBImage* rgb) { return required().rgb_image_pixel_size(rgb); }
void avifRWDataFree(avifRWData* raw) { required().rw_data_free(raw); }

// Looked at for every file that no other reader claims: without the library
// such a file is simply no AVIF.
avifBool avifPeekCompatibleFileType(const avifROData* input) {
  const auto* a = library();
  return a ? a->peek_compatible_file_type(input) : AVIF_FALSE;
}

}  // extern "C"
