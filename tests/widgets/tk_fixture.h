#pragma once
// A Tk interpreter for the widget tests, with a shown top-level window to put
// widgets in, the failures its callbacks report, and readers of Tcl state.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/skips.h"
#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune::widgets {

class TkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ui::Tk::Options o;
    o.withdraw = true;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    ui::set_callback_error_handler(
        [this](std::exception_ptr e) { reported_.push_back(kestrune::failure_text(e)); });
    tk_->eval({"toplevel", ".w", "-background", "#1b1b1b"});
    tk_->eval({"wm", "geometry", ".w", "800x600+0+0"});
    tk_->update();
  }
  void TearDown() override { ui::set_callback_error_handler({}); }

  ui::Tk& tk() { return *tk_; }
  std::string eval(const ui::Words& words) { return tk_->eval(words); }
  void update() { tk_->update(); }

  std::vector<std::string> words(const ui::Words& command);
  std::vector<double> coords(const std::string& canvas, const std::string& item);
  std::string item_option(const std::string& canvas, const std::string& item, const std::string& option) {
    return eval({canvas, "itemcget", item, option});
  }
  // The commands our widgets made that still exist.
  size_t own_commands() { return words({"info", "commands", "::kestrune::*"}).size(); }
  // Runs the event loop until `done` holds (bounded), without sleeping.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      tk_->update();
    }
    return true;
  }

  // Lets timers that are due within `span` run.
  void run_events_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }

  std::unique_ptr<ui::Tk> tk_;
  std::vector<std::string> reported_;
};

}  // namespace kestrune::widgets
