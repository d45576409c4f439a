/*
 * Loads interface pictures, scales them to a box and turns them into Tk photos. Reading, decoding
 * and conversion to RGBA rows are done by fitted_picture without Tk; fitted_photo adds only the Tk
 * step. A PNG's fitted size comes from the same fit_inside rule, applied to the header's numbers
 * instead of a decoded picture.
 */
#include "widgets/fitted_photo.h"

#include "core/png_header.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.h"
#include "imaging/image_bytes.h"
#include "ui/photo.h"

namespace kestrune::widgets {

std::string read_interface_picture(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload reports a missing file through ec instead of throwing, so callers get
  // the program's own Error.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw Error("无法读取界面图片：" + file.string());
  if (size > MAX_INTERFACE_PICTURE_BYTES) throw Error("界面图片过大：" + file.string());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the end-of-file bit, and is
  // refused here.
  if (!in.good() && !in.eof()) throw Error("无法读取界面图片：" + file.string());
  return bytes;
}

ui::Photo photo_of_rgba(ui::Tk& tk, const vips::VImage& rgba) {
  size_t length = 0;
  void* pixels = rgba.write_to_memory(&length);
  std::string data(static_cast<const char*>(pixels), length);
  // The buffer from write_to_memory belongs to the caller and is released with g_free, once the
  // string holds its own copy.
  g_free(pixels);
  return ui::Photo::from_rgba(tk, rgba.width(), rgba.height(), data);
}

imaging::RgbaPicture fitted_picture(const std::filesystem::path& file, int box_width, int box_height, Alpha alpha) {
  const std::string bytes = read_interface_picture(file);
  try {
    auto picture = imaging::decode_image_resized(
        bytes,
        [&](int width, int height) {
          const PixelSize size = imaging::fit_inside(width, height, box_width, box_height);
          return imaging::TargetSize{size.width, size.height};
        },
        imaging::USER_IMAGE_LIMITS,
        imaging::ResizeOptions{.alpha = alpha == Alpha::drop ? imaging::AlphaRule::drop : imaging::AlphaRule::keep});
    return imaging::rgba_picture(imaging::to_rgba8(picture.image));
  } catch (const vips::VError&) {
    // Only libvips errors are translated; other exceptions from the block pass through unchanged.
    throw Error("界面图片无法解码：" + file.string());
  }
}

ui::Photo fitted_photo(ui::Tk& tk, const std::filesystem::path& file, int box_width, int box_height, Alpha alpha) {
  const imaging::RgbaPicture picture = fitted_picture(file, box_width, box_height, alpha);
  return ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba);
}

std::optional<PixelSize> fitted_png_size(const std::filesystem::path& file, int box_width, int box_height) {
  std::ifstream in(file, std::ios::binary);
  // A PNG's size lies within its first 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk
  // type, then 4 each for width and height. A shorter file fails the read and gives none.
  std::string head(24, '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return std::nullopt;
  const std::optional<PngHeaderSize> stated = png_header_size(head);
  if (!stated) return std::nullopt;
  const auto [width, height] = *stated;
  // At most 16777216 per side fits an int, so the casts below keep the value.
  if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) return std::nullopt;
  return imaging::fit_inside(static_cast<int>(width), static_cast<int>(height), box_width, box_height);
}

}  // namespace kestrune::widgets
