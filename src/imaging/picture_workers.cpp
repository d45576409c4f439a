/*
 * Turns image files into pixels in memory, with failures reported as Error. A thumbnail reads the
 * whole file, decodes it at the size its rule picks, drops alpha, and is then laid out as RGBA
 * rows. The pixels are computed before the file's bytes go out of scope.
 */
#include "imaging/picture_workers.h"

#include <algorithm>

#include "core/error.h"
#include "core/state_file_read.h"
#include "imaging/fit_box.h"
#include "platform/threads.h"

namespace kestrune::imaging {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

std::string read_picture_file(const fs::path& file) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing filesystem_error, so it ends in
  // the same Error as an unreadable file.
  if (!fs::is_regular_file(file, ec)) throw Error("文件不存在或无法读取：" + file.string());
  std::optional<std::string> bytes = read_file_bytes(file);
  if (!bytes) throw Error("文件不存在或无法读取：" + file.string());
  return std::move(*bytes);
}

}  // namespace

RgbaPicture rgba_picture(const VImage& image) {
  const VImage rgba = to_rgba8(image).copy_memory();
  RgbaPicture out;
  out.width = rgba.width();
  out.height = rgba.height();
  size_t length = 0;
  void* pixels = rgba.write_to_memory(&length);
  out.rgba.assign(static_cast<const char*>(pixels), length);
  // write_to_memory hands over a GLib allocation, which must be released with g_free once copied.
  g_free(pixels);
  return out;
}

DecodedPicture decode_file_shrunk(const fs::path& file, const SizeRule& rule, int& width, int& height) {
  const std::string bytes = read_picture_file(file);
  try {
    DecodedPicture picture = decode_image_resized(bytes, [&](int w, int h) {
      width = w;
      height = h;
      return rule(w, h);
    });
    // libvips computes lazily; copy_memory forces the pixels here, while `bytes` is alive and a
    // late decoding failure can still be caught below.
    picture.image = without_alpha(picture.image).copy_memory();
    return picture;
  } catch (const Error& e) {
    throw Error(std::string(e.what()) + "：" + file.filename().string());
  } catch (const vips::VError&) {
    // libvips appends messages to a shared error buffer, so it is emptied lest this text turn up
    // in a later error.
    vips_error_clear();
    throw Error("图片无法解码：" + file.filename().string());
  }
}

RgbaPicture image_thumbnail(const fs::path& file, int box_width, int box_height) {
  int width = 0, height = 0;
  DecodedPicture picture = decode_file_shrunk(
      file,
      [box_width, box_height](int w, int h) {
        const PixelSize s = fit_within(w, h, box_width, box_height);
        return TargetSize{s.width, s.height};
      },
      width, height);
  return rgba_picture(picture.image);
}

}  // namespace kestrune::imaging
