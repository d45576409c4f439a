// The overflow-only scrollbar under Xvfb: it leaves each geometry manager
// while the content fits and comes back with the same options, through one
// pending check at a time.
#include "widgets/auto_scrollbar.h"

#include "tk_fixture.h"

namespace kestrune::widgets {
namespace {

class AutoScrollbarTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (IsSkipped()) return;
    eval({"frame", ".w.f", "-width", 300, "-height", 200});
    eval({"pack", ".w.f", "-fill", "both", "-expand", 1});
  }
  std::string manager(const AutoScrollbar& s) { return eval({"winfo", "manager", s.path()}); }
  std::vector<double> slider(const AutoScrollbar& s) {
    std::vector<double> out;
    for (const auto& w : words({s.path(), "get"})) out.push_back(std::stod(w));
    return out;
  }
  // Runs the event loop until the pending check has run.
  void settle(const AutoScrollbar& s) { ASSERT_TRUE(run_until([&] { return !s.check_pending(); })); }
};

TEST_F(AutoScrollbarTest, HidesAndReturnsUnderEachGeometryManager) {
  struct Case {
    const char* manager;
    ui::Words place;  // after the scrollbar's path
  };
  const Case cases[] = {
      {"grid", {"-row", 0, "-column", 1, "-sticky", "ns", "-padx", 3, "-pady", "2 4"}},
      {"pack", {"-side", "right", "-fill", "y", "-padx", 2, "-ipady", 1}},
      {"place", {"-x", 10, "-y", 5, "-relheight", 0.5, "-anchor", "nw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    AutoScrollbar s(tk(), ".w.f", {"-orient", "vertical"});
    ui::Words place{c.manager, s.path()};
    place.insert(place.end(), c.place.begin(), c.place.end());
    eval(place);
    update();
    const std::string info = eval({c.manager, "info", s.path()});

    s.set("0", "1");
    EXPECT_TRUE(s.check_pending());
    EXPECT_EQ(manager(s), c.manager);  // nothing changes before the check
    settle(s);
    EXPECT_EQ(manager(s), "");
    EXPECT_EQ(s.hidden_from(), c.manager);
    // The slider follows the range also while hidden.
    s.set("0.00001", "0.99999");
    EXPECT_FALSE(s.check_pending());
    EXPECT_EQ(slider(s), (std::vector<double>{0.00001, 0.99999}));

    s.set("0.2", "0.6");
    EXPECT_TRUE(s.check_pending());
    settle(s);
    EXPECT_EQ(manager(s), c.manager);
    EXPECT_EQ(eval({c.manager, "info", s.path()}), info);
    EXPECT_EQ(slider(s), (std::vector<double>{0.2, 0.6}));

    // A range that still overflows starts no check.
    s.set("0", "0.99998");
    EXPECT_FALSE(s.check_pending());
    eval({"destroy", s.path()});
  }
  EXPECT_TRUE(reported_.empty());
}

TEST_F(AutoScrollbarTest, OnlyWhatItHidItselfComesBack) {
  AutoScrollbar never_placed(tk(), ".w.f");
  never_placed.set("0", "0.5");
  settle(never_placed);
  EXPECT_EQ(manager(never_placed), "");

  // Taken off by its page, it stays off when the content overflows.
  AutoScrollbar page_hidden(tk(), ".w.f");
  eval({"grid", page_hidden.path(), "-row", 0, "-column", 0});
  eval({"grid", "remove", page_hidden.path()});
  page_hidden.set("0.1", "0.5");
  settle(page_hidden);
  EXPECT_EQ(manager(page_hidden), "");

  // A manager other than the three is never left.
  eval({"canvas", ".w.f.c"});
  AutoScrollbar in_canvas(tk(), ".w.f.c");
  eval({".w.f.c", "create", "window", 0, 0, "-window", in_canvas.path()});
  eval({"pack", ".w.f.c"});
  update();
  ASSERT_EQ(manager(in_canvas), "canvas");
  in_canvas.set("0", "1");
  settle(in_canvas);
  EXPECT_EQ(manager(in_canvas), "canvas");
}

TEST_F(AutoScrollbarTest, OnePendingCheckActsOnTheLastReport) {
  AutoScrollbar s(tk(), ".w.f");
  eval({"pack", s.path(), "-side", "right", "-fill", "y"});
  update();
  // Fits, then overflows within the same check: a shown scrollbar stays.
  s.set("0", "1");
  for (int i = 0; i < 9; ++i) {
    s.set("0", "0.5");
    EXPECT_TRUE(s.check_pending());
  }
  settle(s);
  EXPECT_EQ(manager(s), "pack");
  EXPECT_EQ(s.hidden_from(), "");

  // Overflow reports alone start no check; the next fitting one decides.
  s.set("0.5", "0.9");
  EXPECT_FALSE(s.check_pending());
  s.set("0", "1");
  s.set("0", "1");
  settle(s);
  EXPECT_EQ(manager(s), "");
}

TEST_F(AutoScrollbarTest, DestroyedWhileACheckIsPending) {
  AutoScrollbar s(tk(), ".w.f");
  eval({"pack", s.path(), "-side", "right", "-fill", "y"});
  update();
  s.set("0", "1");
  eval({"destroy", s.path()});
  settle(s);
  EXPECT_TRUE(reported_.empty());
  // The slider itself is gone: a later report fails like any Tk call.
  EXPECT_THROW(s.set("0", "1"), ui::TclError);
}

TEST_F(AutoScrollbarTest, FollowsAViewThroughItsScrollCommand) {
  eval({"canvas", ".w.f.view", "-width", 200, "-height", 100, "-scrollregion", "0 0 200 100"});
  AutoScrollbar s(tk(), ".w.f", {"-orient", "vertical", "-command", ".w.f.view yview"});
  eval({".w.f.view", "configure", "-yscrollcommand", s.set_command()});
  eval({"grid", ".w.f.view", "-row", 0, "-column", 0, "-sticky", "nsew"});
  eval({"grid", s.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  EXPECT_TRUE(run_until([&] { return manager(s).empty(); }));
  EXPECT_EQ(s.hidden_from(), "grid");

  eval({".w.f.view", "configure", "-scrollregion", "0 0 200 1000"});
  EXPECT_TRUE(run_until([&] { return manager(s) == "grid"; }));
  EXPECT_EQ(eval({"grid", "info", s.path()}),
            "-in .w.f -column 1 -row 0 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 0 -sticky ns");
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
}  // namespace kestrune::widgets
