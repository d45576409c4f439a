/*
 * Makes Tk photo images from RGBA bytes and deletes them with the object that owns them. The RGBA
 * factories have Tk create an empty image under a fresh name and then fill it through put_zoomed,
 * which checks the byte count. PNG data is first decoded by Tk into a temporary image, repacked,
 * and sent down the same path as plain RGBA, so it is enlarged the same way.
 */
#include "ui/photo.h"

#include <tcl.h>
#include <tk.h>

#include <utility>

#include "core/error.h"
#include "ui/screen_pixels.h"
#include "ui/tk.h"

namespace kestrune::ui {

Photo Photo::from_rgba(Tk& tk, int width, int height, std::string_view rgba) {
  // The Photo owns the image before any pixels go in, so a throw from put_rgba still deletes it.
  Photo photo(tk, tk.eval({"image", "create", "photo", tk.unique_name("photo")}));
  photo.put_rgba(width, height, rgba);
  return photo;
}

Photo Photo::from_screen_rgba(Tk& tk, int width, int height, std::string_view rgba) {
  Photo photo(tk, tk.eval({"image", "create", "photo", tk.unique_name("photo")}));
  photo.put_zoomed(width, height, rgba, 1);
  return photo;
}

Photo Photo::from_png(Tk& tk, std::string_view png) {
  Obj data(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size())));
  Photo read(tk, tk.eval({"image", "create", "photo", tk.unique_name("photo"), "-format", "png", "-data", data}));
  Tk_PhotoHandle handle = Tk_FindPhoto(tk.interp(), read.name().c_str());
  if (!handle) throw TclError("图片不存在：" + read.name());
  Tk_PhotoImageBlock block;
  // The block points into the pixels of `read`, so they are copied out before `read` is deleted at
  // the end of this call.
  Tk_PhotoGetImage(handle, &block);
  if (block.width <= 0 || block.height <= 0) throw TclError("PNG 图片没有像素。");
  // Tk's block may be laid out in any order and pitch; ours is packed RGBA.
  std::string rgba(static_cast<size_t>(block.width) * static_cast<size_t>(block.height) * 4, '\0');
  char* out = rgba.data();
  for (int y = 0; y < block.height; ++y) {
    const unsigned char* row = block.pixelPtr + static_cast<ptrdiff_t>(y) * block.pitch;
    for (int x = 0; x < block.width; ++x) {
      const unsigned char* pixel = row + static_cast<ptrdiff_t>(x) * block.pixelSize;
      for (int c = 0; c < 4; ++c) *out++ = static_cast<char>(pixel[block.offset[c]]);
    }
  }
  return from_rgba(tk, block.width, block.height, rgba);
}

// The source is left with a null tk_ and an empty name, which the destructor takes as nothing to
// delete.
Photo::Photo(Photo&& other) noexcept
    : tk_(std::exchange(other.tk_, nullptr)), name_(std::exchange(other.name_, std::string())) {}

Photo& Photo::operator=(Photo&& other) noexcept {
  if (this != &other) {
    // `gone` carries off the old image and deletes it at the end of this block. Moving onto itself
    // is skipped, or the image would go with it.
    Photo gone(std::move(*this));
    tk_ = std::exchange(other.tk_, nullptr);
    name_ = std::exchange(other.name_, std::string());
  }
  return *this;
}

Photo::~Photo() {
  if (!tk_ || name_.empty()) return;
  try {
    tk_->eval({"image", "delete", name_});
  } catch (...) {
    // Already gone with its interpreter's images.
  }
}

void Photo::put_rgba(int width, int height, std::string_view rgba) {
  // On a screen of twice (or three, four times) the density a picture is
  // drawn as many times larger, like the rest of the layout; its size reads
  // back in the layout's pixels (Tk::eval).
  put_zoomed(width, height, rgba, picture_zoom(tk_->pixel_scale()));
}

void Photo::put_zoomed(int width, int height, std::string_view rgba, int zoom) {
  // The sides are tested for being positive before the casts, as a negative int would become a
  // huge size_t. A 2 x 3 picture needs 24 bytes.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    throw Error("图片像素数据与尺寸不符。");
  Tk_PhotoHandle handle = Tk_FindPhoto(tk_->interp(), name_.c_str());
  if (!handle) throw TclError("图片不存在：" + name_);
  Tk_PhotoImageBlock block;
  // Tk only reads the block.
  block.pixelPtr = reinterpret_cast<unsigned char*>(const_cast<char*>(rgba.data()));
  block.width = width;
  block.height = height;
  block.pitch = width * 4;
  block.pixelSize = 4;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;
  // The size is set first because putting a block does not shrink a larger image.
  // TK_PHOTO_COMPOSITE_SET overwrites the old pixels, alpha included, instead of blending over
  // them. A 16 x 16 picture at zoom 2 fills 32 x 32.
  if (Tk_PhotoSetSize(tk_->interp(), handle, width * zoom, height * zoom) != TCL_OK ||
      Tk_PhotoPutZoomedBlock(tk_->interp(), handle, &block, 0, 0, width * zoom, height * zoom, zoom, zoom, 1, 1,
                             TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(Tcl_GetStringResult(tk_->interp()));
}

}  // namespace kestrune::ui
