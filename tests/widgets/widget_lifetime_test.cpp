// Widgets that come and go leak no Tcl commands, even when one is destroyed
// from inside its own handler.
#include "core/error.h"
#include "tk_fixture.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_entry.h"
#include "widgets/rounded_panel.h"

namespace kestrune::widgets {
namespace {

using WidgetLifetime = TkFixture;

TEST_F(WidgetLifetime, DestroyedWidgetsLeaveNoCommandsBehind) {
  const size_t before = own_commands();
  eval({"frame", ".w.g", "-background", "#2b2b2b"});
  eval({"pack", ".w.g", "-fill", "both", "-expand", 1});
  {
    // Handles dropped at once: the widgets keep working until Tk destroys them.
    RoundedButton a(tk(), ".w.g", "一", [] {});
    RoundedPanel panel(tk(), ".w.g");
    RoundedEntry entry(tk(), panel.inner(), "::field_text");
    AutoScrollbar bar(tk(), ".w.g", {"-orient", "vertical"});
    eval({"pack", panel.path(), "-fill", "x"});
    eval({"pack", entry.path(), "-fill", "x"});
    eval({"pack", bar.path(), "-side", "right", "-fill", "y"});
    bar.set("0", "1");  // leaves a check pending when the widgets go
  }
  update();
  // A button whose action destroys its own window.
  RoundedButton closer(tk(), ".w.g", "关闭", [this] { eval({"destroy", ".w.g"}); });
  eval({"pack", closer.path()});
  update();
  EXPECT_EQ(own_commands(), before + 5);
  eval({"event", "generate", closer.path(), "<ButtonPress-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(eval({"winfo", "exists", ".w.g"}), "0");
  update();
  EXPECT_EQ(own_commands(), before);
  // The scrollbar's pending check comes due after its handle and widget are gone.
  run_events_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(reported_.empty()) << reported_.front();
}

}  // namespace
}  // namespace kestrune::widgets
