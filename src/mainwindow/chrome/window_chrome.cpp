// The borderless main window: its own title bar, moving by the bar,
// maximise and minimise, and the taskbar registration. The window stays
// managed by the window manager (it only drops the frame), so it keeps its
// taskbar entry, focus and minimise.
#include <chrono>
#include <memory>

#include "core/app_identity.h"
#include "mainwindow/chrome/titlebar_names.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/app_icon.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/preview/fitted_photo.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "ui/photo.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The caption glyphs, drawn with lines and rectangles around the canvas
// centre (23, 18): the symbol font they come from on other systems is not
// installed here.
void draw_caption_glyph(ui::Tk& tk, const std::string& canvas, std::string_view kind, bool maximized,
                        const std::string& colour) {
  auto line = [&](std::vector<ui::Obj> points) {
    ui::Words words{canvas, "create", "line"};
    words.insert(words.end(), points.begin(), points.end());
    words.insert(words.end(), {"-fill", colour, "-width", 1, "-tags", "icon"});
    tk.eval(words);
  };
  auto rectangle = [&](int x1, int y1, int x2, int y2) {
    tk.eval({canvas, "create", "rectangle", x1, y1, x2, y2, "-outline", colour, "-width", 1, "-tags", "icon"});
  };
  if (kind == "min") {
    line({18, 18, 29, 18});
  } else if (kind == "max" && maximized) {
    rectangle(18, 15, 26, 23);
    line({20, 15, 20, 13, 28, 13, 28, 21, 26, 21});
  } else if (kind == "max") {
    rectangle(18, 13, 28, 23);
  } else {
    line({18, 13, 29, 24});
    line({28, 13, 17, 24});
  }
}

}  // namespace

WindowChrome::WindowChrome(ProductImageApp& app) : app_(app) {}

WindowChrome::~WindowChrome() = default;

ui::Tk& WindowChrome::tk() { return app_.tk(); }

std::string WindowChrome::command(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn) {
  std::string name = tk().unique_name(std::string(stem));
  tk().create_command(name, [fn = std::move(fn)](const std::vector<std::string>& args) {
    fn(args);
    return std::string();
  });
  return name;
}

void WindowChrome::set_native_window(std::unique_ptr<ui::NativeWindow> native) { native_window_ = std::move(native); }

void WindowChrome::install_window_chrome() {
  native_window_ = ui::make_native_window(tk());
  if (!custom_titlebar_enabled_) return;
  try {
    native_window_->set_undecorated();
  } catch (...) {
    // The taskbar registration below writes the hints again.
  }
  tk().after(60ms, [this] { ensure_taskbar_window(); });
  tk().after(500ms, [this] { ensure_taskbar_window(); });
  taskbar_idle_command_ = command("ensure_taskbar_window", [this](const auto&) { ensure_taskbar_window(); });
  const std::string on_map =
      command("schedule_taskbar_registration", [this](const auto&) { schedule_taskbar_registration(); });
  tk().eval({"bind", ".", "<Map>", "+" + layout::script(on_map)});
}

// ---- title bar --------------------------------------------------------------

