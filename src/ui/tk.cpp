#include "ui/tk.h"
#include "ui/tk_focus_record.h"

#include <fontconfig/fontconfig.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "ui/fonts.h"
#include "ui/message_box.h"
#include "ui/screen_density.h"
#include "ui/screen_pixels.h"
#include "ui/true_colour_answers.h"

namespace kestrune::ui {

// ---- Obj -----------------------------------------------------------------

Obj::Obj(Tcl_Obj* o) : obj_(o) {
  if (obj_) Tcl_IncrRefCount(obj_);
}
Obj::Obj(std::string_view s) : Obj(Tcl_NewStringObj(s.data(), static_cast<int>(s.size()))) {}
Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v)) {}
Obj::Obj(const Obj& o) : Obj(o.obj_) {}
Obj::Obj(Obj&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
Obj& Obj::operator=(Obj o) noexcept {
  std::swap(obj_, o.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}
std::string Obj::str() const {
  if (!obj_) return {};
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return std::string(s, static_cast<size_t>(len));
}
Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const auto& i : items) raw.push_back(i.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

// ---- callback failures ---------------------------------------------------

namespace {

std::function<void(std::exception_ptr)>& error_handler() {
  static std::function<void(std::exception_ptr)> handler;
  return handler;
}

struct CommandData {
  CommandFn fn;
  OnError mode;
};

int command_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* data = static_cast<CommandData*>(cd);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(objv[i], &len);
    args.emplace_back(s, static_cast<size_t>(len));
  }
  // C++ exceptions never cross into Tcl.
  try {
    std::string result = data->fn(args);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
    return TCL_OK;
  } catch (...) {
    if (data->mode == OnError::propagate) {
      std::string text = failure_text(std::current_exception());
      Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
      return TCL_ERROR;
    }
    report_callback_failure(std::current_exception());
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
}

void command_delete(ClientData cd) { delete static_cast<CommandData*>(cd); }

// Tk's own dialogs (message boxes, choosers) speak simplified Chinese whatever
// the locale says. Tk's catalogue names the yes/no buttons "确定"/"取消"; our
// questions say "点‘是’" and "点‘否’", so the buttons must read the same. The
// file chooser asks its catalogue for the missing-file sentence with two
// spaces before "does", a text the catalogue does not hold.
void use_chinese_dialog_texts(Tk& tk) {
  tk.eval_script(R"tcl(
    if {![catch {package require msgcat}]} {
      ::msgcat::mclocale zh_cn
      catch {::msgcat::mcload [file join $::tk_library msgs]}
      namespace eval ::tk {
        ::msgcat::mcset zh_cn "&Yes" "&是"
        ::msgcat::mcset zh_cn "&No" "&否"
        ::msgcat::mcset zh_cn "File \"%1\$s\"  does not exist." "文件“%1\$s”不存在。"
      }
    }
  )tcl");
}

// Fonts are sized in points and the layout's boxes in pixels of a 96-dpi
// screen. Both follow the screen's density together: Tk turns points into
// pixels by `tk scaling`, and Tk::eval turns the layout's pixel sizes into
// screen pixels by the same scale, so the proportions hold at any density.
// Tk keeps the scaling with the display, which later interpreters of the
// process share; they read it back as the screen's density and agree.
double screen_layout_scale(Tcl_Interp* interp) {
  Tk_Window main = Tk_MainWindow(interp);
  Display* display = main ? Tk_Display(main) : nullptr;
  const char* forced = std::getenv(UI_SCALE_VARIABLE);
  return layout_scale(DensityReadings{forced ? std::optional<std::string_view>(forced) : std::nullopt,
                                      xft_dpi(display), screen_dpi(display)});
}

std::vector<std::function<void(Tk&)>>& setup_steps() {
  static std::vector<std::function<void(Tk&)>> steps;
  return steps;
}

std::string interp_result(Tcl_Interp* interp) {
  return Tcl_GetStringResult(interp);
}

// Tk closes a font when its last user lets go of it and opens it again on the
// next use. Opening a CJK face costs milliseconds (the family is matched and
// the face's glyph tables filled), and a redraw that deletes and recreates
// its text, or a page built after start-up, would pay it again each time: the
// fonts the window names stay open until "." goes.
//
// Colours likewise: every picture's first showing in a window looks up
// "white" and "black" for the picture's drawing context and lets go of them
// at once, two round trips to the X server each time, so the window holds
// those two as well.
//
// Until "." first maps, a font is only noted: a font a style names is opened
// by the first widget that draws with it, while holding it at once opened
// before the window showed fonts no shown widget uses (a CJK face's glyph
// tables are a megabyte to clear, over a millisecond each). A second after
// the window has shown itself (its first paint and its registration with the
// taskbar come first), the fonts noted are held in an idle turn.
struct HeldFonts {
  std::unordered_map<std::string, Tk_Font> fonts;
  std::vector<XColor*> colours;
  Tk_Window main = nullptr;
  bool mapped = false;
  Tcl_TimerToken hold_timer = nullptr;
  std::vector<Obj> noted;
  std::unordered_set<std::string> noted_keys;
};
constexpr const char* kHeldFontsKey = "kestrune_held_fonts";

void hold_one_font(HeldFonts& held, const std::string& key, Tcl_Obj* spec) {
  if (Tk_Font font = Tk_AllocFontFromObj(nullptr, held.main, spec)) held.fonts.emplace(key, font);
}

constexpr int kHoldFontsAfterShownMs = 1000;

void hold_noted_fonts(ClientData data) {
  auto* held = static_cast<HeldFonts*>(data);
  std::vector<Obj> noted;
  noted.swap(held->noted);
  held->noted_keys.clear();
  if (!held->main) return;
  for (const Obj& spec : noted) {
    const std::string key = spec.str();
    if (!held->fonts.contains(key)) hold_one_font(*held, key, spec.get());
  }
}

void hold_noted_fonts_when_idle(ClientData data) {
  static_cast<HeldFonts*>(data)->hold_timer = nullptr;
  Tcl_DoWhenIdle(hold_noted_fonts, data);
}

void cancel_font_holding(HeldFonts& held) {
  if (held.hold_timer) Tcl_DeleteTimerHandler(held.hold_timer);
  held.hold_timer = nullptr;
  Tcl_CancelIdleCall(hold_noted_fonts, &held);
}

void on_held_fonts_window_event(ClientData data, XEvent* event) {
  auto* held = static_cast<HeldFonts*>(data);
  if (event->type == MapNotify && !held->mapped) {
    held->mapped = true;
    held->hold_timer = Tcl_CreateTimerHandler(kHoldFontsAfterShownMs, hold_noted_fonts_when_idle, held);
    return;
  }
  if (event->type != DestroyNotify) return;
  cancel_font_holding(*held);
  held->noted.clear();
  held->noted_keys.clear();
  held->main = nullptr;
  for (auto& [name, font] : held->fonts) Tk_FreeFont(font);
  held->fonts.clear();
  for (XColor* colour : held->colours) Tk_FreeColor(colour);
  held->colours.clear();
}

void delete_held_fonts(ClientData data, Tcl_Interp*) {
  cancel_font_holding(*static_cast<HeldFonts*>(data));
  delete static_cast<HeldFonts*>(data);
}

void hold_fonts_until_destroyed(Tcl_Interp* interp, Tk_Window main) {
  auto* held = new HeldFonts;
  held->main = main;
  Tcl_SetAssocData(interp, kHeldFontsKey, delete_held_fonts, held);
  Tk_CreateEventHandler(main, StructureNotifyMask, on_held_fonts_window_event, held);
  for (const char* name : {"white", "black"})
    if (XColor* colour = Tk_GetColor(nullptr, main, name)) held->colours.push_back(colour);
}

void hold_font_of(Tcl_Interp* interp, Tcl_Obj* spec) {
  auto* held = static_cast<HeldFonts*>(Tcl_GetAssocData(interp, kHeldFontsKey, nullptr));
  Tk_Window main = Tk_MainWindow(interp);
  if (!held || !main || !spec) return;
  int length = 0;
  const char* text = Tcl_GetStringFromObj(spec, &length);
  std::string key(text, static_cast<size_t>(length));
  if (key.empty() || held->fonts.contains(key)) return;
  if (!held->mapped) {
    if (held->noted_keys.insert(key).second) held->noted.emplace_back(spec);
    return;
  }
  hold_one_font(*held, key, spec);
}

// Every value of a "-font" option passed to Tk.
void hold_fonts_of(Tcl_Interp* interp, const Words& words) {
  // Only a word that already is text can be the option's name.
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    const Tcl_Obj* word = words[i].get();
    if (word && word->bytes && word->length == 5 && std::string_view(word->bytes, 5) == "-font")
      hold_font_of(interp, words[i + 1].get());
  }
}

}  // namespace

