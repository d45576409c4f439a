#pragma once
// What each page part of the workspace reaches: the workspace's shared state,
// its host and interpreter, its timers and the look. Private to the
// workspace library; a part lives inside the shared state and dies with it.
#include <memory>
#include <string>

#include "workspace/shell/visual_workspace.h"

namespace kestrune::workspace {

// Page colour: light, dark.
inline constexpr const char* kWorkspaceBgLight = "#ececec";
inline constexpr const char* kWorkspaceBg = "#1b1b1b";

struct WorkspacePart {
  using State = VisualWorkspace::State;

  explicit WorkspacePart(State& state);

  State& s;
  WorkspaceApp& host;
  ui::Tk& tk;

  ui::Timers& timers();
  bool light();
  std::string family();
  PictureCache& pictures();
};

}  // namespace kestrune::workspace
