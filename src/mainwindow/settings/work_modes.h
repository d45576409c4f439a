#pragma once
// The work modes of the main window: the header's switch (首页, 图生图, 文生图,
// 图生视频, 文生视频, 其他), which of its segments is lit, the change from one
// mode to another and what each mode shows and enables. The mode itself is
// the window's work-mode variable; the prompt text kept per mode belongs to
// the settings, which save it. One per window, made with it; Tk thread only.
#include <string>

#include "workspace/shell/shell_rules.h"

namespace kestrune {

class ProductImageApp;

class WorkModes {
 public:
  explicit WorkModes(ProductImageApp& app);
  WorkModes(const WorkModes&) = delete;
  WorkModes& operator=(const WorkModes&) = delete;

  // The work mode the window is in.
  std::string current() const;
  // Which segment of the switch is lit: "其他" while other_active is set,
  // else "首页" while home_active is, else the work mode's. The workspace's
  // page switches move them too.
  workspace::HeaderFlags header_flags() const { return header_; }
  void set_home_active(bool active) { header_.home_active = active; }
  void set_other_active(bool active) { header_.other_active = active; }

  // A click at `x` on the switch: the chosen mode's page shown and its
  // controls applied; during a run only 首页 and 其他 answer, the others say
  // that the run must stop first.
  void select(int x);
  // What the current mode shows, hides, enables and fills on the editor
  // page, in the current look.
  void apply();
  // The switch drawn again with its lit segment; nothing before the header
  // exists.
  void draw();

 private:
  ProductImageApp& app_;
  workspace::HeaderFlags header_;
};

}  // namespace kestrune
