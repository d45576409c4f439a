#include "ui/true_colour_answers.h"

// Named here, not only through the header: a source that includes Xlib stays
// out of the unity batches, whose later sources its macros would rewrite.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace kestrune::ui {

namespace {

bool eight_bit_true_colour(const Visual* visual) {
  return visual && visual->c_class == TrueColor && visual->bits_per_rgb == 8 && visual->red_mask == 0xff0000 &&
         visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
}

using AllocColorFn = Status (*)(Display*, Colormap, XColor*);
using FreeColorsFn = int (*)(Display*, Colormap, unsigned long*, int, unsigned long);

AllocColorFn xlib_alloc_colour() {
  static const auto fn = reinterpret_cast<AllocColorFn>(dlsym(RTLD_NEXT, "XAllocColor"));
  return fn;
}

FreeColorsFn xlib_free_colours() {
  static const auto fn = reinterpret_cast<FreeColorsFn>(dlsym(RTLD_NEXT, "XFreeColors"));
  return fn;
}

// The server refuses to free a pixel it never allocated for this client
// (BadAccess, which ends the program): each pixel answered here is counted,
// and that many frees of it stay here. Frees beyond the count are those of
// the server's own allocations (a named colour, say), and go to it.
struct LocalPixels {
  std::mutex mutex;
  std::map<std::tuple<Display*, Colormap, unsigned long>, unsigned long> counts;
};

LocalPixels& local_pixels() {
  static LocalPixels* pixels = new LocalPixels;  // never destroyed: Xlib may free colours during exit
  return *pixels;
}

}  // namespace

bool known_true_colour(Display* display, Colormap colormap, XColor& colour) {
  if (!display) return false;
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    if (DefaultColormap(display, screen) != colormap) continue;
    if (DefaultDepth(display, screen) != 24 || !eight_bit_true_colour(DefaultVisual(display, screen))) return false;
    const unsigned long red = colour.red >> 8, green = colour.green >> 8, blue = colour.blue >> 8;
    colour.pixel = (red << 16) | (green << 8) | blue;
    colour.red = static_cast<unsigned short>(red * 257);
    colour.green = static_cast<unsigned short>(green * 257);
    colour.blue = static_cast<unsigned short>(blue * 257);
    return true;
  }
  return false;
}

void answer_true_colours_here() {}

namespace {

void note_local_pixel(Display* display, Colormap colormap, unsigned long pixel) {
  LocalPixels& local = local_pixels();
  std::lock_guard lock(local.mutex);
  ++local.counts[{display, colormap, pixel}];
}

std::vector<unsigned long> pixels_for_server(Display* display, Colormap colormap, const unsigned long* pixels,
                                             int count) {
  std::vector<unsigned long> out;
  LocalPixels& local = local_pixels();
  std::lock_guard lock(local.mutex);
  for (int i = 0; i < count; ++i) {
    auto it = local.counts.find({display, colormap, pixels[i]});
    if (it == local.counts.end()) {
      out.push_back(pixels[i]);
    } else if (--it->second == 0) {
      local.counts.erase(it);
    }
  }
  return out;
}

}  // namespace

Status server_allocated_colour(Display* display, Colormap colormap, XColor* colour) {
  const AllocColorFn fn = xlib_alloc_colour();
  return fn ? fn(display, colormap, colour) : 0;
}

}  // namespace kestrune::ui

// Stands in for Xlib's XAllocColor in the whole process (Tk calls it through
// the dynamic linker, which finds the program's definition first).
extern "C" Status XAllocColor(Display* display, Colormap colormap, XColor* colour) {
  if (colour && kestrune::ui::known_true_colour(display, colormap, *colour)) {
    kestrune::ui::note_local_pixel(display, colormap, colour->pixel);
    return 1;
  }
  return kestrune::ui::server_allocated_colour(display, colormap, colour);
}

// Frees of the pixels answered above stay in the program (see LocalPixels).
extern "C" int XFreeColors(Display* display, Colormap colormap, unsigned long* pixels, int count,
                           unsigned long planes) {
  std::vector<unsigned long> rest = kestrune::ui::pixels_for_server(display, colormap, pixels, count);
  const auto fn = kestrune::ui::xlib_free_colours();
  if (rest.empty() || !fn) return 1;
  return fn(display, colormap, rest.data(), static_cast<int>(rest.size()), planes);
}
