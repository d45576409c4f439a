#include "ui/input_contexts.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ui/native_window.h"
#include "ui/tk.h"

namespace kestrune::ui {

namespace {

// After the first map, late enough for the window's first paint to come
// first, long before a seller's first key.
constexpr std::chrono::milliseconds kInputMethodAfterShown{100};

}  // namespace

void defer_input_contexts_until_mapped(Tk& tk) {
  if (tk.eval({"tk", "useinputmethods"}) != "1") return;
  tk.eval({"tk", "useinputmethods", "0"});
  const std::string command = tk.unique_name("input_contexts_on");
  auto done = std::make_shared<bool>(false);
  tk.create_command(command, [&tk, done](const std::vector<std::string>& args) {
    // Every window's <Map> passes through the bindings of its toplevel.
    if (*done || args.empty() || args.front() != ".") return std::string();
    *done = true;
    // Tk uses input methods only when the display has one as it is told to.
    tk.after(kInputMethodAfterShown, [&tk] {
      open_deferred_input_methods();
      tk.eval({"tk", "useinputmethods", "1"});
    });
    return std::string();
  });
  tk.eval({"bind", ".", "<Map>", "+" + command + " %W"});
}

}  // namespace kestrune::ui
