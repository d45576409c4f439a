#pragma once
// The settings and keys of the main window: the settings object as loaded and
// saved, the keys and base addresses of each provider (in memory only), the
// custom model lists, the title writer's keys, the prompt lists and the work
// modes' prompt buffers.
// One per window, made with it; Tk thread unless a member says otherwise.

namespace kestrune {

class ProductImageApp;

class WindowSettings {
 public:
  explicit WindowSettings(ProductImageApp& app);
  ~WindowSettings();
  WindowSettings(const WindowSettings&) = delete;
  WindowSettings& operator=(const WindowSettings&) = delete;

 private:
  ProductImageApp& app_;
};

}  // namespace kestrune
