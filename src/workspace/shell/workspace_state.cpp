/*
 * Builds the shared workspace state and gives its page parts and Tcl commands access to it. Each
 * part keeps references to the state, host and Tk object, while command handlers hold a weak
 * pointer and lock it for the length of a call.
 */
#include "workspace/shell/workspace_state.h"

#include <functional>
#include <string>
#include <vector>

#include "ui/tk.h"

namespace kestrune {

namespace {

// A Tcl command whose handler runs while the workspace exists and does nothing
// once it is gone.
std::string workspace_command(ui::Tk& tk, const std::string& stem,
                              std::function<std::string(VisualWorkspace::State&, const std::vector<std::string>&)> fn,
                              std::weak_ptr<VisualWorkspace::State> weak) {
  // A fresh name per registration lets the same stem be used repeatedly without replacing an
  // earlier command.
  std::string name = tk.unique_name(stem);
  tk.create_command(name, [weak = std::move(weak), fn = std::move(fn)](const std::vector<std::string>& args) {
    if (auto st = weak.lock()) return fn(*st, args);
    return std::string();
  });
  return name;
}

std::string no_result(const std::function<void(VisualWorkspace::State&, const std::vector<std::string>&)>& fn,
                      VisualWorkspace::State& st, const std::vector<std::string>& args) {
  fn(st, args);
  return {};
}

}  // namespace

// The parts receive this state while it is still being built, so their constructors may rely only
// on members declared before them; host and tk come first for that reason.
VisualWorkspace::State::State(WorkspaceApp& app)
    : host(app),
      tk(app.tk()),
      others(*this),
      home_page(*this),
      entrance(*this),
      playbook(*this),
      free_mockup(*this),
      all_works_page(*this) {}

std::string VisualWorkspace::State::workspace_command_of(
    const std::string& stem, std::function<std::string(State&, const std::vector<std::string>&)> fn,
    const std::weak_ptr<State>& weak) {
  return workspace_command(tk, stem, std::move(fn), weak);
}

std::string VisualWorkspace::State::command(const std::string& stem,
                                            std::function<void(State&, const std::vector<std::string>&)> fn) {
  // Takes the weak pointer from self, so self must be set first: a command made earlier would hold
  // an empty pointer and do nothing.
  return workspace_command(
      tk, stem, [fn = std::move(fn)](State& st, const std::vector<std::string>& a) { return no_result(fn, st, a); },
      self);
}

namespace workspace {

WorkspacePart::WorkspacePart(State& state) : s(state), host(state.host), tk(state.tk) {}

ui::Timers& WorkspacePart::timers() { return s.timers(); }
bool WorkspacePart::light() { return s.light(); }
std::string WorkspacePart::family() { return tk.ui_font_family(); }
// Dereferences the owning pointer, so the cache must exist before a part asks for it.
PictureCache& WorkspacePart::pictures() { return *s.pictures; }

}  // namespace workspace

}  // namespace kestrune
