#pragma once
// Pixels into Tk photo images. The caller decodes (src/ui has no image
// library); this only hands finished RGBA rows to Tk.
#include <string>
#include <string_view>

namespace kestrune::ui {

class Tk;

// A Tk photo image owned by this object: deleted when it ends, which must be
// before the interpreter ends. Main thread only.
class Photo {
 public:
  // A new photo image of `width` x `height` holding `rgba`: 4 bytes per pixel
  // (red, green, blue, alpha), rows top to bottom without padding. Throws
  // kestrune::Error when the sizes and the bytes do not match.
  static Photo from_rgba(Tk& tk, int width, int height, std::string_view rgba);
  // The same for pixels already drawn at the screen's density: shown one for
  // one, never enlarged.
  static Photo from_screen_rgba(Tk& tk, int width, int height, std::string_view rgba);
  // A new photo image of a PNG file's pixels, read by Tk's own PNG reader (the
  // program's icon is drawn before any image library is loaded), drawn at the
  // screen's density as `from_rgba` draws. Throws TclError when `png` does not
  // decode.
  static Photo from_png(Tk& tk, std::string_view png);

  Photo(Photo&& other) noexcept;
  Photo& operator=(Photo&& other) noexcept;
  Photo(const Photo&) = delete;
  Photo& operator=(const Photo&) = delete;
  ~Photo();

  // Replaces the pixels (and the size) of the image.
  void put_rgba(int width, int height, std::string_view rgba);
  // The image's name, for -image options and `wm iconphoto`.
  const std::string& name() const { return name_; }

 private:
  Photo(Tk& tk, std::string name) : tk_(&tk), name_(std::move(name)) {}
  void put_zoomed(int width, int height, std::string_view rgba, int zoom);
  Tk* tk_ = nullptr;
  std::string name_;
};

}  // namespace kestrune::ui
