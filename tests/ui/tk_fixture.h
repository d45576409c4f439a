#pragma once
// A withdrawn interpreter without the program's set-up steps, for the tests of
// the Tk layer; skipped without a display.
#include <gtest/gtest.h>

#include <memory>

#include "support/skips.h"
#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune::ui {

inline std::unique_ptr<Tk> bare_tk() {
  Tk::Options o;
  o.withdraw = true;
  o.bare = true;
  return Tk::create(o);
}

class BareTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    tk_ = bare_tk();
  }
  std::unique_ptr<Tk> tk_;
};

}  // namespace kestrune::ui
