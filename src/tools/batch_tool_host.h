#pragma once
// What the batch image tool page uses of the main window, in one record that
// the main window fills; tests fill it with recording forms. A missing
// function or pointer leaves its use without effect.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::ui {
class Dialogs;
class Timers;
}  // namespace kestrune::ui

namespace kestrune::tools {

struct BatchToolHost {
  // The main window's look, "light" or "dark"; read at every use, "dark"
  // when not given.
  std::function<std::string()> ui_theme;
  // Hands a call to the Tk thread; any thread.
  std::function<void(std::function<void()>)> post;
  // The main window's result pane and its media viewer (Tk thread).
  std::function<void(const std::filesystem::path&)> add_main_preview;
  std::function<void(const std::filesystem::path&)> open_media_preview;
  // The handler of an error that escapes a call the page runs for others.
  std::function<void(std::exception_ptr)> report_callback_exception;
  // The main window's log.
  std::function<void(std::string_view)> log;
  ui::Dialogs* dialogs = nullptr;
  ui::Timers* timers = nullptr;
  // Opens a folder in the file manager and later reports the opener's exit
  // status on a thread of its own (ui::FolderOpener); platform::open_folder
  // when not given.
  std::function<bool(const std::filesystem::path&, std::function<void(int status)>)> open_folder;
};

}  // namespace kestrune::tools
