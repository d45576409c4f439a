#pragma once
// Interface pictures (the header's brand icon, the customer-service QR codes)
// fitted into a box and handed to Tk as photo images.
#include <filesystem>

#include "generation/imaging/fit_box.h"

namespace vips {
class VImage;
}

namespace kestrune {

namespace ui {
class Tk;
class Photo;
}  // namespace ui

using imaging::fit_inside;

// An 8-bit RGBA picture as a photo image.
ui::Photo photo_of_rgba(ui::Tk& tk, const vips::VImage& rgba);

enum class Alpha { keep, drop };

// The picture file, turned upright, fitted into the box with Lanczos
// resampling as a photo image; with Alpha::drop its transparency is left out
// (the colours under it show). Interface pictures are small: a file of more
// than 16 MiB is refused. Throws kestrune::Error for a file that cannot be
// read or is no picture.
ui::Photo fitted_photo(ui::Tk& tk, const std::filesystem::path& file, int box_width, int box_height, Alpha alpha);

}  // namespace kestrune