void set_callback_error_handler(std::function<void(std::exception_ptr)> handler) {
  error_handler() = std::move(handler);
}

void report_callback_failure(std::exception_ptr e) {
  try {
    if (error_handler()) {
      error_handler()(e);
    } else {
      std::string line = std::string(CALLBACK_FAILURE_PREFIX) + exception_summary_line(e);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  } catch (...) {
    // Reporting must never take the loop down.
  }
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// ---- Tk ------------------------------------------------------------------

std::unique_ptr<Tk> Tk::create(const Options& options) {
  static bool found = false;
  if (!found) {
    Tcl_FindExecutable(options.argv0.c_str());
    found = true;
  }
  answer_true_colours_here();
  Tcl_Interp* interp = Tcl_CreateInterp();
  // Tk derives the application's name and class from argv0 and reads its
  // options from argv; the class is set explicitly below as well.
  Tcl_SetVar2Ex(interp, "argv0", nullptr, Tcl_NewStringObj(options.argv0.c_str(), -1), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argv", nullptr, Tcl_NewListObj(0, nullptr), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argc", nullptr, Tcl_NewIntObj(0), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    std::string why = interp_result(interp);
    Tcl_DeleteInterp(interp);
    throw TclError("图形界面无法启动：" + why);
  }
  // Tk's send would let any other client of the X server run script in this
  // interpreter; deleting the command also takes the interpreter off the
  // server's registry.
  Tcl_DeleteCommand(interp, "send");
  std::unique_ptr<Tk> tk(new Tk(interp));
  use_chinese_dialog_texts(*tk);
  const double scale = screen_layout_scale(interp);
  tk->eval({"tk", "scaling", scale * 96.0 / 72.0});
  tk->pixel_scale_ = scale;
  if (scale != 1) define_layout_pixel_commands(*tk);
  Tk_Window main = Tk_MainWindow(interp);
  if (main) {
    Tk_SetClass(main, options.class_name.c_str());
    hold_fonts_until_destroyed(interp, main);
  }
  if (options.withdraw) tk->eval({"wm", "withdraw", "."});
  install_dialog_sink_if_configured(*tk);
  if (!options.bare)
    for (const auto& step : setup_steps()) step(*tk);
  return tk;
}

void Tk::add_setup(std::function<void(Tk&)> step) { setup_steps().push_back(std::move(step)); }

struct Tk::Timer {
  Tk* owner;
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

struct Tk::Watch {
  int fd;
  std::function<void()> fn;
};

Tk::~Tk() {
  for (Watch* w : watches_) {
    Tcl_DeleteFileHandler(w->fd);
    delete w;
  }
  watches_.clear();
  for (Timer* t : timers_) {
    Tcl_DeleteTimerHandler(t->token);
    delete t;
  }
  timers_.clear();
  if (interp_) {
    forget_focus_of_dying_application(interp_);
    Tcl_DeleteInterp(interp_);
  }
}

int Tk::px(int size) const { return static_cast<int>(std::lround(size * pixel_scale_)); }

std::string Tk::eval(const Words& given) {
  std::optional<Words> scaled;
  if (pixel_scale_ != 1) scaled = screen_pixel_words(*this, given);
  const Words& words = scaled ? *scaled : given;
  std::vector<Tcl_Obj*> raw;
  raw.reserve(words.size());
  for (const auto& w : words) raw.push_back(w.get());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(raw.size()), raw.data(), TCL_EVAL_GLOBAL);
  std::string result = interp_result(interp_);
  if (rc != TCL_OK) throw TclError(result);
  hold_fonts_of(interp_, words);
  if (pixel_scale_ != 1) return layout_pixel_result(*this, given, std::move(result));
  return result;
}

std::string Tk::eval_script(std::string_view script) {
  Obj s(script);
  int rc = Tcl_EvalObjEx(interp_, s.get(), TCL_EVAL_GLOBAL);
  std::string result = interp_result(interp_);
  if (rc != TCL_OK) throw TclError(result);
  return result;
}

void Tk::create_command(const std::string& name, CommandFn fn, OnError mode) {
  Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, new CommandData{std::move(fn), mode},
                       command_delete);
}

bool Tk::command_exists(const std::string& name) {
  Tcl_CmdInfo info;
  return Tcl_GetCommandInfo(interp_, name.c_str(), &info) != 0;
}

void Tk::run_timer(void* data) {
  std::unique_ptr<Timer> timer(static_cast<Timer*>(data));
  auto& pending = timer->owner->timers_;
  std::erase(pending, timer.get());
  try {
    timer->fn();
  } catch (...) {
    report_callback_failure(std::current_exception());
  }
}

void Tk::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* timer = new Timer{this, nullptr, std::move(fn)};
  timers_.push_back(timer);
  timer->token = Tcl_CreateTimerHandler(static_cast<int>(delay.count()), run_timer, timer);
}

