#pragma once
// The chrome of the main window: the look (colour mode, rounded styles,
// button surfaces), its own title bar, maximise and minimise, edge resizing
// and the taskbar registration.
// One per window, made with it; Tk thread unless a member says otherwise.

namespace kestrune {

class ProductImageApp;

class WindowChrome {
 public:
  explicit WindowChrome(ProductImageApp& app);
  ~WindowChrome();
  WindowChrome(const WindowChrome&) = delete;
  WindowChrome& operator=(const WindowChrome&) = delete;

 private:
  ProductImageApp& app_;
};

}  // namespace kestrune
