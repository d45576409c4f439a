// The entrance, playbook and free-mockup pages under Xvfb: cards laid out by
// real size events, the scrollbar shown only on overflow, card colours by
// look and hover and after a switch of the look, the rounded picture arriving
// from a worker and a warm layout decoding nothing, a reloaded entrance table
// rebuilding the cards and moving a fill, the navigation among the pages and
// the editor's way back.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "catalog/default_catalog.h"
#include "catalog/entry_catalog.h"
#include "images/image_fixtures.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"
#include "workspace/workspace_pictures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

class EntrancePageTest : public testing::WorkspaceFixture {
 protected:
  void open(VisualWorkspace& ws) {
    ws.finish();
    ws.show_img2img_home();
    window_->manual_timers.run_pending();
    settle();
  }
  std::vector<std::string> items(const std::string& card) { return widgets::split_words(eval({card, "find", "all"})); }
  std::string fill(const std::string& card, size_t item) { return eval({card, "itemcget", items(card)[item], "-fill"}); }
  // The first entrance with playbooks besides its custom one.
  size_t entrance_with_playbooks() {
    const auto tables = window_->catalogue->tables();
    for (size_t i = 0; i < tables->img2img_methods.size(); ++i)
      if (workspace::playbook_list(*tables, tables->img2img_methods[i].title).size() >= 2) return i;
    ADD_FAILURE() << "no entrance has playbooks";
    return 0;
  }
  // Writes a catalogue copy whose entrances are the built-in ones picked by
  // `rows` (indices into the built-in list), without loading it: the next
  // fill notices the change itself.
  void write_entrances(const std::vector<size_t>& rows) {
    ojson doc = catalog::build_default_entry_catalog();
    ojson kept = ojson::array();
    for (size_t i : rows) kept.push_back(doc["categories"][i]);
    doc["categories"] = kept;
    doc["version"] = ++window_->version;
    fs::create_directories(window_->paths.persistent_catalog_file.parent_path());
    std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
  }
};

TEST_F(EntrancePageTest, CardsFollowTheCanvasWidthAndTheScrollbarTheOverflow) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const auto cards = ws.img2img_cards();
  ASSERT_EQ(cards.size(), window_->catalogue->tables()->img2img_methods.size());
  ASSERT_FALSE(cards.empty());
  for (const char* geometry : {"1800x1000", "1000x900", "700x400"}) {
    SCOPED_TRACE(geometry);
    eval({"wm", "geometry", ".", geometry});
    settle();
    const int width = widgets::winfo_int(window_->tk(), "width", ws.img2img_canvas());
    const int height = widgets::winfo_int(window_->tk(), "height", ws.img2img_canvas());
    const int columns = workspace::grid_columns(workspace::ENTRANCE_GRID, width);
    for (size_t i = 0; i < cards.size(); ++i) {
      auto info = grid_info(cards[i]);
      EXPECT_EQ(info["-row"], std::to_string(i / columns)) << i;
      EXPECT_EQ(info["-column"], std::to_string(i % columns)) << i;
      EXPECT_EQ(info["-padx"], "5");
    }
    const int content = workspace::grid_content_height(workspace::ENTRANCE_GRID, static_cast<int>(cards.size()), columns);
    EXPECT_EQ(eval({"winfo", "manager", ws.img2img_scroll()}) == "grid", content > height + 3) << content << " " << height;
    EXPECT_EQ(eval({ws.img2img_canvas(), "yview"}).substr(0, 3), "0.0") << "a layout returns to the top";
  }
}

