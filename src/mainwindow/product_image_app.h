#pragma once
// The main window. For now it is the empty top-level window of the program,
// titled with the application title; its layout, settings and timers come with
// the main-window work.
#include <functional>
#include <memory>

#include "ui/tk.h"

namespace kestrune {

class ProductImageApp {
 public:
  struct Hooks {
    // Runs right after the window object exists, before the settings load
    // (the UI-stall watchdog starts here).
    std::function<void(ui::Tk&)> window_created;
  };

  explicit ProductImageApp(Hooks hooks = {});
  ~ProductImageApp();
  ProductImageApp(const ProductImageApp&) = delete;
  ProductImageApp& operator=(const ProductImageApp&) = delete;

  ui::Tk& tk() { return *tk_; }
  ui::UiQueue& ui_queue() { return ui_queue_; }

  // Runs the event loop until the window is closed.
  void mainloop();

 private:
  std::unique_ptr<ui::Tk> tk_;
  ui::UiQueue ui_queue_;
};

}  // namespace kestrune
