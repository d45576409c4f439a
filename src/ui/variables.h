#pragma once
// The text variables the controls are bound to, by name: read, write, and be
// told of every write. The window reads its controls through a store, so the
// rules over them run without a display on the in-memory store.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ui {

class Tk;

class VariableStore {
 public:
  // Called after each write with the variable's name.
  using TraceFn = std::function<void(const std::string& name)>;
  using TraceId = unsigned long;

  virtual ~VariableStore() = default;
  // The variable's text; "" for a variable that does not exist.
  virtual std::string get(std::string_view name) const = 0;
  virtual bool exists(std::string_view name) const = 0;
  // Creates the variable when needed. Every trace of it runs once per write.
  virtual void set(std::string_view name, std::string_view value) = 0;
  // Runs `fn` after every later write of the variable, from any writer.
  virtual TraceId trace(std::string_view name, TraceFn fn) = 0;
  virtual void untrace(TraceId id) = 0;
};

// Variables held in memory (tests, and rules that run without a display).
class MemoryVariableStore : public VariableStore {
 public:
  std::string get(std::string_view name) const override;
  bool exists(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  TraceId trace(std::string_view name, TraceFn fn) override;
  void untrace(TraceId id) override;

 private:
  struct Trace {
    TraceId id;
    std::string name;
    std::shared_ptr<TraceFn> fn;
  };
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<Trace> traces_;
  TraceId next_id_ = 1;
};

// Global Tcl variables of one interpreter, in a namespace of their own, so a
// name never collides with a variable of Tk's scripts. Widgets bind to them by
// tcl_name(). A failing trace is reported as a failing callback; the write
// itself stands. Main thread only; the store must end before the interpreter.
class TkVariableStore : public VariableStore {
 public:
  explicit TkVariableStore(Tk& tk);
  ~TkVariableStore() override;
  TkVariableStore(const TkVariableStore&) = delete;
  TkVariableStore& operator=(const TkVariableStore&) = delete;

  // The fully qualified Tcl name, for -textvariable and -variable options.
  std::string tcl_name(std::string_view name) const;

  std::string get(std::string_view name) const override;
  bool exists(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  TraceId trace(std::string_view name, TraceFn fn) override;
  void untrace(TraceId id) override;

  struct Trace;

 private:
  Tk& tk_;
  std::map<TraceId, std::unique_ptr<Trace>> traces_;
  TraceId next_id_ = 1;
};

}  // namespace kestrune::ui
