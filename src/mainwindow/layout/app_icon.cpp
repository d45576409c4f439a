#include "mainwindow/layout/app_icon.h"

#include <fstream>
#include <iterator>
#include <string>

#include "generation/imaging/image_bytes.h"
#include "mainwindow/preview/fitted_photo.h"
#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Icons are small; a file far larger than any icon is not read whole.
constexpr std::uintmax_t kMaxIconBytes = 16u << 20;

unsigned read_u16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}

unsigned long read_u32(std::string_view b, size_t at) {
  return read_u16(b, at) | (static_cast<unsigned long>(read_u16(b, at + 2)) << 16);
}

}  // namespace

std::optional<std::string_view> largest_png_in_ico(std::string_view ico) {
  if (ico.size() < 6 || read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) return std::nullopt;
  const unsigned count = read_u16(ico, 4);
  std::optional<std::string_view> best;
  unsigned long best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    const size_t entry = 6 + static_cast<size_t>(i) * 16;
    if (entry + 16 > ico.size()) break;
    unsigned long width = static_cast<unsigned char>(ico[entry]);
    unsigned long height = static_cast<unsigned char>(ico[entry + 1]);
    if (width == 0) width = 256;
    if (height == 0) height = 256;
    const unsigned long size = read_u32(ico, entry + 8);
    const unsigned long offset = read_u32(ico, entry + 12);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view data = ico.substr(offset, size);
    if (!data.starts_with(kPngSignature)) continue;
    const unsigned long area = width * height;
    if (!best || area > best_area || (area == best_area && data.size() > best->size())) {
      best = data;
      best_area = area;
    }
  }
  return best;
}

bool set_default_window_icon(ui::Tk& tk, const std::filesystem::path& icon_file) {
  try {
    std::error_code ec;
    auto size = std::filesystem::file_size(icon_file, ec);
    if (ec || size > kMaxIconBytes) return false;
    std::ifstream in(icon_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto png = largest_png_in_ico(bytes);
    if (!png) return false;
    auto picture = imaging::decode_image_bytes(*png);
    auto photo = photo_of_rgba(tk, imaging::to_rgba8(picture.image));
    // Tk copies the pixels into the window manager's icon property.
    tk.eval({"wm", "iconphoto", ".", "-default", photo.name()});
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune
