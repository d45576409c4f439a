#pragma once
// Lines that the start-up work off the Tk thread has for the seller (what the
// sweep put back of a renaming a kill cut short), held until the main window
// exists and then written into its log, a run log of their own and its home
// page.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/mailbox.h"

namespace kestrune {
class ProductImageApp;
}

namespace kestrune::entry {

class StartupNotices {
 public:
  // Any thread: into the window's log once it is shown, held until then.
  void add(const std::string& own_line);
  // Tk thread, once the window is built: the held lines and every later one
  // go into its log, through its mailbox, so that none reaches a window that
  // is gone.
  void show_in(ProductImageApp& app);

 private:
  // Under mu_.
  void post(const ui::Mailbox::Sender& sender, ProductImageApp* app, const std::string& line);

  std::mutex mu_;
  std::vector<std::string> held_;
  std::optional<ui::Mailbox::Sender> sender_;
  ProductImageApp* app_ = nullptr;
  // The run log of the start's lines, made with the first ("" when it
  // could not be).
  std::optional<std::filesystem::path> log_file_;
};

}  // namespace kestrune::entry
