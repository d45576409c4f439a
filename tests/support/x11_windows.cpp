/*
 * Finds, inspects, closes and captures windows through Xlib, and runs the two child programs tests
 * may need for that, Xvfb and openbox. Each query opens its own connection, does its work and
 * closes it, so a caller carries only a window id and a display name from one call to the next.
 * The waits poll against a steady clock until a deadline, because another process makes the change
 * they look for. A PrivateDisplay has to be up before its name is used, and has to outlive the
 * WindowManager and the queries that use it. Xlib's error handler belongs to the whole process,
 * not to one connection.
 */
#include "support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::testing {

namespace {

std::string window_title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A property of
  // another type comes back with no items, which leaves `out` empty and falls through to the older
  // WM_NAME.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Walks the tree depth first, a window before its children, and returns the first match. It goes
// below the root's direct children because a window manager may have put the titled window inside
// a frame of its own. IsViewable also demands that every ancestor is mapped.
std::optional<Window> find(Display* d, Window w, const std::string& title) {
  XWindowAttributes attrs;
  if (window_title(d, w) == title && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return w;
  Window root, parent;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
  // The ids are copied so that Xlib's list can be freed before the recursion, which may return
  // early.
  std::vector<Window> children(kids, kids + n);
  if (kids) XFree(kids);
  for (Window c : children)
    if (auto hit = find(d, c, title)) return hit;
  return std::nullopt;
}

// Xlib's default handler ends the process on a protocol error. With this one the failing call just
// returns its failure value.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& display) {
  return XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

// Whether `name` (":5", ":5.0") is a display of this machine whose server's
// socket is there.
bool local_socket_there(std::string_view name) {
  // A name with anything before the colon counts as not local, so it gets no retry.
  if (name.size() < 2 || name[0] != ':') return false;
  const std::string number(name.substr(1, name.find('.') - 1));  // npos - 1: to the end
  return ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0;
}

}  // namespace

bool display_available(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (!name || !*name) return false;
  // A server under load now and then drops a connection it has just taken;
  // a local display whose socket is there is tried again before the test
  // counts as having no display, so that a drop never turns into a silent skip.
  const bool retry = local_socket_there(name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (Display* d = open_display(display)) {
      XCloseDisplay(d);
      return true;
    }
    // Without a socket the first failure is the answer, so a machine that has no display loses no
    // time here.
    if (!retry || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The deadline is checked before each look, so a timeout of 0 finds nothing. An empty result means
// either that time ran out or that the display could not be opened.
std::optional<unsigned long> wait_for_mapped_window(const std::string& title, int timeout_ms,
                                                    const std::string& display) {
  Display* d = open_display(display);
  if (!d) return std::nullopt;
  XSetErrorHandler(ignore_errors);  // windows may vanish while we walk the tree
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<unsigned long> out;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = find(d, DefaultRootWindow(d), title)) {
      out = *w;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XCloseDisplay(d);
  return out;
}

unsigned long parent_window(unsigned long window, const std::string& display) {
  Display* d = open_display(display);
  if (!d) return 0;
  XSetErrorHandler(ignore_errors);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  // A window that is already gone makes the query fail, and 0 is what callers take as unreadable.
  if (!XQueryTree(d, window, &root, &parent, &kids, &n)) parent = 0;
  if (kids) XFree(kids);
  XCloseDisplay(d);
  return parent;
}

bool wait_for_property(unsigned long window, const std::string& property, int timeout_ms,
                       const std::string& display) {
  Display* d = open_display(display);
  if (!d) return false;
  XSetErrorHandler(ignore_errors);
  // False creates the atom if no client has named it yet, so this one lookup holds for all rounds
  // of the loop.
  const Atom atom = XInternAtom(d, property.c_str(), False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    int count = 0;
    if (Atom* atoms = XListProperties(d, window, &count)) {
      found = std::find(atoms, atoms + count, atom) != atoms + count;
      XFree(atoms);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(d);
  return found;
}

bool request_window_close(unsigned long window, const std::string& display) {
  Display* d = open_display(display);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With NoEventMask the server sends the event to the client that created the window. The status
  // tells only that the event could be sent, not that the window closed.
  Status ok = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
}

PrivateDisplay::PrivateDisplay(const std::string& screen, int dpi) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server writes its display number to this descriptor when ready.
    // -noreset: an X server resets when its last client leaves, and a client
    // that connects during the reset may be refused or left unserved. A
    // desktop always has clients (its window manager, its panels); a test that
    // ends one program and starts the next on this display must see the same.
    int fd = ::dup(fds[1]);
    // Both pipe ends are close-on-exec, but dup does not copy that flag, so only this copy stays
    // open in Xvfb.
    std::string fd_text = std::to_string(fd);
    std::string dpi_text = std::to_string(dpi);
    if (dpi > 0)
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-dpi",
               dpi_text.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    else
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The short poll lets the deadline be checked even while the server writes nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    // End of file comes when the server exits before it is ready. It can be seen only because the
    // parent has closed its own write end.
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // The server's "5" and newline become ":5". With no digits the name stays empty and ok() is
  // false.
  if (!number.empty()) name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  // pid_ is still -1 when nothing was started, and kill with -1 would signal every process this
  // user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

WindowManager::WindowManager(const std::string& display) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env_text.emplace_back(*e);
  env_text.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, which must not change from here until the
  // spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "openbox", arg1[] = "--sm-disable";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than -1, so any nonzero value is a failure.
  if (::posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, envp.data()) != 0) return;
  pid_ = pid;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success && data) {
      // The property holds one window id once the window manager has taken over. If that does not
      // happen in time, ready_ stays false and the destructor still ends the process.
      ready_ = n == 1;
      XFree(data);
    }
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

std::string capture_window_rgb(unsigned long window, int width, int height, const std::string& display) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return {};
  // A window that is not wholly on the screen yet (a loaded server may not
  // have placed it) answers BadMatch, whose default handler ends the process:
  // it is an empty capture instead.
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_x_error);
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
  // Waits until any error from the capture has arrived, while the ignoring handler is still in
  // place.
  XSync(d, False);
  XSetErrorHandler(previous);
  std::string rgb;
  if (image) {
    // Shifts the mask down to bit 0 and scales the value to 0..255. For a mask of 0xf800 the shift
    // is 11 and the mask becomes 31, so a value of 16 gives 16 * 255 / 31 = 131 and 31 gives 255.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<char>(mask ? ((pixel >> shift) & mask) * 255 / mask : 0);
    };
    rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        rgb += channel(pixel, image->red_mask);
        rgb += channel(pixel, image->green_mask);
        rgb += channel(pixel, image->blue_mask);
      }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return rgb;
}

}  // namespace kestrune::testing
