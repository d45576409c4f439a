#pragma once
// The thin C++ layer over Tcl/Tk. Only the main thread touches the interpreter;
// workers hand closures to a UiQueue. User text always travels as separate
// Tcl_Obj words, never spliced into a script.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct Tcl_Interp;
struct Tcl_Obj;

namespace kestrune::ui {

// A failure reported by the interpreter (the message is Tcl's result text).
KESTRUNE_ERROR_CLASS(TclError, Error);

// Owns one reference to a Tcl_Obj.
class Obj {
 public:
  Obj() = default;
  explicit Obj(Tcl_Obj* o);  // takes a new reference
  Obj(std::string_view s);   // NOLINT: a word from text
  Obj(const char* s) : Obj(std::string_view(s)) {}
  Obj(const std::string& s) : Obj(std::string_view(s)) {}
  Obj(long long v);
  Obj(int v) : Obj(static_cast<long long>(v)) {}
  Obj(double v);
  static Obj list(const std::vector<Obj>& items);
  Obj(const Obj& o);
  Obj(Obj&& o) noexcept;
  Obj& operator=(Obj o) noexcept;
  ~Obj();
  Tcl_Obj* get() const { return obj_; }
  std::string str() const;

 private:
  Tcl_Obj* obj_ = nullptr;
};

using Words = std::vector<Obj>;

// What a C++ command does with a failure of its body.
enum class OnError {
  report,     // callback: the failure is logged and swallowed; Tcl sees success
  propagate,  // function: the failure becomes a Tcl error for the caller
};

using CommandFn = std::function<std::string(const std::vector<std::string>& args)>;

// The prefix of every line that reports a failing callback.
inline constexpr std::string_view CALLBACK_FAILURE_PREFIX = "界面异常已拦截，软件继续运行：";

// Receives every failure of a callback that Tk runs (a timer, a binding, a
// widget command). The main window installs its own; the default writes
// CALLBACK_FAILURE_PREFIX and the failure's summary line to stderr. An empty
// function restores the default.
void set_callback_error_handler(std::function<void(std::exception_ptr)> handler);
// Hands a failing callback to the handler; never throws.
void report_callback_failure(std::exception_ptr e);

// The clock of the UI queue's deadline; tests inject their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

class Tk {
 public:
  struct Options {
    std::string class_name = "KestruneAI";
    std::string argv0 = "kestruneai";
    bool withdraw = false;  // hide "." right after start
    bool bare = false;      // skip the process-wide set-up steps
  };
  // Set-up run on every interpreter created afterwards (unless bare), such as
  // the message-box filter. Main thread, before the first interpreter.
  static void add_setup(std::function<void(Tk&)> step);
  // Creates an interpreter with Tk loaded. Throws TclError when Tk cannot start
  // (no display, missing script library).
  static std::unique_ptr<Tk> create(const Options& options);
  static std::unique_ptr<Tk> create() { return create(Options{}); }
  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  Tcl_Interp* interp() const { return interp_; }

  // Runs one command given as words; returns the result text; throws TclError.
  std::string eval(const Words& words);
  // Runs a fixed script of our own (never with user text in it).
  std::string eval_script(std::string_view script);

  void create_command(const std::string& name, CommandFn fn, OnError mode = OnError::report);
  bool command_exists(const std::string& name);

  // One-shot timer on the main thread; a failing body is reported. Timers
  // still pending when this object ends are cancelled, so none runs into
  // what its owner has already destroyed.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` every `period`, the first time after `period`. The next run is
  // armed before the body, so a failing body never stops the repetition; it
  // ends when "." is gone.
  void repeat(std::chrono::milliseconds period, std::function<void()> fn);

  // Runs `fn` on the main thread each time `fd` has data to read (`fn` reads
  // it); watched until this object ends. One watch per descriptor.
  void on_readable(int fd, std::function<void()> fn);

  // Runs the event loop until "." is destroyed.
  void mainloop();
  // Processes pending events without blocking (tests).
  void update();
  // `focus -force widget`, safe from the dead focus record Tk can keep
  // (see tk_focus_record.h).
  void force_focus(const std::string& widget);
  bool root_exists() const;

  // The interface font family: "Microsoft YaHei UI" where installed, otherwise
  // the CJK fallback.
  std::string ui_font_family();

  // Gives every C++ command a unique name.
  std::string unique_name(const std::string& stem);

  // How many screen pixels one pixel of the layout takes (1 at 96 dpi, 2 at
  // 192): fonts and the layout's pixel sizes both follow it.
  double pixel_scale() const { return pixel_scale_; }
  // A layout size in screen pixels.
  int px(int size) const;

 private:
  struct Timer;
  struct Watch;
  explicit Tk(Tcl_Interp* interp) : interp_(interp) {}
  static void run_timer(void* data);
  Tcl_Interp* interp_;
  std::optional<std::string> font_family_;
  double pixel_scale_ = 1;
  unsigned long serial_ = 0;
  std::vector<Timer*> timers_;  // pending one-shot timers, owned
  std::vector<Watch*> watches_;  // watched descriptors, owned
};

// Work posted from any thread, run on the main thread by a timer that drains it.
class UiQueue {
 public:
  using Item = std::function<void()>;
  void post(Item item);
  // Posts one call of `fn` with `args`, copied now: what the caller changes
  // afterwards does not reach the call.
  template <class Fn, class... Args>
  void post_call(Fn fn, Args... args) {
    post([fn = std::move(fn), ... args = std::move(args)]() mutable { std::invoke(fn, args...); });
  }
  // Runs queued items in order, at most `max_items`. Before each item, the
  // first included, the clock is compared with `deadline`: once it is later,
  // nothing more is taken, so an item is never taken off the queue and left
  // undone. Each failing item goes to `on_failure` and the next one runs.
  // Returns how many ran.
  size_t drain(size_t max_items, std::chrono::steady_clock::time_point deadline,
               const std::function<void(std::exception_ptr)>& on_failure, const Clock& now = steady_now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;
};

// Interface font name with its fallback, resolved once per process.
inline constexpr std::string_view kPreferredFont = "Microsoft YaHei UI";
inline constexpr std::string_view kFallbackFont = "Noto Sans CJK SC";

}  // namespace kestrune::ui