void Tk::on_readable(int fd, std::function<void()> fn) {
  auto* watch = new Watch{fd, std::move(fn)};
  watches_.push_back(watch);
  Tcl_CreateFileHandler(
      fd, TCL_READABLE,
      [](void* data, int) {
        try {
          static_cast<Watch*>(data)->fn();
        } catch (...) {
          report_callback_failure(std::current_exception());
        }
      },
      watch);
}

void Tk::repeat(std::chrono::milliseconds period, std::function<void()> fn) {
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, period, fn = std::move(fn), weak = std::weak_ptr(tick)]() {
    if (!root_exists()) return;
    if (auto self = weak.lock()) after(period, [self] { (*self)(); });
    fn();
  };
  after(period, [tick] { (*tick)(); });
}

void Tk::mainloop() { Tk_MainLoop(); }

void Tk::update() {
  while (Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS)) {
  }
}

void Tk::force_focus(const std::string& widget) {
  forget_dead_focus(interp_);
  eval({"focus", "-force", widget});
}

bool Tk::root_exists() const { return Tk_MainWindow(interp_) != nullptr; }

// Fontconfig is asked for that family alone: listing every family, as `font
// families` does, costs tens of milliseconds of the start-up.
bool font_family_listed(const std::string& name) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
  bool found = false;
  if (pattern && objects &&
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()))) {
    if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
      for (int i = 0; i < fonts->nfont && !found; ++i) {
        FcChar8* family = nullptr;
        found = FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch &&
                name == reinterpret_cast<const char*>(family);
      }
      FcFontSetDestroy(fonts);
    }
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  return found;
}

