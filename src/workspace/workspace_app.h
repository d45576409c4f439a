#pragma once
// The main window as the workspace sees it. The workspace lives inside the
// main window and reaches back into it (its Tk layer, its variables, its
// header's mode switch, a few of its widgets) only through this interface,
// which the main window implements.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

namespace ui {
class Tk;
class VariableStore;
}  // namespace ui

// The names under which the main window keeps what the workspace touches.
namespace workspace_names {
inline constexpr std::string_view TEXT_PROMPT_TEXT = "text_prompt_text";
inline constexpr std::string_view LOG_TEXT = "log_text";
inline constexpr std::string_view VIDEO_LOG_TEXT = "video_log_text";
inline constexpr std::string_view UPDATE_STATUS_FRAME = "update_status_frame";
inline constexpr std::string_view WORK_MODE_VAR = "work_mode_var";
}  // namespace workspace_names

class WorkspaceApp {
 public:
  virtual ~WorkspaceApp() = default;
  // The main window's interpreter; its root "." is the main window.
  virtual ui::Tk& tk() = 0;
  virtual ui::VariableStore& variables() = 0;
  // A widget of the main window by its name, while it exists.
  virtual std::optional<std::string> widget(std::string_view name) = 0;
  // The header's mode switch marks "首页" while this flag is set (and the
  // "其他" flag is not); page switches keep it in step with the page shown.
  virtual void set_header_home_active(bool active) = 0;
  // Redraws the header's mode switch from its flags and the work mode.
  virtual void draw_mode_switch() = 0;
};

}  // namespace kestrune