// Neither page shows at start-up, so neither is built then; each is built at
// its first showing, with its controls, in the look the window has by then
// (here light, while the rounded back button is made in the dark colours).
TEST_F(EntrancePageTest, TheEntranceAndPlaybookPagesAreBuiltAtTheirFirstShowingInTheCurrentLook) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();
  EXPECT_EQ(eval({"winfo", "children", ws.img2img_home()}), "");
  EXPECT_EQ(eval({"winfo", "children", ws.img2img_category()}), "");

  window_->theme = "light";
  ws.apply_theme("light");
  ws.show_img2img_home();
  window_->manual_timers.run_pending();
  settle();
  EXPECT_EQ(eval({"winfo", "ismapped", ws.img2img_home() + ".title"}), "1");
  EXPECT_EQ(eval({ws.img2img_home() + ".title", "cget", "-text"}), "图生图");
  const auto cards = ws.img2img_cards();
  ASSERT_EQ(cards.size(), window_->catalogue->tables()->img2img_methods.size());
  for (const auto& card : cards) {
    EXPECT_EQ(eval({"winfo", "ismapped", card}), "1") << card;
    ASSERT_GE(items(card).size(), 2u);
    EXPECT_EQ(fill(card, 0), "#aab0b5") << "the light border";
  }

  const size_t entrance = entrance_with_playbooks();
  eval({"event", "generate", cards.at(entrance), "<Button-1>"});
  window_->manual_timers.run_pending();
  settle();
  EXPECT_EQ(eval({"winfo", "ismapped", ws.playbook_canvas()}), "1");
  EXPECT_EQ(eval({ws.playbook_title(), "cget", "-text"}), window_->catalogue->tables()->img2img_methods[entrance].title);
  EXPECT_GE(ws.playbook_cards().size(), 2u);
  const auto bar = widgets::split_words(eval({"winfo", "children", ws.img2img_category() + ".bar"}));
  ASSERT_FALSE(bar.empty());
  const std::string back = bar.front();
  EXPECT_EQ(eval({"winfo", "ismapped", back}), "1");
  std::set<std::string> fills;
  for (const auto& item : items(back))
    if (eval({back, "type", item}) != "text") fills.insert(eval({back, "itemcget", item, "-fill"}));
  EXPECT_TRUE(fills.contains("#e2e6ea")) << "the light back button";
  EXPECT_FALSE(fills.contains("#30343a")) << "the dark face it is made with";
}

TEST_F(EntrancePageTest, CardColoursByLookAndHover) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const std::string card = ws.img2img_cards().at(0);
  struct Case {
    const char* look;
    bool hover;
    const char* border;
    const char* body;
    const char* title;
  };
  const Case cases[] = {{"dark", false, "#414141", "#2b2b2b", "#f4f6f8"},
                        {"dark", true, "#5b5b5b", "#353535", "#f4f6f8"},
                        {"light", false, "#aab0b5", "#f3f3f3", "#20252b"},
                        {"light", true, "#aab0b5", "#f3f3f3", "#20252b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.look) + (c.hover ? " hover" : ""));
    window_->theme = c.look;
    ws.paint_img2img_card(0, c.hover);
    ASSERT_GE(items(card).size(), 6u);
    EXPECT_EQ(fill(card, 0), c.border);
    EXPECT_EQ(fill(card, 1), c.body);
    EXPECT_EQ(fill(card, 2), c.title);
    EXPECT_EQ(eval({card, "itemcget", items(card)[2], "-text"}), window_->catalogue->tables()->img2img_methods[0].title);
  }
  // The pointer's own events paint the same looks.
  window_->theme = "dark";
  eval({"event", "generate", card, "<Enter>"});
  EXPECT_EQ(fill(card, 0), "#5b5b5b");
  eval({"event", "generate", card, "<Leave>"});
  EXPECT_EQ(fill(card, 0), "#414141");
}

// Names of every length keep one line above their subtitle: a long one
// wrapped onto a second line over it.
TEST_F(EntrancePageTest, ALongNameNeverRunsOverItsSubtitle) {
  ojson doc = catalog::build_default_entry_catalog();
  doc["categories"][0]["name"] = "提取图案并定制改名";
  doc["categories"][1]["name"] = "提取图案并定制改名字并批量套图再导出";
  doc["version"] = ++window_->version;
  fs::create_directories(window_->paths.persistent_catalog_file.parent_path());
  std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
  window_->catalogue->reload_entry_catalog_if_changed(true);
  VisualWorkspace ws(*window_, 0);
  open(ws);
  for (size_t card_index : {0u, 1u}) {
    const std::string card = ws.img2img_cards().at(card_index);
    const auto box = [&](size_t item) { return widgets::split_words(eval({card, "bbox", items(card)[item]})); };
    ASSERT_EQ(eval({card, "itemcget", items(card)[2], "-text"}), doc["categories"][card_index]["name"].get<std::string>());
    const auto title = box(2), subtitle = box(3);
    ASSERT_EQ(title.size(), 4u);
    ASSERT_EQ(subtitle.size(), 4u);
    EXPECT_LE(std::stoi(title[3]), std::stoi(subtitle[1])) << card_index;
  }
  // The shorter of the two still takes one line.
  const std::string first = ws.img2img_cards().at(0);
  const auto title = widgets::split_words(eval({first, "bbox", items(first)[2]}));
  const std::string font = eval({first, "itemcget", items(first)[2], "-font"});
  EXPECT_LT(std::stoi(title[3]) - std::stoi(title[1]), 2 * std::stoi(eval({"font", "metrics", font, "-linespace"})));
}

TEST_F(EntrancePageTest, PictureArrivesRoundedAndAWarmLayoutDecodesNothing) {
  const auto tables = window_->catalogue->tables();
  ASSERT_GE(tables->img2img_methods.size(), 2u);
  const fs::path file = window_->paths.persistent_assets / "img2img_thumbs" / (tables->img2img_methods[1].id + ".png");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << testing::png_of(testing::photo(50, 200));
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const std::string card = ws.img2img_cards().at(1);
  auto image_item = [&]() -> std::string {
    for (const auto& item : items(card))
      if (eval({card, "type", item}) == "image") return item;
    return "";
  };
  ASSERT_TRUE(window_->drain_until([&] { return !image_item().empty(); }));
  EXPECT_EQ(eval({card, "coords", image_item()}), "190.0 11.0");
  const std::string photo = eval({card, "itemcget", image_item(), "-image"});
  EXPECT_EQ(eval({"image", "width", photo}), "100");
  EXPECT_EQ(eval({"image", "height", photo}), "100");
  EXPECT_EQ(eval({photo, "transparency", "get", 0, 0}), "1") << "a rounded-off corner";
  EXPECT_EQ(eval({photo, "transparency", "get", 50, 50}), "0");
  EXPECT_EQ(eval({photo, "get", 5, 50}), "43 43 43") << "the dark letterbox beside a tall picture";

  // A card without a picture file shows its texts and no picture.
  EXPECT_EQ(items(ws.img2img_cards().at(0)).size(), 6u);

  const size_t started = ws.pictures().decodes_started();
  ws.layout_img2img_cards();
  ws.paint_img2img_card(1, true);
  EXPECT_EQ(ws.pictures().decodes_started(), started);
  EXPECT_FALSE(image_item().empty()) << "painted at once from the cache";
}

TEST_F(EntrancePageTest, AReloadThatChangesTheEntrancesRebuildsTheCards) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const auto commands = our_commands();
  const auto first = ws.img2img_cards();
  auto write_entrances = [this](size_t rows) {
    ojson doc = catalog::build_default_entry_catalog();
    ojson kept = ojson::array();
    for (size_t i = 0; i < rows; ++i) kept.push_back(doc["categories"][i]);
    doc["categories"] = kept;
    doc["version"] = ++window_->version;
    fs::create_directories(window_->paths.persistent_catalog_file.parent_path());
    std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
    window_->catalogue->reload_entry_catalog_if_changed(true);
  };
  write_entrances(3);
  ASSERT_EQ(window_->catalogue->tables()->img2img_methods.size(), 3u);
  // A card whose row is gone is never painted.
  const std::string gone = first.back();
  eval({gone, "delete", "all"});
  ws.paint_img2img_card(first.size() - 1, false);
  EXPECT_TRUE(items(gone).empty());
  // The next layout rebuilds the cards.
  eval({"event", "generate", ws.img2img_canvas(), "<Configure>", "-width", 900, "-height", 500});
  settle();
  ASSERT_EQ(ws.img2img_cards().size(), 3u);
  for (const auto& card : first) EXPECT_EQ(eval({"winfo", "exists", card}), "0");
  write_entrances(5);
  ws.show_img2img_home();
  ASSERT_EQ(ws.img2img_cards().size(), 5u) << "showing the page matches the cards at once";
  window_->manual_timers.run_pending();
  settle();
  EXPECT_EQ(items(ws.img2img_cards()[4]).size(), 6u) << "laid out and painted";
  EXPECT_EQ(our_commands(), commands) << "rebuilt cards leave no command behind";
}

TEST_F(EntrancePageTest, FromTheEntranceToThePlaybookAndTheTaskPageAndBack) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const auto tables = window_->catalogue->tables();
  size_t entrance = 0;  // one with playbooks
  while (entrance < tables->img2img_methods.size() &&
         workspace::playbook_list(*tables, tables->img2img_methods[entrance].title).size() < 2)
    ++entrance;
  ASSERT_LT(entrance, tables->img2img_methods.size());
  const auto names = workspace::playbook_list(*tables, tables->img2img_methods[entrance].title);

  eval({"event", "generate", ws.img2img_cards()[entrance], "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(ws.current_page(), ws.img2img_category());
  EXPECT_EQ(ws.current_img2img_category(), entrance);
  EXPECT_EQ(eval({ws.playbook_title(), "cget", "-text"}), tables->img2img_methods[entrance].title);
  const auto cards = ws.playbook_cards();
  ASSERT_EQ(cards.size(), names.size());
  window_->manual_timers.run_pending();
  settle();
  // The custom card: its name over the orange "+" circle, no picture.
  const auto custom = items(cards[0]);
  ASSERT_EQ(custom.size(), 5u);
  EXPECT_EQ(eval({cards[0], "itemcget", custom[2], "-text"}), names[0]);
  EXPECT_EQ(eval({cards[0], "itemcget", custom[3], "-fill"}), "#d96f3f");
  EXPECT_EQ(eval({cards[1], "itemcget", items(cards[1])[2], "-text"}), names[1]);

  eval({"event", "generate", cards[1], "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(ws.current_page(), ws.img2img_task());
  EXPECT_EQ(ws.current_playbook_name(), names[1]);
  EXPECT_EQ(ws.current_playbook_index(), 1u);
  EXPECT_EQ(ws.last_task_view(), "img2img_task");
  EXPECT_EQ(window_->vars.get(workspace_names::WORK_MODE_VAR), "图生图");

  ws.show_img2img_category();
  EXPECT_EQ(ws.current_page(), ws.img2img_category());
  EXPECT_EQ(ws.playbook_cards(), cards) << "going back does not refill";
  ws.show_img2img_home();
  EXPECT_EQ(ws.current_page(), ws.img2img_home());
  ws.show_current_task();
  EXPECT_EQ(ws.current_page(), ws.img2img_task()) << "返回当前任务 reopens the task page";
}

TEST_F(EntrancePageTest, TheWheelOverAPlaybookCardScrollsOnceAndBreaks) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  eval({"wm", "geometry", ".", "700x400"});
  settle();
  ws.select_img2img(0);
  window_->manual_timers.run_pending();
  settle();
  const auto cards = ws.playbook_cards();
  ASSERT_GE(cards.size(), 2u);
  ASSERT_EQ(eval({"winfo", "manager", ws.playbook_scroll()}), "grid") << "a few tall cards overflow";
  const std::string before = eval({ws.playbook_canvas(), "yview"});
  // A binding after ours on the card's own tags must not run.
  eval({"bind", "all", "<Button-5>", "+set ::after_break 1"});
  eval({"set", "::after_break", "0"});
  eval({"event", "generate", cards[1], "<Button-5>", "-x", 20, "-y", 20});
  EXPECT_NE(eval({ws.playbook_canvas(), "yview"}), before);
  EXPECT_EQ(eval({"set", "::after_break"}), "0");
  eval({"bind", "all", "<Button-5>", ""});
}

TEST_F(EntrancePageTest, TheWheelOverAnEntranceCardScrollsTheLongList) {
  VisualWorkspace ws(*window_, 0);
  eval({"wm", "geometry", ".", "700x400"});
  open(ws);
  settle();
  ASSERT_EQ(eval({"winfo", "manager", ws.img2img_scroll()}), "grid");
  const std::string before = eval({ws.img2img_canvas(), "yview"});
  eval({"event", "generate", ws.img2img_cards()[0], "<Button-5>", "-x", 20, "-y", 20});
  const std::string after = eval({ws.img2img_canvas(), "yview"});
  EXPECT_NE(after, before);
  eval({"event", "generate", ws.img2img_cards()[0], "<Button-4>", "-x", 20, "-y", 20});
  EXPECT_EQ(eval({ws.img2img_canvas(), "yview"}), before) << "one step down, one step up";
}

TEST_F(EntrancePageTest, ASwitchOfTheLookRecoloursBothCardPagesAndRepaintsWithoutHover) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  ws.select_img2img(entrance_with_playbooks());
  window_->manual_timers.run_pending();
  settle();
  const std::string entrance_card = ws.img2img_cards().at(0);
  const std::string custom_card = ws.playbook_cards().at(0);
  const std::string playbook_card = ws.playbook_cards().at(1);
  struct Case {
    const char* look;
    const char* page;
    const char* entrance_border;
    const char* playbook_border;
    const char* playbook_body;
  };
  const Case cases[] = {{"light", "#ececec", "#aab0b5", "#cbd2d9", "#f5f5f5"},
                        {"dark", "#1b1b1b", "#414141", "#414141", "#292929"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.look);
    // Hovered looks before the switch; the switch paints every card plain.
    ws.paint_img2img_card(0, true);
    ws.paint_playbook_card(1, true);
    window_->theme = c.look;
    ws.apply_theme(c.look);
    for (const std::string& canvas : {ws.img2img_canvas(), ws.playbook_canvas()}) {
      EXPECT_EQ(eval({widgets::path_parent(canvas), "cget", "-background"}), c.page) << "holder";
      EXPECT_EQ(eval({canvas, "cget", "-background"}), c.page);
      EXPECT_EQ(eval({canvas + ".cards", "cget", "-background"}), c.page);
    }
    for (const std::string& card : {entrance_card, custom_card, playbook_card})
      EXPECT_EQ(eval({card, "cget", "-background"}), c.page) << card;
    EXPECT_EQ(fill(entrance_card, 0), c.entrance_border);
    EXPECT_EQ(fill(playbook_card, 0), c.playbook_border);
    EXPECT_EQ(fill(playbook_card, 1), c.playbook_body);
    EXPECT_EQ(fill(custom_card, 1), c.playbook_body);
    EXPECT_EQ(fill(custom_card, 3), "#d96f3f") << "the custom card's circle in every look";
  }
  // Hover on a playbook card by the pointer's own events, in the dark look.
  eval({"event", "generate", playbook_card, "<Enter>"});
  EXPECT_EQ(fill(playbook_card, 0), "#5b6672");
  EXPECT_EQ(fill(playbook_card, 1), "#353535");
  eval({"event", "generate", playbook_card, "<Leave>"});
  EXPECT_EQ(fill(playbook_card, 0), "#414141");
}

// At start the look is applied while the cards' first layout still waits for
// the idle loop, and the theme pass leaves their painting to it: whatever the
// look turns to meanwhile, the layout paints the cards in it.
TEST_F(EntrancePageTest, ALookSwitchedWhileTheLayoutWaitsShowsOnceTheLayoutRuns) {
  VisualWorkspace ws(*window_, 0);
  open(ws);
  const std::string card = ws.img2img_cards().at(0);
  struct Case {
    const char* look;
    const char* border;
    const char* body;
    const char* title;
  };
  const Case cases[] = {{"light", "#aab0b5", "#f3f3f3", "#20252b"}, {"dark", "#414141", "#2b2b2b", "#f4f6f8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.look);
    ws.paint_img2img_card(0, true);
    ws.show_img2img_home();  // the layout now waits
    window_->theme = c.look;
    ws.apply_theme(c.look);
    window_->manual_timers.run_pending();
    settle();
    ASSERT_GE(items(card).size(), 6u);
    EXPECT_EQ(fill(card, 0), c.border);
    EXPECT_EQ(fill(card, 1), c.body);
    EXPECT_EQ(fill(card, 2), c.title);
  }
}

// The page is hidden at start: its cards wait for its first showing, through
// the idle loop and a look applied meanwhile, and are then painted exactly as
// any later layout paints them.
TEST_F(EntrancePageTest, TheHiddenPagesCardsArePaintedAtItsFirstShowing) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  window_->manual_timers.run_pending();
  settle();
  ws.apply_theme("dark");
  window_->manual_timers.run_pending();
  settle();
  const auto cards = ws.img2img_cards();
  ASSERT_FALSE(cards.empty());
  for (const std::string& card : cards) EXPECT_TRUE(items(card).empty()) << card;
  // The display's one pointer rests over some card, and other tests' windows
  // passing over it send that card Enter and Leave whenever they come: the
  // hover look is left out so both drawings are the layout's own.
  for (const std::string& card : cards)
    for (const char* event : {"<Enter>", "<Leave>"}) eval({"bind", card, event, ""});
  // Every item of every card: its kind, place and look.
  auto drawing = [&] {
    std::vector<std::string> out;
    for (const std::string& card : cards)
      for (const std::string& item : items(card)) {
        std::string line = card + " " + eval({card, "type", item}) + " " + eval({card, "coords", item});
        for (const char* option : {"-fill", "-text", "-font", "-outline"}) {
          try {
            line += " " + eval({card, "itemcget", item, option});
          } catch (const ui::TclError&) {
          }
        }
        out.push_back(line);
      }
    return out;
  };
  ws.show_img2img_home();
  window_->manual_timers.run_pending();
  settle();
  const auto first = drawing();
  EXPECT_GE(first.size(), 6 * cards.size());
  ws.show_home();
  ws.show_img2img_home();
  window_->manual_timers.run_pending();
  settle();
  EXPECT_EQ(drawing(), first);
}

TEST_F(EntrancePageTest, AFillAfterAReloadFindsItsEntranceByIdOrFallsBackToTheFirst) {
  const auto builtin = window_->catalogue->tables()->img2img_methods;
  ASSERT_GE(builtin.size(), 4u);
  struct Case {
    const char* what;
    std::vector<size_t> rows;  // the built-in entrances the reloaded copy keeps, in its order
    size_t clicked;            // the card clicked (a row of the table before the reload)
    size_t shown;              // the row the fill lands on
  };
  const Case cases[] = {
      {"moved", {3, 2, 1, 0}, 1, 2},
      {"removed", {0, 2, 3}, 1, 0},
      {"added before it", {2, 0, 1, 3}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> first{0, 1, 2, 3};
    write_entrances(first);
    window_->catalogue->reload_entry_catalog_if_changed(true);
    VisualWorkspace ws(*window_, 0);
    open(ws);
    const auto commands = our_commands();
    write_entrances(c.rows);
    eval({"event", "generate", ws.img2img_cards().at(c.clicked), "<Button-1>", "-x", 5, "-y", 5});
    const auto now = window_->catalogue->tables();
    ASSERT_EQ(now->img2img_methods.size(), c.rows.size()) << "the fill reloaded the changed copy";
    EXPECT_EQ(ws.current_page(), ws.img2img_category());
    EXPECT_EQ(ws.current_img2img_category(), c.shown);
    EXPECT_EQ(eval({ws.playbook_title(), "cget", "-text"}), now->img2img_methods[c.shown].title);
    EXPECT_EQ(ws.playbook_cards().size(), workspace::playbook_list(*now, now->img2img_methods[c.shown].title).size());
    // The entrance page follows the new table when it shows again.
    ws.show_img2img_home();
    window_->manual_timers.run_pending();
    settle();
    EXPECT_EQ(ws.img2img_cards().size(), c.rows.size());
    EXPECT_EQ(our_commands(), commands) << "no command left behind";
  }
}

TEST_F(EntrancePageTest, TheEditorsWayBackFollowsWhereItWasEnteredFrom) {
  ojson doc = catalog::build_default_entry_catalog();
  doc["home"][3]["category_id"] = "nowhere";  // a home card that opens the editor
  doc["version"] = ++window_->version;
  std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
  window_->catalogue->reload_entry_catalog_if_changed(true);
  VisualWorkspace ws(*window_, 0);
  open(ws);
  ws.select_img2img(entrance_with_playbooks());
  const auto playbooks = ws.playbook_cards();
  struct Case {
    const char* target;
    std::string page;
  };
  const Case cases[] = {{"img2img_category", ws.img2img_category()},
                        {"img2img", ws.img2img_home()},
                        {"home", ws.home()},
                        {"anything else", ws.home()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ws.select(3, c.target);
    ASSERT_EQ(ws.current_page(), ws.editor());
    EXPECT_EQ(ws.last_task_view(), "editor");
    ws.return_from_editor();
    EXPECT_EQ(ws.current_page(), c.page);
    EXPECT_EQ(ws.playbook_cards(), playbooks) << "the playbook page is shown, not refilled";
  }
  // After the editor, 返回当前任务 shows the editor again until a playbook opens.
  ws.show_current_task();
  EXPECT_EQ(ws.current_page(), ws.editor());
  ws.open_img2img_playbook(ws.current_img2img_category(), 1, "x");
  ws.show_home();
  ws.show_current_task();
  EXPECT_EQ(ws.current_page(), ws.img2img_task());
  EXPECT_EQ(window_->vars.get(workspace_names::WORK_MODE_VAR), "图生图");
  EXPECT_FALSE(window_->flags.home_active);
}

TEST_F(EntrancePageTest, TheFreeMockupPageRendersItsBrowserAtEachShowingAndStaysAtTheTop) {
  int renders = 0;
  std::vector<int> widths;
  window_->neighbours.mockup_browser = [&](ui::Tk& tk, const std::string& parent) {
    const std::string frame = parent + ".browser";
    tk.eval({"frame", frame});
    tk.eval({"canvas", frame + ".canvas", "-scrollregion", "0 0 400 5000"});
    tk.eval({"pack", frame + ".canvas", "-fill", "both", "-expand", 1});
    return NeighbourMockupBrowser{frame, frame + ".canvas", [&](int w) { widths.push_back(w); }, [&] { ++renders; }, {}};
  };
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();
  for (int shown = 1; shown <= 2; ++shown) {
    SCOPED_TRACE(shown);
    ws.show_free_mockup_home();
    EXPECT_EQ(renders, shown);
    EXPECT_EQ(ws.current_page(), ws.free_mockup_home());
    window_->manual_timers.run_pending();
    settle();
    ASSERT_EQ(widths.size(), static_cast<size_t>(shown));
    EXPECT_GE(widths.back(), 320);
    EXPECT_EQ(eval({ws.free_mockup_canvas(), "yview"}).substr(0, 3), "0.0");
    eval({ws.free_mockup_canvas(), "yview", "moveto", 0.5});
  }
  EXPECT_FALSE(window_->flags.home_active);
}

}  // namespace
}  // namespace kestrune