std::string Tk::ui_font_family() {
  if (!font_family_)
    font_family_ = font_family_listed(std::string(kPreferredFont)) ? std::string(kPreferredFont) : std::string(kFallbackFont);
  return *font_family_;
}

std::string Tk::unique_name(const std::string& stem) {
  return "::kestrune::" + stem + "_" + std::to_string(++serial_);
}

void hold_font(Tk& tk, const Obj& spec) { hold_font_of(tk.interp(), spec.get()); }

size_t held_font_count(Tk& tk) {
  const auto* held = static_cast<const HeldFonts*>(Tcl_GetAssocData(tk.interp(), kHeldFontsKey, nullptr));
  return held ? held->fonts.size() : 0;
}

// ---- UiQueue -------------------------------------------------------------

void UiQueue::post(Item item) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(std::move(item));
}

size_t UiQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

size_t UiQueue::drain(size_t max_items, std::chrono::steady_clock::time_point deadline,
                      const std::function<void(std::exception_ptr)>& on_failure, const Clock& now) {
  size_t ran = 0;
  while (ran < max_items) {
    if (now() > deadline) break;
    Item item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) break;
      item = std::move(items_.front());
      items_.pop_front();
    }
    ++ran;
    try {
      item();
    } catch (...) {
      if (on_failure) {
        try {
          on_failure(std::current_exception());
        } catch (...) {
        }
      }
    }
  }
  return ran;
}

}  // namespace kestrune::ui
