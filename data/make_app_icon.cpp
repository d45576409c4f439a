// Renders the program's icon (app_icon.svg, the project's own drawing) into
// the files the program and its desktop launcher read, in the folder given:
//   app_icon.ico                 the window icon: one PNG entry per size
//   app_icon.png                 the title bar's picture (256 pixels)
//   ui_assets/app_icon.png       the launcher's icon (256 pixels)
//   ui_assets/app_icon_<N>.png   the launcher's icon at the theme's smaller sizes
// Each size is rendered from the drawing itself rather than scaled down from
// the largest, so the small ones stay sharp.
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::array<int, 7> kSizes = {16, 24, 32, 48, 64, 128, 256};
constexpr double kDrawingSize = 256;

std::string render_png(const std::string& svg, int size) {
  vips::VImage image = vips::VImage::new_from_file(
      svg.c_str(), vips::VImage::option()->set("scale", size / kDrawingSize)->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (image.width() != size || image.height() != size) image = image.thumbnail_image(size, vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_FORCE));
  if (image.bands() == 3) image = image.bandjoin_const({255});
  void* buffer = nullptr;
  size_t length = 0;
  image.write_to_buffer(".png", &buffer, &length, vips::VImage::option()->set("strip", true));
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}

// An icon file of PNG entries (the format Windows has read since Vista).
std::string ico_of(const std::vector<std::pair<int, std::string>>& pngs) {
  std::string out;
  put_u16(out, 0);
  put_u16(out, 1);
  put_u16(out, static_cast<unsigned>(pngs.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
  for (const auto& [size, png] : pngs) {
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += '\0';  // no palette
    out += '\0';
    put_u16(out, 1);   // planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, static_cast<std::uint32_t>(png.size()));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& entry : pngs) out += entry.second;
  return out;
}

bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_app_icon <app_icon.svg> <folder>\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) return 1;
  const std::string svg = argv[1];
  const std::string folder = argv[2];
  try {
    std::vector<std::pair<int, std::string>> pngs;
    for (int size : kSizes) pngs.emplace_back(size, render_png(svg, size));
    bool ok = write(folder + "/app_icon.ico", ico_of(pngs));
    for (const auto& [size, png] : pngs) {
      if (size == 256) {
        ok = write(folder + "/app_icon.png", png) && ok;
        ok = write(folder + "/ui_assets/app_icon.png", png) && ok;
      } else {
        ok = write(folder + "/ui_assets/app_icon_" + std::to_string(size) + ".png", png) && ok;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "make_app_icon: cannot write the icons in %s\n", folder.c_str());
      return 1;
    }
  } catch (const vips::VError& e) {
    std::fprintf(stderr, "make_app_icon: %s\n", e.what());
    return 1;
  }
  return 0;
}
