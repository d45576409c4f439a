#pragma once
// The thin C++ layer over Tcl/Tk. Only the main thread touches the interpreter;
// workers hand closures to a UiQueue. User text always travels as separate
// Tcl_Obj words, never spliced into a script.
#include <chrono>
#include <deque>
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

// Receives the text of a failing callback. The default writes it to stderr.
void set_callback_error_handler(std::function<void(const std::string& text)> handler);
// Reports a failing callback through the handler, with the fixed prefix.
void report_callback_failure(std::exception_ptr e);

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

  // One-shot timer on the main thread; a failing body is reported.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Runs the event loop until "." is destroyed.
  void mainloop();
  // Processes pending events without blocking (tests).
  void update();
  bool root_exists() const;

  // The interface font family: "Microsoft YaHei UI" where installed, otherwise
  // the CJK fallback.
  std::string ui_font_family();

  // Gives every C++ command a unique name.
  std::string unique_name(const std::string& stem);

 private:
  explicit Tk(Tcl_Interp* interp) : interp_(interp) {}
  Tcl_Interp* interp_;
  std::optional<std::string> font_family_;
  unsigned long serial_ = 0;
};

// Work posted from any thread, drained on the main thread by a timer that
// re-arms itself even when a drained item fails.
class UiQueue {
 public:
  using Item = std::function<void()>;
  void post(Item item);
  // Runs at most `max_items` items within `budget`; each failing item goes to
  // `on_failure`. Returns how many ran.
  size_t drain(size_t max_items, std::chrono::milliseconds budget,
               const std::function<void(std::exception_ptr)>& on_failure);
  size_t size() const;
  // Starts the periodic drain on `tk` every `period`. Stops when "." is gone.
  void start_draining(Tk& tk, std::chrono::milliseconds period, size_t max_items,
                      std::chrono::milliseconds budget,
                      std::function<void(std::exception_ptr)> on_failure);

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;
};

// Interface font name with its fallback, resolved once per process.
inline constexpr std::string_view kPreferredFont = "Microsoft YaHei UI";
inline constexpr std::string_view kFallbackFont = "Noto Sans CJK SC";

}  // namespace kestrune::ui
