#include "widgets/fitted_photo.h"

#include <fstream>
#include <iterator>
#include <string>

#include "core/error.h"
#include "generation/imaging/image_bytes.h"
#include "ui/photo.h"

namespace kestrune::widgets {

std::string read_interface_picture(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw Error("无法读取界面图片：" + file.string());
  if (size > MAX_INTERFACE_PICTURE_BYTES) throw Error("界面图片过大：" + file.string());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw Error("无法读取界面图片：" + file.string());
  return bytes;
}

ui::Photo photo_of_rgba(ui::Tk& tk, const vips::VImage& rgba) {
  size_t length = 0;
  void* pixels = rgba.write_to_memory(&length);
  std::string data(static_cast<const char*>(pixels), length);
  g_free(pixels);
  return ui::Photo::from_rgba(tk, rgba.width(), rgba.height(), data);
}

ui::Photo fitted_photo(ui::Tk& tk, const std::filesystem::path& file, int box_width, int box_height, Alpha alpha) {
  const std::string bytes = read_interface_picture(file);
  vips::VImage fitted;
  try {
    auto picture = imaging::decode_image_resized(
        bytes,
        [&](int width, int height) {
          const PixelSize size = imaging::fit_inside(width, height, box_width, box_height);
          return imaging::TargetSize{size.width, size.height};
        },
        imaging::USER_IMAGE_LIMITS,
        imaging::ResizeOptions{.alpha = alpha == Alpha::drop ? imaging::AlphaRule::drop : imaging::AlphaRule::keep});
    fitted = imaging::to_rgba8(picture.image).copy_memory();
  } catch (const vips::VError&) {
    throw Error("界面图片无法解码：" + file.string());
  }
  return photo_of_rgba(tk, fitted);
}

}  // namespace kestrune::widgets
