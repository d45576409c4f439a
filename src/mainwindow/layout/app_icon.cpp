/*
 * Finds the PNG pictures inside an icon file and gives them to Tk as the window icon. The
 * directory scan returns views into the caller's bytes, copying nothing, so the buffer must
 * outlive them. The window function reads the file into a local string, decodes each view into a
 * photo and passes the photo names in one command, keeping the scan's order. Failures end as false
 * rather than as an exception.
 */
#include "mainwindow/layout/app_icon.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Icons are small; a file far larger than any icon is not read whole.
constexpr std::uintmax_t kMaxIconBytes = 16u << 20;

// Little-endian, low byte first: bytes 00 01 give 256. The unsigned char cast keeps bytes above
// 0x7F from going negative. The caller checks that at + 1 is inside the view.
unsigned read_u16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}

unsigned long read_u32(std::string_view b, size_t at) {
  return read_u16(b, at) | (static_cast<unsigned long>(read_u16(b, at + 2)) << 16);
}

}  // namespace

std::vector<std::string_view> png_entries_in_ico(std::string_view ico) {
  struct Found {
    unsigned long area;
    std::string_view data;
  };
  std::vector<Found> found;
  if (ico.size() < 6 || read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) return {};
  const unsigned count = read_u16(ico, 4);
  for (unsigned i = 0; i < count; ++i) {
    const size_t entry = 6 + static_cast<size_t>(i) * 16;
    // Entries are 16 bytes after a 6-byte header, so entry 1 starts at 22. A directory cut short
    // ends the scan but keeps what was found.
    if (entry + 16 > ico.size()) break;
    unsigned long width = static_cast<unsigned char>(ico[entry]);
    unsigned long height = static_cast<unsigned char>(ico[entry + 1]);
    if (width == 0) width = 256;
    if (height == 0) height = 256;
    const unsigned long size = read_u32(ico, entry + 8);
    const unsigned long offset = read_u32(ico, entry + 12);
    // Compared by subtraction because offset + size could wrap and pass. The first test keeps the
    // subtraction from going below zero.
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view data = ico.substr(offset, size);
    if (!data.starts_with(kPngSignature)) continue;
    const unsigned long area = width * height;
    auto same = std::find_if(found.begin(), found.end(), [area](const Found& f) { return f.area == area; });
    if (same == found.end()) found.push_back({area, data});
    else if (data.size() > same->data.size()) same->data = data;
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.area > b.area; });
  std::vector<std::string_view> out;
  for (const auto& f : found) out.push_back(f.data);
  return out;
}

std::optional<std::string_view> largest_png_in_ico(std::string_view ico) {
  auto entries = png_entries_in_ico(ico);
  if (entries.empty()) return std::nullopt;
  return entries.front();
}

bool set_default_window_icon(ui::Tk& tk, const std::filesystem::path& icon_file) {
  try {
    std::error_code ec;
    auto size = std::filesystem::file_size(icon_file, ec);
    if (ec || size > kMaxIconBytes) return false;
    std::ifstream in(icon_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ui::Photo> photos;
    for (std::string_view png : png_entries_in_ico(bytes)) {
      try {
        photos.push_back(ui::Photo::from_png(tk, png));
      } catch (...) {
        // That size is left out.
      }
    }
    if (photos.empty()) return false;
    ui::Words words{"wm", "iconphoto", ".", "-default"};
    for (const auto& photo : photos) words.push_back(photo.name());
    // Tk copies the pixels into the window manager's icon property.
    tk.eval(words);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune
