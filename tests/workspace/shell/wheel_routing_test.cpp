// The window-wide wheel router under Xvfb: the works gallery, the free-mockup
// page and the playbook page scroll once per event and end it; the entrance
// page scrolls by its own bindings; nothing is routed over the sidebar, a page
// that is not shown, or a combobox's list. Events are generated on widgets; the pointer
// is neither moved nor read.
#include <gtest/gtest.h>

#include <functional>

#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

class WheelRoutingTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    testing::WorkspaceFixture::SetUp();
    if (IsSkipped()) return;
    // A template browser whose canvas has far more to show than fits.
    window_->neighbours.mockup_browser = [](ui::Tk& tk, const std::string& parent) {
      const std::string frame = parent + ".browser";
      tk.eval({"frame", frame});
      tk.eval({"canvas", frame + ".canvas", "-scrollregion", "0 0 400 20000"});
      tk.eval({"pack", frame + ".canvas", "-fill", "both", "-expand", 1});
      tk.eval({"label", frame + ".canvas.tile", "-text", "tile"});
      tk.eval({frame + ".canvas", "create", "window", 10, 10, "-window", frame + ".canvas.tile", "-anchor", "nw"});
      return NeighbourMockupBrowser{frame, frame + ".canvas", [](int) {}, [] {}, {}};
    };
    ws_ = std::make_unique<VisualWorkspace>(*window_, 0);
    ws_->finish();
    // A handler added after the router's records what reaches it.
    window_->tk().create_command("wheel_after", [this](const std::vector<std::string>&) {
      ++after_router_;
      return std::string();
    });
    for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
      eval({"bind", "all", event, "+wheel_after"});
    // Galleries: the page draws its (empty) grid once, so the widgets below
    // stay while its snapshot does not change.
    ws_->show_all_works();
    // A gallery much taller than its canvas.
    tall_ = ws_->all_works_inner() + ".tall";
    eval({"frame", tall_, "-width", 300, "-height", 5000});
    eval({"grid", tall_});
    combo_ = ws_->all_works_inner() + ".combo";
    eval({"ttk::combobox", combo_, "-values", ui::Obj::list({"a", "b"})});
    eval({"grid", combo_});
  }
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  double top() { return std::stod(widgets::split_words(eval({ws_->all_works_canvas(), "yview"}))[0]); }
  void wheel(const std::string& widget, bool mousewheel, int amount) {
    if (mousewheel) {
      window_->tk().force_focus(widget);
      eval({"event", "generate", widget, "<MouseWheel>", "-delta", amount});
    } else {
      eval({"event", "generate", widget, "<Button-" + std::to_string(amount) + ">"});
    }
    settle();
  }

  std::unique_ptr<VisualWorkspace> ws_;
  std::string tall_, combo_;
  int after_router_ = 0;
};

TEST_F(WheelRoutingTest, BothWheelKindsOverTheGalleryScrollItOnceAndEndTheEvent) {
  ws_->show_all_works();
  settle();
  ws_->update_all_works_scroll();
  ASSERT_EQ(top(), 0.0);
  const std::string thumbnail = tall_;
  // Button 5, then 4; a delta of -120, then +240 (3 units either way), then 0 (down).
  wheel(thumbnail, false, 5);
  const double one_step = top();
  EXPECT_GT(one_step, 0.0);
  wheel(thumbnail, false, 4);
  EXPECT_EQ(top(), 0.0);
  wheel(thumbnail, true, -120);
  EXPECT_DOUBLE_EQ(top(), one_step);
  wheel(thumbnail, true, 240);
  EXPECT_EQ(top(), 0.0) << "3 units, not 6";
  wheel(thumbnail, true, 0);
  EXPECT_DOUBLE_EQ(top(), one_step);
  EXPECT_EQ(after_router_, 0) << "the router's break ended every event";
}

TEST_F(WheelRoutingTest, NothingIsRoutedOverTheSidebarAHiddenPageOrAComboboxList) {
  ws_->show_all_works();
  settle();
  ws_->update_all_works_scroll();
  // The sidebar.
  wheel(ws_->nav_buttons()[0].path(), false, 5);
  EXPECT_EQ(top(), 0.0);
  EXPECT_EQ(after_router_, 1);
  EXPECT_EQ(ws_->route_workspace_mousewheel(ws_->nav(), {5, std::nullopt}), "");
  // A combobox's drop-down list lies below the page by path but is a toplevel of its own.
  eval({"ttk::combobox::PopdownWindow", combo_});
  const std::string list = eval({"ttk::combobox::PopdownWindow", combo_}) + ".f.l";
  ASSERT_EQ(eval({"winfo", "exists", list}), "1");
  EXPECT_EQ(ws_->route_workspace_mousewheel(list, {5, std::nullopt}), "");
  EXPECT_FALSE(ws_->widget_inside(list, ws_->all_works()));
  EXPECT_TRUE(ws_->widget_inside(combo_, ws_->all_works()));
  // A page that is not shown, though the widget lies inside it.
  ws_->show_home();
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(tall_, {5, std::nullopt}), "");
  EXPECT_EQ(ws_->route_workspace_mousewheel("??", {5, std::nullopt}), "");
  EXPECT_EQ(ws_->route_workspace_mousewheel(".gone", {5, std::nullopt}), "");
  // The other served pages take the wheel while shown (their own scrolling
  // comes with their pages).
  ws_->show_img2img_category();
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(ws_->img2img_category(), {std::nullopt, -120}), "break");
  ws_->show_img2img_task();
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(ws_->img2img_task(), {4, std::nullopt}), "break");
}

TEST_F(WheelRoutingTest, TheCardPagesScrollOncePerEventAndEndIt) {
  eval({"wm", "geometry", ".", "700x400"});
  settle();
  auto view_top = [&](const std::string& canvas) {
    return std::stod(widgets::split_words(eval({canvas, "yview"}))[0]);
  };
  struct Case {
    const char* page;
    std::function<void()> show;
    std::function<std::string()> canvas;
    std::function<std::string()> widget;  // where the wheel turns
  };
  const Case cases[] = {
      {"free mockup", [&] { ws_->show_free_mockup_home(); }, [&] { return ws_->free_mockup_canvas(); },
       [&] { return ws_->free_mockup_canvas() + ".tile"; }},
      {"playbook page, over its title", [&] { ws_->select_img2img(0); }, [&] { return ws_->playbook_canvas(); },
       [&] { return ws_->playbook_title(); }},
      {"playbook page, over a card", [&] { ws_->select_img2img(0); }, [&] { return ws_->playbook_canvas(); },
       [&] { return ws_->playbook_cards().at(0); }},
      {"entrance page, over a card", [&] { ws_->show_img2img_home(); }, [&] { return ws_->img2img_canvas(); },
       [&] { return ws_->img2img_cards().at(1); }},
      {"entrance page, over its cards frame", [&] { ws_->show_img2img_home(); },
       [&] { return ws_->img2img_canvas(); }, [&] { return ws_->img2img_canvas() + ".cards"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    c.show();
    window_->manual_timers.run_pending();
    settle();
    const std::string canvas = c.canvas();
    ASSERT_EQ(view_top(canvas), 0.0);
    wheel(c.widget(), false, 5);
    const double one_step = view_top(canvas);
    EXPECT_GT(one_step, 0.0);
    wheel(c.widget(), true, 120);
    EXPECT_EQ(view_top(canvas), 0.0);
    wheel(c.widget(), true, -1);
    EXPECT_DOUBLE_EQ(view_top(canvas), one_step) << "every delta is 3 units";
    wheel(c.widget(), false, 4);
    EXPECT_EQ(view_top(canvas), 0.0);
    EXPECT_EQ(after_router_, 0) << "each event ended where it was handled";
  }
  // The router itself leaves the entrance page's title alone: the page's own
  // bindings are on its canvas, cards frame and cards.
  EXPECT_EQ(ws_->route_workspace_mousewheel(ws_->img2img_home() + ".title", {5, std::nullopt}), "");
  wheel(ws_->img2img_home() + ".title", false, 5);
  EXPECT_EQ(view_top(ws_->img2img_canvas()), 0.0);
  EXPECT_EQ(after_router_, 1);
  // A zero delta on the playbook page is ended without scrolling.
  ws_->select_img2img(0);
  window_->manual_timers.run_pending();
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(ws_->playbook_title(), {std::nullopt, 0}), "break");
  EXPECT_EQ(view_top(ws_->playbook_canvas()), 0.0);
}

TEST_F(WheelRoutingTest, ATextBoxOnTheTaskPageKeepsTheWheelWhileItCanMove) {
  const std::string text = ws_->img2img_task() + ".text";
  eval({"text", text, "-height", 3});
  eval({"grid", text});
  ws_->show_img2img_task();
  settle();
  // Fits its box: the page takes the wheel.
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, {5, std::nullopt}), "break");
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "line\n";
  eval({text, "insert", "end", lines});
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, {5, std::nullopt}), "") << "room below";
  eval({text, "yview", "moveto", 1.0});
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, {5, std::nullopt}), "break") << "already at the bottom";
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, {std::nullopt, 120}), "") << "room above";
}

}  // namespace
}  // namespace kestrune
