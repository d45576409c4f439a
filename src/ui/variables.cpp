/*
 * Keeps named text variables in one of two places: a map inside the program, or Tcl variables in a
 * namespace of their own. In both, a write runs the callbacks traced on that name. The in-memory
 * store calls them itself from `set`, while the Tcl store registers them with the interpreter, so
 * a script's write runs them too. A callback is given only the name. The Tcl store refers to its
 * Tk to the end, so that Tk must outlive it.
 */
#include "ui/variables.h"

#include <tcl.h>

#include <algorithm>

#include "ui/tk.h"

namespace kestrune::ui {

// ---- in memory -------------------------------------------------------------

std::string MemoryVariableStore::get(std::string_view name) const {
  // An unset name reads as empty text; `exists` tells the two apart.
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

bool MemoryVariableStore::exists(std::string_view name) const { return values_.find(name) != values_.end(); }

void MemoryVariableStore::set(std::string_view name, std::string_view value) {
  std::string key(name);
  values_[key] = std::string(value);
  // A trace may add or remove traces: run over a copy.
  std::vector<std::shared_ptr<TraceFn>> due;
  // The shared pointer keeps a callback alive while it untraces itself; one removed by an earlier
  // callback of this round still runs.
  for (const auto& t : traces_)
    if (t.name == key) due.push_back(t.fn);
  // An exception here reaches the caller of `set`, with the value already stored and the later
  // callbacks not run.
  for (const auto& fn : due) (*fn)(key);
}

VariableStore::TraceId MemoryVariableStore::trace(std::string_view name, TraceFn fn) {
  TraceId id = next_id_++;
  traces_.push_back({id, std::string(name), std::make_shared<TraceFn>(std::move(fn))});
  return id;
}

void MemoryVariableStore::untrace(TraceId id) {
  std::erase_if(traces_, [id](const Trace& t) { return t.id == id; });
}

// ---- Tcl -------------------------------------------------------------------

namespace {

constexpr std::string_view kNamespace = "::kestrune::var";
constexpr int kTraceFlags = TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS;

}  // namespace

struct TkVariableStore::Trace {
  std::string name;      // as the caller gave it
  std::string tcl_name;  // fully qualified
  TraceFn fn;

  static char* proc(ClientData cd, Tcl_Interp* interp, const char*, const char*, int flags) {
    auto* t = static_cast<Trace*>(cd);
    if (flags & TCL_TRACE_UNSETS) {
      // Tcl drops the traces of an unset variable; the store's traces hold
      // for every later write, so it is traced again.
      if ((flags & TCL_TRACE_DESTROYED) && !(flags & TCL_INTERP_DESTROYED))
        Tcl_TraceVar2(interp, t->tcl_name.c_str(), nullptr, kTraceFlags, proc, t);
      return nullptr;
    }
    // The trace may remove itself while it runs.
    TraceFn fn = t->fn;
    std::string name = t->name;
    try {
      fn(name);
    } catch (...) {
      report_callback_failure(std::current_exception());
    }
    // Null means success to Tcl, so a failing callback does not fail the write.
    return nullptr;
  }
};

TkVariableStore::TkVariableStore(Tk& tk) : tk_(tk) {
  // Tcl refuses to set a variable in a namespace that does not exist.
  tk_.eval({"namespace", "eval", std::string(kNamespace), ""});
}

TkVariableStore::~TkVariableStore() {
  // Tcl holds raw pointers to the traces, so they are withdrawn before the map frees them.
  for (auto& [id, t] : traces_)
    Tcl_UntraceVar2(tk_.interp(), t->tcl_name.c_str(), nullptr, kTraceFlags, Trace::proc, t.get());
}

std::string TkVariableStore::tcl_name(std::string_view name) const {
  // "volume" becomes "::kestrune::var::volume".
  return std::string(kNamespace) + "::" + std::string(name);
}

std::string TkVariableStore::get(std::string_view name) const {
  Tcl_Obj* v = Tcl_GetVar2Ex(tk_.interp(), tcl_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY);
  return v ? Obj(v).str() : std::string();
}

bool TkVariableStore::exists(std::string_view name) const {
  return Tcl_GetVar2Ex(tk_.interp(), tcl_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

void TkVariableStore::set(std::string_view name, std::string_view value) {
  Obj v(value);
  if (!Tcl_SetVar2Ex(tk_.interp(), tcl_name(name).c_str(), nullptr, v.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
    throw TclError(Tcl_GetStringResult(tk_.interp()));
}

VariableStore::TraceId TkVariableStore::trace(std::string_view name, TraceFn fn) {
  // On the heap, the trace keeps the address Tcl is given when its owner moves into the map.
  auto t = std::make_unique<Trace>(Trace{std::string(name), tcl_name(name), std::move(fn)});
  if (Tcl_TraceVar2(tk_.interp(), t->tcl_name.c_str(), nullptr, kTraceFlags, Trace::proc, t.get()) != TCL_OK)
    throw TclError(Tcl_GetStringResult(tk_.interp()));
  TraceId id = next_id_++;
  traces_.emplace(id, std::move(t));
  return id;
}

void TkVariableStore::untrace(TraceId id) {
  auto it = traces_.find(id);
  if (it == traces_.end()) return;
  // Tcl finds the trace by the same flags, procedure and pointer it was registered with.
  Tcl_UntraceVar2(tk_.interp(), it->second->tcl_name.c_str(), nullptr, kTraceFlags, Trace::proc, it->second.get());
  traces_.erase(it);
}

}  // namespace kestrune::ui
