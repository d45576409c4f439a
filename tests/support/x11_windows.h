#pragma once
// Finding and closing top-level windows on the test display, as a person or a
// window manager would.
#include <optional>
#include <string>

namespace kestrune::testing {

// `display` names an X display (":5"); empty means $DISPLAY.
bool display_available(const std::string& display = "");
// Waits (bounded) until a viewable window with this exact title exists.
// Returns its id.
std::optional<unsigned long> wait_for_mapped_window(const std::string& title, int timeout_ms,
                                                    const std::string& display = "");
// The X parent of a window (Tk's wrapper of a toplevel's `winfo id`); 0 when
// it cannot be read.
unsigned long parent_window(unsigned long window, const std::string& display = "");
// Waits (bounded) until the window carries the property.
bool wait_for_property(unsigned long window, const std::string& property, int timeout_ms,
                       const std::string& display = "");
// Sends WM_DELETE_WINDOW, as the title bar's close button does.
bool request_window_close(unsigned long window, const std::string& display = "");

// The pixels of a viewable window as they are on the screen: 3 bytes (red,
// green, blue) a pixel, rows top down; empty when it cannot be read.
std::string capture_window_rgb(unsigned long window, int width, int height, const std::string& display = "");

// A private Xvfb server for tests that look for windows by title, so that
// tests running in parallel never see each other's windows.
class PrivateDisplay {
 public:
  // `screen` as Xvfb takes it: width x height x depth; `dpi` the density the
  // server reports (its own default when 0).
  explicit PrivateDisplay(const std::string& screen = "1280x1024x24", int dpi = 0);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":<n>"
  int server_pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// openbox on a display (a PrivateDisplay's), for tests that need a real
// window manager; ended with the object.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // True once the window manager announced itself on the root window.
  bool ok() const { return ready_; }

 private:
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace kestrune::testing