void WindowChrome::build_custom_titlebar() {
  ui::Tk& tk = app_.tk();
  const ColourPalette p = theme_palette();
  const std::string bar = ".custom_titlebar";
  tk.eval({"frame", bar, "-height", chrome::TITLEBAR_HEIGHT, "-background", p.title, "-borderwidth", 0,
           "-highlightthickness", 0});
  tk.eval({"grid", bar, "-row", 0, "-column", 0, "-sticky", "ew"});
  tk.eval({"grid", "propagate", bar, 0});
  tk.eval({"grid", "columnconfigure", bar, 1, "-weight", 1});
  app_.set_widget(chrome::CUSTOM_TITLEBAR, bar);

  const std::string icon = bar + ".icon";
  // No icon file, or none that reads: the initials stand in for it.
  auto show_initials = [this, icon] {
    ui::Tk& tk = app_.tk();
    titlebar_icon_photo_.reset();
    tk.eval({icon, "configure", "-image", "", "-text", "XW", "-foreground", std::string(UI_ACCENT)});
  };
  const fs::path icon_file = app_.runtime_dir() / chrome::TITLEBAR_ICON_FILE;
  tk.eval({"label", icon, "-background", p.title, "-borderwidth", 0});
  if (const auto size = widgets::fitted_png_size(icon_file, chrome::TITLEBAR_ICON_SIZE, chrome::TITLEBAR_ICON_SIZE)) {
    // A PNG (the icon the program ships) is fitted on a worker: the picture
    // library is not opened on the way to the first window. Its photo has the
    // fitted size from the start, clear until the pixels come, so the bar
    // lays out as it stays.
    titlebar_icon_photo_ = ui::Photo::from_rgba(
        tk, size->width, size->height,
        std::string(static_cast<size_t>(size->width) * static_cast<size_t>(size->height) * 4, '\0'));
    tk.eval({icon, "configure", "-image", titlebar_icon_photo_->name()});
    // Soon after the bar first shows: a worker started before would open the
    // library while the window is still being built.
    auto fill = [this, icon_file, show_initials] {
      app_.run_control().spawn_worker("titlebar-icon", [sender = app_.worker_sender(), icon_file, this, show_initials] {
        try {
          auto picture = std::make_shared<imaging::RgbaPicture>(widgets::fitted_picture(
              icon_file, chrome::TITLEBAR_ICON_SIZE, chrome::TITLEBAR_ICON_SIZE, Alpha::keep));
          sender.post([this, picture] {
            if (titlebar_icon_photo_) titlebar_icon_photo_->put_rgba(picture->width, picture->height, picture->rgba);
          });
        } catch (...) {
          sender.post(show_initials);
        }
      });
    };
    const std::string shown = tk.unique_name("titlebar_shown");
    tk.create_command(shown, [this, icon, fill, filled = std::make_shared<bool>(false)](
                                 const std::vector<std::string>&) {
      if (!*filled) {
        *filled = true;
        app_.tk().eval({"bind", icon, "<Map>", ""});
        app_.tk().after(imaging::IMAGE_LIBRARY_AFTER_SHOWN, fill);
      }
      return std::string();
    });
    tk.eval({"bind", icon, "<Map>", shown});
  } else {
    try {
      titlebar_icon_photo_ = fitted_photo(tk, icon_file, chrome::TITLEBAR_ICON_SIZE, chrome::TITLEBAR_ICON_SIZE,
                                         Alpha::keep);
      tk.eval({icon, "configure", "-image", titlebar_icon_photo_->name()});
    } catch (...) {
      show_initials();
    }
  }
  tk.eval({"grid", icon, "-row", 0, "-column", 0, "-padx", layout::pad(10, 6), "-pady", 7});
  app_.set_widget(chrome::TITLEBAR_ICON, icon);

  const std::string title = bar + ".text";
  tk.eval({"label", title, "-text", std::string(APP_TITLE), "-background", p.title, "-foreground", p.title_text,
           "-font", layout::font(tk, 9), "-anchor", "w", "-borderwidth", 0});
  tk.eval({"grid", title, "-row", 0, "-column", 1, "-sticky", "ew"});
  app_.set_widget(chrome::TITLEBAR_TEXT, title);

  const std::pair<std::string_view, std::string_view> buttons[] = {
      {chrome::TITLEBAR_MIN_BTN, "min"}, {chrome::TITLEBAR_MAX_BTN, "max"}, {chrome::TITLEBAR_CLOSE_BTN, "close"}};
  int column = 2;
  for (auto [name, kind] : buttons) {
    const std::string canvas = bar + "." + std::string(kind);
    tk.eval({"canvas", canvas, "-width", chrome::CAPTION_BUTTON_WIDTH, "-height", chrome::TITLEBAR_HEIGHT,
             "-background", p.title, "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
    tk.eval({"grid", canvas, "-row", 0, "-column", column++, "-sticky", "nsew"});
    app_.set_widget(name, canvas);
  }

  // Moving and the double-click belong to the bar, its icon and its title,
  // never to the caption buttons.
  const std::string press = command("titlebar_drag_start", [this](const auto& a) {
    titlebar_drag_start(std::stoi(a.at(0)), std::stoi(a.at(1)));
  });
  const std::string move = command("titlebar_drag_move", [this](const auto& a) {
    titlebar_drag_move(std::stoi(a.at(0)), std::stoi(a.at(1)));
  });
  const std::string toggle = command("toggle_window_maximize", [this](const auto&) { toggle_window_maximize(); });
  for (const std::string& w : {bar, icon, title}) {
    tk.eval({"bind", w, "<ButtonPress-1>", layout::script(press, {"%X", "%Y"})});
    tk.eval({"bind", w, "<B1-Motion>", layout::script(move, {"%X", "%Y"})});
    tk.eval({"bind", w, "<Double-Button-1>", layout::script(toggle)});
  }
  const std::string minimize = command("minimize_custom_window", [this](const auto&) { minimize_custom_window(); });
  // The close button asks as the window manager's close does, so a running
  // batch is never cut off unasked.
  const std::string close = command("titlebar_close", [this](const auto&) { app_.request_close(); });
  tk.eval({"bind", bar + ".min", "<Button-1>", layout::script(minimize)});
  tk.eval({"bind", bar + ".max", "<Button-1>", layout::script(toggle)});
  tk.eval({"bind", bar + ".close", "<Button-1>", layout::script(close)});
  const std::string hover = command("paint_titlebar_hover", [this, bar](const auto& a) {
    const std::string& w = a.at(0);
    const std::string_view kind = w == bar + ".close" ? "close" : w == bar + ".min" ? "min" : "max";
    paint_titlebar_button(kind, a.at(1) == "1");
  });
  for (const char* kind : {"close", "min", "max"}) {
    tk.eval({"bind", bar + "." + kind, "<Enter>", layout::script(hover, {"%W", 1})});
    tk.eval({"bind", bar + "." + kind, "<Leave>", layout::script(hover, {"%W", 0})});
  }
  paint_all_titlebar_buttons();

  // The edges: bound on the main window, whose tag every widget in it
  // carries, beside its other bindings.
  auto pointer = [](const std::vector<std::string>& a) { return std::pair{std::stoi(a.at(0)), std::stoi(a.at(1))}; };
  const std::string cursor = command("update_resize_cursor", [this, pointer](const auto& a) {
    auto [x, y] = pointer(a);
    update_resize_cursor(x, y);
  });
  const std::string begin = command("begin_window_resize", [this, pointer](const auto& a) {
    auto [x, y] = pointer(a);
    begin_window_resize(x, y);
  });
  const std::string drag = command("perform_window_resize", [this, pointer](const auto& a) {
    auto [x, y] = pointer(a);
    perform_window_resize(x, y);
  });
  const std::string end = command("end_window_resize", [this](const auto&) { end_window_resize(); });
  tk.eval({"bind", ".", "<Motion>", "+" + layout::script(cursor, {"%X", "%Y"})});
  tk.eval({"bind", ".", "<ButtonPress-1>", "+" + layout::script(begin, {"%X", "%Y"})});
  tk.eval({"bind", ".", "<B1-Motion>", "+" + layout::script(drag, {"%X", "%Y"})});
  tk.eval({"bind", ".", "<ButtonRelease-1>", "+" + layout::script(end)});
}

void WindowChrome::paint_titlebar_button(std::string_view kind, bool hover) {
  const std::string_view name = kind == "min"   ? chrome::TITLEBAR_MIN_BTN
                                : kind == "max" ? chrome::TITLEBAR_MAX_BTN
                                                : chrome::TITLEBAR_CLOSE_BTN;
  auto canvas = app_.widget(name);
  if (!canvas) return;
  const ColourPalette p = theme_palette();
  const bool close_hover = kind == "close" && hover;
  const std::string background =
      close_hover ? std::string(chrome::CLOSE_HOVER) : hover ? std::string(chrome::CAPTION_HOVER) : p.title;
  const std::string glyph = close_hover ? std::string(chrome::CLOSE_HOVER_GLYPH) : p.title_text;
  tk().eval({*canvas, "configure", "-background", background});
  tk().eval({*canvas, "delete", "icon"});
  draw_caption_glyph(tk(), *canvas, kind, window_maximized_, glyph);
}

void WindowChrome::paint_all_titlebar_buttons() {
  if (!app_.widget(chrome::TITLEBAR_MIN_BTN)) return;
  for (std::string_view kind : {"min", "max", "close"}) paint_titlebar_button(kind, false);
}

void WindowChrome::update_custom_titlebar_colors() {
  auto bar = app_.widget(chrome::CUSTOM_TITLEBAR);
  if (!bar) return;
  const ColourPalette p = theme_palette();
  for (std::string_view name : {chrome::CUSTOM_TITLEBAR, chrome::TITLEBAR_ICON, chrome::TITLEBAR_TEXT,
                                chrome::TITLEBAR_MIN_BTN, chrome::TITLEBAR_MAX_BTN, chrome::TITLEBAR_CLOSE_BTN})
    if (auto w = app_.widget(name)) tk().eval({*w, "configure", "-background", p.title});
  if (auto title = app_.widget(chrome::TITLEBAR_TEXT)) tk().eval({*title, "configure", "-foreground", p.title_text});
  paint_all_titlebar_buttons();
}

// ---- moving, maximise, minimise ---------------------------------------------

void WindowChrome::titlebar_drag_start(int x_root, int y_root) {
  if (window_maximized_) return;
  const int x = widgets::winfo_int(tk(), "rootx", ".");
  const int y = widgets::winfo_int(tk(), "rooty", ".");
  title_drag_offset_ = std::pair{x_root - x, y_root - y};
}

void WindowChrome::titlebar_drag_move(int x_root, int y_root) {
  if (window_maximized_ || !title_drag_offset_) return;
  if (native_window_ && native_window_->supports_moveresize()) {
    // The first motion of a drag hands the move to the window manager, which
    // then owns the pointer until the release; a click or double-click on the
    // bar stays ours.
    // It moves by the travel from the position it is given: the press's.
    const auto [ox, oy] = *title_drag_offset_;
    title_drag_offset_.reset();
    native_window_->begin_moveresize(ox + widgets::winfo_int(tk(), "rootx", "."),
                                     oy + widgets::winfo_int(tk(), "rooty", "."), ui::MoveResize::move);
    return;
  }
  const auto [ox, oy] = *title_drag_offset_;
  tk().eval({"wm", "geometry", ".", chrome::position_text(x_root - ox, y_root - oy)});
}

void WindowChrome::toggle_window_maximize() {
  if (window_maximized_) {
    if (restore_geometry_ && !restore_geometry_->empty()) tk().eval({"wm", "geometry", ".", *restore_geometry_});
    window_maximized_ = false;
    paint_titlebar_button("max");
    return;
  }
  restore_geometry_ = tk().eval({"wm", "geometry", "."});
  try {
    auto area = native_window_ ? native_window_->work_area() : std::nullopt;
    if (!area) throw Error("没有工作区。");
    tk().eval({"wm", "geometry", ".", chrome::geometry_text({area->x, area->y, area->width, area->height})});
  } catch (...) {
    const int width = widgets::winfo_int(tk(), "screenwidth", ".");
    const int height = widgets::winfo_int(tk(), "screenheight", ".");
    tk().eval({"wm", "geometry", ".", chrome::geometry_text({0, 0, width, height})});
  }
  window_maximized_ = true;
  if (custom_titlebar_enabled_) paint_titlebar_button("max");
}

void WindowChrome::minimize_custom_window() {
  // The window manager still manages the window, so Tk's iconify is its
  // minimise.
  tk().eval({"wm", "iconify", "."});
}

void WindowChrome::maximize_on_startup() {
  if (!window_maximized_) toggle_window_maximize();
}

// ---- taskbar ----------------------------------------------------------------

void WindowChrome::ensure_taskbar_window() {
  if (taskbar_style_applied_ || taskbar_style_busy_) return;
  taskbar_style_busy_ = true;
  try {
    tk().eval({"update", "idletasks"});
    native_window_->set_undecorated();
    native_window_->mark_normal_window();
    native_window_->set_theme_variant(ui_theme_ != "light");
    taskbar_style_applied_ = true;
    // Window managers that read the hints only when a window is mapped see
    // them at the re-map.
    tk().eval({"wm", "withdraw", "."});
    tk().after(40ms, [this] { show_after_taskbar_registration(); });
  } catch (...) {
    // Silent: the next trigger tries again while nothing was applied.
  }
  taskbar_style_busy_ = false;
}

void WindowChrome::schedule_taskbar_registration() {
  if (taskbar_style_applied_ || taskbar_style_busy_ || taskbar_idle_command_.empty()) return;
  tk().eval({"after", "idle", taskbar_idle_command_});
}

void WindowChrome::show_after_taskbar_registration() {
  try {
    tk().eval({"wm", "deiconify", "."});
    tk().eval({"raise", "."});
    // A dialog that died with the focus on its button can leave Tk a record
    // of a dead window, which a plain forced focus would read.
    tk().force_focus(".");
  } catch (...) {
  }
}

}  // namespace kestrune
