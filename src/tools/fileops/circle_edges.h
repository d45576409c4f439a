#pragma once
// Circle-to-edges alignment: round artwork on a transparent picture is centred
// and stretched until its extent touches all four edges of a picture of the
// same size, and written as a PNG that is published without replacing anything.
#include <vips/vips8>

#include <filesystem>
#include <string>

#include "imaging/image_bytes.h"

namespace kestrune::tools {

// The artwork's extent is read from the alpha channel along strips through the
// middle column and the middle row: a row (column) belongs to it when at
// least half of its strip, max(3, shorter side / 150) pixels either side of
// the middle, has alpha 200 or more. Where no row or no column gets there,
// the box of every pixel with alpha 1 or more stands in. The box is centred
// (shift rounded half to even) and scaled with premultiplied Lanczos to the
// picture's own size, each axis on its own.
//
// `source` is the picture as opened: its EXIF orientation is applied here.
// Returns 8-bit RGBA of the upright size; a picture whose box is the whole
// picture comes back unchanged (as RGBA). Throws ValueError("没有识别到可调整的
// 圆形主体") when no pixel has any alpha; the image library's own failures
// pass through.
vips::VImage circle_to_edges(const vips::VImage& source);

// A source picture's bytes; a file that cannot be opened or read throws a
// file failure naming it.
std::string read_source_bytes(const std::filesystem::path& file);

// Opens a file for circle_to_edges with its orientation tag still to apply.
// Unlike the generation path, the one colour a grey or RGB PNG marks as
// transparent (its colour key) stays transparent. Throws ImageUnidentified,
// ImageTooLarge or a file failure.
imaging::DecodedPicture open_circle_source(const std::filesystem::path& file);

// Writes `image` as a PNG without metadata to an exclusively created temporary
// ".png" file beside `target` and publishes it under `target` with a rename
// that refuses a taken name: when something stands at `target` the call fails
// (FileExistsError "目标已存在") and nothing is replaced. The temporary file
// is removed on every failure.
void save_circle(const vips::VImage& image, const std::filesystem::path& target);
inline void save_verified_circle(const vips::VImage& image, const std::filesystem::path& target) {
  save_circle(image, target);
}

}  // namespace kestrune::tools
