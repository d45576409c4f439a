#pragma once
// The layout and pages of the main window: the workspace and its task pages,
// the header's mode switch, the panels and lists the layout makes, and what
// the task pages leave on the window for their runs.
// One per window, made with it; Tk thread unless a member says otherwise.

namespace kestrune {

class ProductImageApp;

class WindowPages {
 public:
  explicit WindowPages(ProductImageApp& app);
  ~WindowPages();
  WindowPages(const WindowPages&) = delete;
  WindowPages& operator=(const WindowPages&) = delete;

 private:
  ProductImageApp& app_;
};

}  // namespace kestrune
