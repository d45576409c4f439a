#include "ui/input_contexts.h"

#include <memory>
#include <string>
#include <vector>

#include "ui/tk.h"

namespace kestrune::ui {

void defer_input_contexts_until_mapped(Tk& tk) {
  if (tk.eval({"tk", "useinputmethods"}) != "1") return;
  tk.eval({"tk", "useinputmethods", "0"});
  const std::string command = tk.unique_name("input_contexts_on");
  auto done = std::make_shared<bool>(false);
  tk.create_command(command, [&tk, done](const std::vector<std::string>& args) {
    // Every window's <Map> passes through the bindings of its toplevel.
    if (*done || args.empty() || args.front() != ".") return std::string();
    *done = true;
    tk.eval({"tk", "useinputmethods", "1"});
    return std::string();
  });
  tk.eval({"bind", ".", "<Map>", "+" + command + " %W"});
}

}  // namespace kestrune::ui
