#pragma once
// Interface pictures (the header's brand icon, the customer-service QR codes)
// fitted into a box and handed to Tk as photo images.
#include <filesystem>
#include <optional>

#include "imaging/fit_box.h"
#include "imaging/picture_workers.h"

namespace vips {
class VImage;
}

namespace kestrune {

namespace ui {
class Tk;
class Photo;
}  // namespace ui

namespace widgets {

// An 8-bit RGBA picture as a photo image.
ui::Photo photo_of_rgba(ui::Tk& tk, const vips::VImage& rgba);

enum class Alpha { keep, drop };

// Interface pictures are small: a larger file is refused unread.
inline constexpr std::uintmax_t MAX_INTERFACE_PICTURE_BYTES = 16u << 20;

// The picture file, turned upright, fitted into the box with Lanczos
// resampling (a smaller one enlarged) as a photo image; with Alpha::drop its
// transparency is left out (the colours under it show). The decoder reduces
// a large picture while it reads it, and the user-image pixel limit holds, so
// a huge picture neither stalls the window nor fills the memory. Throws
// kestrune::Error for a file that cannot be read, is too large or is no
// picture.
ui::Photo fitted_photo(ui::Tk& tk, const std::filesystem::path& file, int box_width, int box_height, Alpha alpha);
// The same picture as RGBA rows, for a worker thread; throws as fitted_photo.
imaging::RgbaPicture fitted_picture(const std::filesystem::path& file, int box_width, int box_height, Alpha alpha);
// The size fitted_photo gives a PNG file, read from its header alone (no image
// library); none when the file is no PNG or cannot be read.
std::optional<PixelSize> fitted_png_size(const std::filesystem::path& file, int box_width, int box_height);

// The file's bytes; throws kestrune::Error for a file that cannot be read or
// is larger than MAX_INTERFACE_PICTURE_BYTES.
std::string read_interface_picture(const std::filesystem::path& file);

}  // namespace widgets
}  // namespace kestrune
