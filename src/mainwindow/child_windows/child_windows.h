#pragma once
// The child windows of the main window: the shared set-up every one of them
// gets (title, size, owner, look, icon), the plain text windows, and the two
// stand-alone windows (文生图, video), of which it keeps a handle to each one
// still open. One per window, made with it; Tk thread only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class ProductImageApp;
class VideoGenerationWindow;
struct ColourPalette;
struct TextImageWindow;

class ChildWindows {
 public:
  explicit ChildWindows(ProductImageApp& app);
  ~ChildWindows();
  ChildWindows(const ChildWindows&) = delete;
  ChildWindows& operator=(const ChildWindows&) = delete;

  // Sets a new child window of the main window up in the current look:
  // title, size, minimum size, owner (unless not `transient`: a window of its
  // own on the taskbar), background and icon. Returns the palette for the
  // widgets the caller puts in it.
  ColourPalette prepare(const std::string& window, std::string_view title, std::string_view geometry, int min_width,
                        int min_height, bool transient = true);
  // A child window showing `content` in one text box (its child "text"),
  // read-only unless asked otherwise; returns the window.
  std::string show_text(std::string_view title, std::string_view content, bool readonly = true);

  // The stand-alone text-to-image window (text_image_window/): a new one on
  // every call, its state handed back. No control opens it.
  std::shared_ptr<TextImageWindow> open_text_to_image_window();
  // The stand-alone video window (video_window/), a new one on every call;
  // no control opens it. The handle is for whoever drives it in-process.
  std::shared_ptr<VideoGenerationWindow> open_video_generation_window();
  // The stand-alone windows still open, oldest first. A window keeps its own
  // state alive while it shows; these handles never hold one past its close.
  std::vector<std::shared_ptr<TextImageWindow>> open_text_to_image_windows() const;
  std::vector<std::shared_ptr<VideoGenerationWindow>> open_video_generation_windows() const;

 private:
  ProductImageApp& app_;
  std::vector<std::weak_ptr<TextImageWindow>> text_image_windows_;
  std::vector<std::weak_ptr<VideoGenerationWindow>> video_windows_;
};

}  // namespace kestrune
