// The results pane's ring of cards and the media viewer under Xvfb, read back
// from Tcl: filling, wrapping and clearing the ring, failed adds, thumbnails,
// reflow and the scrollbar, the wheel, the viewer's steps and boxes, and the
// hand-over of videos to a fake desktop opener.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core/text.h"
#include "images/image_fixtures.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_pump.h"
#include "mainwindow/preview/results_preview_rules.h"
#include "mainwindow/window_names.h"
#include "records/pending_recovery.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::TempDir;

// The 6 by 4 picture is encoded once and copied out on later calls, which matters for tests that
// write a hundred files. It is far inside the 145 by 135 thumbnail box, so it is shown unscaled
// and the cards differ in width by little more than their captions.
std::string tiny_png() {
  static const std::string bytes = testing::png_of(testing::solid(6, 4, {10, 120, 200}));
  return bytes;
}

// Drives a whole application window and reads results back from Tcl rather than from internal
// state alone. SetUp only checks for a display; a test calls make() itself, so a derived fixture
// can change the environment before the window exists.
class ResultsPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  // Builds the app on a temporary runtime directory with dialogs that are recorded instead of
  // shown. The editor page is raised and the window given a fixed size before any card is added,
  // since the pane's width decides the column count.
  void make() {
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    // Opening a file through this option does nothing, so no test starts a program by that route.
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    app_->pages().workspace()->show_editor();
    resize(1400, 900);
  }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  // A name the app does not know becomes an empty path, so the mistake surfaces in the Tcl command
  // or comparison that uses it.
  std::string w(std::string_view name) { return app_->widget(name).value_or(""); }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  // Tk answers with a flat list of options and values, which is paired up here: "-row 2 -column 0"
  // becomes two entries. A widget that is not gridded gives an empty map, so at() throws for it
  // while operator[] yields an empty string.
  std::map<std::string, std::string> grid_info(const std::string& path) {
    std::map<std::string, std::string> out;
    auto items = words(eval({"grid", "info", path}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  int winfo(const char* what, const std::string& path) { return widgets::winfo_int(app_->tk(), what, path); }
  // The geometry command is only a request. Settling afterwards lets the resulting <Configure>
  // events arrive, so sizes read next are the new ones.
  void resize(int width, int height) {
    eval({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height)});
    settle();
  }
  // Runs the event loop for at least 100 ms (20 rounds with 5 ms sleeps). It suits layout to come
  // to rest, or checking that something does not happen; work that finishes at its own pace is
  // awaited with pump_until instead.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      app_->tk().update();
      std::this_thread::sleep_for(5ms);
    }
  }
  // Keeps the event loop running while it waits, because pictures, timers and the opener's result
  // reach the window through it. A plain sleep would never see them.
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 20s) {
    return testing::pump_until(app_->tk(), done, limit);
  }
  // Every file handed over has been shown or has failed.
  bool shown() {
    return pump_until([&] { return !app_->results_previews().pictures_pending(); });
  }
  // Files go into dir_ and not into runtime_, so a test's own pictures stay apart from the logs
  // that callback_failures() counts.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    testing::write_file(p, bytes);
    return p;
  }
  std::string log_text() { return eval({w(names::LOG_TEXT), "get", "1.0", "end"}); }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  // Run logs the window has written; only a failing callback writes one here.
  size_t callback_failures() {
    size_t n = 0;
    std::error_code ec;
    // A log directory that does not exist yet sets ec and leaves the iterator at its end, so the
    // count is 0 and nothing is thrown.
    for (fs::directory_iterator it(runtime_.path() / "日志", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // Widget 0 is the card that sits in the grid, 1 its picture, 2 the sequence caption and 3 the
  // file name. An index out of range throws and fails the test.
  std::string card_text(size_t i, size_t widget) {
    return eval({app_->results_previews().cards().at(i).widgets.at(widget), "cget", "-text"});
  }
  std::vector<long long> numbers() {
    std::vector<long long> out;
    for (const auto& c : app_->results_previews().cards()) out.push_back(c.number);
    return out;
  }
  // Finds viewers by their path prefix among the root's children. Tests that leave earlier viewers
  // open take the last entry as the one just opened.
  std::vector<std::string> viewers() {
    std::vector<std::string> out;
    for (const auto& child : words(eval({"winfo", "children", "."})))
      if (child.rfind(".media_viewer", 0) == 0) out.push_back(child);
    return out;
  }
  // The three lists describe the same cards, index by index.
  void expect_lists_in_step() {
    // A failed size check returns from this helper only, not from the calling test, but it does
    // keep the loop below from indexing past a shorter list.
    ASSERT_EQ(app_->results_previews().card_photos().size(), app_->results_previews().cards().size());
    ASSERT_EQ(app_->results_previews().paths().size(), app_->results_previews().cards().size());
    for (size_t i = 0; i < app_->results_previews().cards().size(); ++i) {
      const auto& card = app_->results_previews().cards()[i];
      EXPECT_EQ(app_->results_previews().paths()[i], card.path) << i;
      EXPECT_EQ(eval({card.widgets[1], "cget", "-image"}), app_->results_previews().card_photos()[i]) << i;
      EXPECT_EQ(card_text(i, 2), "第 " + std::to_string(card.number) + " 个") << i;
      EXPECT_EQ(card_text(i, 3), card.path.filename().string()) << i;
    }
  }

  // Members are destroyed in reverse order, so app_ goes first while the recorded dialogs and both
  // directories still exist. Keep app_ last.
  TempDir runtime_, dir_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

// ---- the ring ------------------------------------------------------------------

TEST_F(ResultsPreviewTest, TheRingFillsThenReusesItsOldestCardAndAClearStartsAgain) {
  // The default ring holds 100 cards, so 101 files are the smallest set that wraps it once.
  make();
  std::vector<fs::path> files;
  for (int i = 1; i <= 101; ++i) files.push_back(file("r" + std::to_string(i) + ".png", tiny_png()));

  for (int i = 0; i < 100; ++i) app_->results_previews().add(files[i]);
  // Nothing has run the event loop since the adds, so total and revision must already be counted
  // before a single picture is ready.
  EXPECT_EQ(app_->results_previews().total(), 100) << "numbers are taken when the paths are handed over";
  EXPECT_EQ(app_->results_previews().revision(), 100);
  ASSERT_TRUE(shown());
  ASSERT_EQ(app_->results_previews().cards().size(), 100u);
  expect_lists_in_step();
  EXPECT_EQ(app_->results_previews().paths(), std::vector<fs::path>(files.begin(), files.begin() + 100));
  // The first and last cards' widget paths are kept to tell reuse from rebuilding after the wrap:
  // the same widgets must then show other files.
  const std::string first_card = app_->results_previews().cards().front().widgets[0];
  const std::vector<std::string> children = words(eval({"winfo", "children", w(names::MAIN_PREVIEW_FRAME)}));
  ASSERT_EQ(children.size(), 100u);

  const std::string last_card = app_->results_previews().cards().back().widgets[0];
  // Counts Tk's images with a full ring. The 101st add brings one picture and must release one, so
  // a higher count afterwards means that the oldest picture leaked.
  const size_t images = words(eval({"image", "names"})).size();

  app_->results_previews().add(files[100]);
  ASSERT_TRUE(shown());
  expect_lists_in_step();
  EXPECT_EQ(app_->results_previews().paths(), std::vector<fs::path>(files.begin() + 1, files.end()));
  // The contents move and the widgets stay. Index 0 keeps its widget but now shows r2.png as
  // number 2, and index 99 goes from r100.png to r101.png.
  EXPECT_EQ(app_->results_previews().cards().front().widgets[0], first_card)
      << "the first cell's card shows the second file";
  EXPECT_EQ(card_text(0, 2), "第 2 个");
  EXPECT_EQ(card_text(0, 3), "r2.png");
  EXPECT_EQ(app_->results_previews().cards().back().widgets[0], last_card);
  EXPECT_EQ(card_text(99, 2), "第 101 个");
  EXPECT_EQ(card_text(99, 3), "r101.png");
  EXPECT_EQ(words(eval({"winfo", "children", w(names::MAIN_PREVIEW_FRAME)})), children) << "no card was rebuilt";
  EXPECT_EQ(words(eval({"image", "names"})).size(), images) << "the oldest picture went with its file";
  // Each index must still match its computed cell. With 7 columns, for example, index 99 belongs
  // in row 14, column 1, because 14 * 7 = 98.
  const int columns = app_->results_previews().columns().value_or(1);
  for (size_t i = 0; i < app_->results_previews().cards().size(); ++i) {
    const auto cell = preview::preview_cell(i, columns);
    const auto info = grid_info(app_->results_previews().cards()[i].widgets[0]);
    EXPECT_EQ(info.at("-row"), std::to_string(cell.row)) << i;
    EXPECT_EQ(info.at("-column"), std::to_string(cell.column)) << i;
  }

  // Each card owns one Tcl command. The count is taken before the clear so that the empty result
  // afterwards proves a removal and not a pattern that matches nothing.
  ASSERT_EQ(words(eval({"info", "commands", "::kestrune::preview_card_*"})).size(), 100u);
  app_->results_previews().clear();
  EXPECT_TRUE(app_->results_previews().cards().empty());
  EXPECT_TRUE(app_->results_previews().card_photos().empty());
  EXPECT_TRUE(app_->results_previews().paths().empty());
  EXPECT_EQ(app_->results_previews().total(), 0);
  // Unlike total, the revision does not go back: 101 adds and one clear make 102, so anyone
  // comparing revisions still sees the clear as a change.
  EXPECT_EQ(app_->results_previews().revision(), 102);
  EXPECT_EQ(eval({"winfo", "children", w(names::MAIN_PREVIEW_FRAME)}), "");
  EXPECT_EQ(app_->results_previews().columns(), columns) << "the column count stays";
  // Runs pending idle work before the commands are looked up, so that any clean-up left to idle
  // time has been done.
  eval({"update", "idletasks"});
  EXPECT_EQ(eval({"info", "commands", "::kestrune::preview_card_*"}), "") << "the cards' commands went with them";

  // Numbering and cells restart after a clear: the next file is number 1 in row 0, column 0.
  app_->results_previews().add(files[4]);
  ASSERT_TRUE(shown());
  ASSERT_EQ(app_->results_previews().cards().size(), 1u);
  EXPECT_EQ(card_text(0, 2), "第 1 个");
  EXPECT_EQ(grid_info(app_->results_previews().cards()[0].widgets[0])["-row"], "0");
  EXPECT_EQ(grid_info(app_->results_previews().cards()[0].widgets[0])["-column"], "0");
}

// What the user sees, step by step, read from the pane's widgets alone: the
// cards in reading order (grid row, then column) with their numbers and names,
// what a click on each picture opens, and that a card, once placed, stays in
// its cell and on its spot, both while later results fill the cells after it
// and when the ring wraps; only a clear makes new cards.
TEST_F(ResultsPreviewTest, CardOrderWrapRecyclingAndClickTargetsAsTheUserSeesThem) {
  make();
  // A limit of six lets a few files wrap the ring, and lets one step replace nearly every card.
  app_->results_previews().set_card_limit(6);
  const std::string frame = w(names::MAIN_PREVIEW_FRAME);
  struct Card {
    std::string widget, sequence, name;
  };
  // Keying the map by (row, column) sorts the cards into reading order, whatever order Tk lists
  // the children in.
  auto seen = [&] {
    std::map<std::pair<int, int>, std::string> by_cell;
    for (const auto& child : words(eval({"winfo", "children", frame}))) {
      auto info = grid_info(child);
      by_cell[{std::stoi(info.at("-row")), std::stoi(info.at("-column"))}] = child;
    }
    std::vector<Card> out;
    for (const auto& [cell, widget] : by_cell)
      out.push_back({widget, eval({widget + ".sequence", "cget", "-text"}), eval({widget + ".name", "cget", "-text"})});
    return out;
  };
  // Each card's grid cell and where Tk has put it.
  auto cells = [&] {
    // The pixel position is recorded beside the grid cell because a card can keep its cell and
    // still shift on screen when a row or column changes size.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& child : words(eval({"winfo", "children", frame}))) {
      auto info = grid_info(child);
      out[child] = {info.at("-row"), info.at("-column"), eval({"winfo", "x", child}), eval({"winfo", "y", child})};
    }
    return out;
  };

  // File numbers run on through a clear while captions restart, so the two lists part there. In
  // the fourth step files 8 to 12 join 2 to 7 and the last six stay, 7 to 12; after the clear,
  // files 13 and 14 are captioned 1 and 2.
  struct Step {
    bool clear;
    int add;                      // results handed over in this step, numbered on from the last
    std::vector<int> shown;       // the file numbers on the cards, in reading order
    std::vector<int> sequence;    // the numbers their captions show
  } steps[] = {
      {false, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {false, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {false, 1, {2, 3, 4, 5, 6, 7}, {2, 3, 4, 5, 6, 7}},
      {false, 5, {7, 8, 9, 10, 11, 12}, {7, 8, 9, 10, 11, 12}},
      {true, 2, {13, 14}, {1, 2}},
      {false, 1, {13, 14, 15}, {1, 2, 3}},
  };
  int next_file = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(next_file);
    // The clear comes before the snapshot. The old cards are meant to vanish, so taking the
    // snapshot first would make the later comparison look for destroyed widgets.
    if (step.clear) app_->results_previews().clear();
    const auto before = cells();
    for (int i = 0; i < step.add; ++i, ++next_file)
      app_->results_previews().add(file("f" + std::to_string(next_file) + ".png", tiny_png()));
    ASSERT_TRUE(shown());
    // The pictures are in place by now, but x and y are right only after Tk has laid the cards
    // out.
    settle();

    const std::vector<Card> cards = seen();
    ASSERT_EQ(cards.size(), step.shown.size());
    const int columns = app_->results_previews().columns().value_or(1);
    for (size_t i = 0; i < cards.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cards[i].name, "f" + std::to_string(step.shown[i]) + ".png");
      EXPECT_EQ(cards[i].sequence, "第 " + std::to_string(step.sequence[i]) + " 个");
      const auto cell = preview::preview_cell(i, columns);
      const auto info = grid_info(cards[i].widget);
      EXPECT_EQ(info.at("-row"), std::to_string(cell.row));
      EXPECT_EQ(info.at("-column"), std::to_string(cell.column));
    }
    // The cards already there kept their cells and spots, whether the step
    // filled the ring or wrapped it.
    const auto after = cells();
    // Walks the earlier cards only, so cards added in this step are not compared. The map's key is
    // the widget path, which means that a card rebuilt under another path fails as well.
    for (const auto& [widget, cell] : before) {
      ASSERT_TRUE(after.count(widget)) << widget;
      EXPECT_EQ(after.at(widget), cell) << widget;
    }

    // A click on each picture opens the viewer on that card's file.
    for (size_t i = 0; i < cards.size(); ++i) {
      SCOPED_TRACE(i);
      // The event goes to the picture inside the card, and the title must name that card's present
      // file. After a wrap this catches a click still bound to the file the widget showed before.
      eval({"event", "generate", cards[i].widget + ".image", "<Button-1>"});
      const std::vector<std::string> open = viewers();
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(eval({"wm", "title", open[0]}),
                std::to_string(i + 1) + "/" + std::to_string(cards.size()) + " · " + cards[i].name);
      // Each viewer is closed before the next click, since the check above expects exactly one to
      // be open.
      eval({"destroy", open[0]});
      settle();
    }
  }
}

TEST_F(ResultsPreviewTest, ClearingDropsPicturesStillBeingMade) {
  make();
  // A 3000 by 2000 photo takes noticeable time to shrink, and no event loop runs between the adds
  // and the clear. The two pictures are therefore still undelivered when they are dropped.
  const fs::path big = file("big.jpg", testing::jpeg_of(testing::photo(3000, 2000)));
  app_->results_previews().add(big);
  app_->results_previews().add(big);
  app_->results_previews().clear();
  app_->results_previews().add(file("after.png", tiny_png()));
  ASSERT_TRUE(shown());
  // Give the dropped pictures every chance to arrive.
  settle();
  settle();
  ASSERT_EQ(app_->results_previews().cards().size(), 1u);
  // Number 1 shows that the clear also took back the two numbers handed to the dropped files.
  EXPECT_EQ(app_->results_previews().cards()[0].number, 1);
  EXPECT_EQ(app_->results_previews().paths(), std::vector<fs::path>{dir_ / "after.png"});
}

TEST_F(ResultsPreviewTest, ThumbnailsFitTheBoxAndFailuresStillTakeTheirNumbers) {
  make();
  // With an alpha of 0, blending would hide the red completely, so reading 200, 30, 40 later can
  // only come from dropping the alpha.
  auto rgba = testing::solid(40, 30, {200, 30, 40, 0});  // fully transparent red
  // A width of 0 marks a file that must fail. The turned JPEG shows that orientation is applied
  // before fitting: 400 by 100 becomes 100 by 400, and scaling by 135/400 gives 33.75, rounded to
  // 34, by 135.
  struct Case {
    std::string name;
    std::string bytes;  // empty: the file is not written
    int width, height;  // 0: the add fails
  } cases[] = {
      {"wide.png", testing::png_of(testing::solid(2900, 1000, {1, 2, 3})), 145, 50},
      {"tall.jpg", testing::jpeg_of(testing::photo(1000, 2700)), 50, 135},
      {"small.png", testing::png_of(testing::solid(100, 80, {9, 9, 9})), 100, 80},
      {"gone.png", "", 0, 0},
      {"alpha.png", testing::png_of(rgba), 40, 30},
      {"moving.gif",
       testing::animated_gif({testing::solid(30, 20, {255, 0, 0}), testing::solid(30, 20, {0, 0, 255})}), 30, 20},
      {"broken.png", "not a picture at all", 0, 0},
      {"turned.jpg", testing::jpeg_with_orientation(testing::photo(400, 100), 6), 34, 135},
      {"clip.MP4", "", 145, 135},  // a missing video still gets its tile
      {"clip.webm", "any bytes", 145, 135},
  };
  std::vector<long long> expected_numbers;
  long long number = 0;
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.name;
    if (!c.bytes.empty()) testing::write_file(p, c.bytes);
    app_->results_previews().add(p);
    ++number;
    // A failed file still uses up its number. The fourth and seventh files fail, so the cards are
    // numbered 1, 2, 3, 5, 6, 8, 9 and 10.
    if (c.width) expected_numbers.push_back(number);
  }
  ASSERT_TRUE(shown());
  EXPECT_EQ(numbers(), expected_numbers);
  // The revision counts the failures too: ten files handed over make 10, although only eight cards
  // exist.
  EXPECT_EQ(app_->results_previews().revision(), number);
  expect_lists_in_step();

  // Cards have their own index because failed files leave no gap in the card list, only in the
  // numbers.
  size_t card = 0;
  for (const auto& c : cases) {
    if (!c.width) continue;
    SCOPED_TRACE(c.name);
    const std::string photo = app_->results_previews().card_photos().at(card);
    EXPECT_EQ(eval({"image", "width", photo}), std::to_string(c.width));
    EXPECT_EQ(eval({"image", "height", photo}), std::to_string(c.height));
    EXPECT_EQ(app_->results_previews().cards().at(card).is_video, preview::is_video_file(c.name));
    ++card;
  }
  // The alpha is dropped, not blended: the colour under it shows, opaque.
  const std::string alpha_photo = app_->results_previews().card_photos().at(3);
  EXPECT_EQ(eval({alpha_photo, "transparency", "get", 5, 5}), "0");
  EXPECT_EQ(words(eval({alpha_photo, "get", 5, 5})), (std::vector<std::string>{"200", "30", "40"}));
  // The first frame of an animation.
  EXPECT_EQ(words(eval({app_->results_previews().card_photos().at(4), "get", 5, 5})),
            (std::vector<std::string>{"255", "0", "0"}));
  // Every video shows the same drawn tile: its ground colour in the corner.
  EXPECT_EQ(words(eval({app_->results_previews().card_photos().at(6), "get", 2, 2})),
            (std::vector<std::string>{"32", "41", "56"}));

  // Each failure logs its line; the log's public wording shows it as its
  // error code.
  EXPECT_TRUE(pump_until([&] { return count(log_text(), "错误代码：") == 2; })) << log_text();
  EXPECT_TRUE(dialogs_->calls.empty()) << "a failed add shows no box";
}

TEST_F(ResultsPreviewTest, AFileSavedOnAnotherThreadBecomesACardAndAClosedWindowIgnoresTheHook) {
  make();
  const fs::path saved = file("recovered.png", tiny_png());
  // The hook is copied into the threads and is called there without touching Tcl, which belongs to
  // the window's thread. The card is made once the event loop runs.
  auto hook = app_->results_previews().hook();
  std::thread worker([hook, saved] { hook(saved); });
  worker.join();
  // The worker has been joined but no event has been processed since, so this 0 does not depend on
  // timing.
  EXPECT_EQ(app_->results_previews().total(), 0) << "the hook only queues";
  ASSERT_TRUE(pump_until([&] { return app_->results_previews().cards().size() == 1; }));
  EXPECT_EQ(app_->results_previews().paths(), std::vector<fs::path>{saved});
  EXPECT_FALSE(app_->run_control().window_pending_recovery().running());

  // The hook outlives the window. Calling it now must simply return; the test passes by reaching
  // its end without a crash.
  app_.reset();
  std::thread late([hook, saved] { hook(saved); });
  late.join();
}

// ---- layout and scrolling ------------------------------------------------------------

TEST_F(ResultsPreviewTest, CardsReflowWithThePaneWidth) {
  make();
  for (int i = 0; i < 7; ++i) app_->results_previews().add(file("c" + std::to_string(i) + ".png", tiny_png()));
  ASSERT_TRUE(shown());
  std::vector<int> widths;
  for (const auto& c : app_->results_previews().cards()) widths.push_back(winfo("reqwidth", c.widgets[0]));
  // Computes the cell width from the real cards, as fonts differ between displays: the widest card
  // plus 5 pixels of padding on either side, but no less than the minimum.
  const int cell = std::max(preview::MIN_CARD_WIDTH, *std::max_element(widths.begin(), widths.end()) + 10);

  // Widths are given in cells so that the column count is known. The seventh card has index 6: in
  // 3 columns that is row 2, column 0, in 2 columns row 3, column 0, and in 7 columns row 0,
  // column 6. One pixel less than a cell still gives one column.
  struct Case {
    int width, columns, seventh_row, seventh_column;
  } cases[] = {{3 * cell + 5, 3, 2, 0}, {2 * cell, 2, 3, 0}, {cell - 1, 1, 6, 0}, {7 * cell, 7, 0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // Calls the reflow directly, without resizing the window, so exact widths can be tried. The
    // canvas item that holds the cards must take on the full width.
    app_->results_previews().resize(c.width);
    EXPECT_EQ(app_->results_previews().columns(), c.columns);
    EXPECT_EQ(eval({w(names::MAIN_PREVIEW_CANVAS), "itemcget", app_->results_previews().cards_item(), "-width"}),
              std::to_string(c.width));
    const auto info = grid_info(app_->results_previews().cards()[6].widgets[0]);
    EXPECT_EQ(info.at("-row"), std::to_string(c.seventh_row));
    EXPECT_EQ(info.at("-column"), std::to_string(c.seventh_column));
    EXPECT_EQ(info.at("-sticky"), "n");
    EXPECT_EQ(info.at("-padx"), "5");
  }

  // The window itself resized: the canvas's <Configure> reflows the cards.
  resize(1000, 900);
  const int narrow = winfo("width", w(names::MAIN_PREVIEW_CANVAS));
  EXPECT_EQ(app_->results_previews().columns(), preview::preview_columns(narrow, widths));
  resize(1580, 900);
  const int wide = winfo("width", w(names::MAIN_PREVIEW_CANVAS));
  // Makes sure the two window sizes really gave different pane widths; otherwise the second check
  // would repeat the first.
  ASSERT_GT(wide, narrow);
  EXPECT_EQ(app_->results_previews().columns(), preview::preview_columns(wide, widths));
}

TEST_F(ResultsPreviewTest, TheScrollbarShowsOnlyBeyondThreePixelsOfOverflow) {
  make();
  const std::string canvas = w(names::MAIN_PREVIEW_CANVAS), frame = w(names::MAIN_PREVIEW_FRAME);
  const std::string scroll = w(names::MAIN_PREVIEW_SCROLL);
  app_->results_previews().update_scroll();
  EXPECT_EQ(eval({"winfo", "manager", scroll}), "") << "no cards: hidden";
  const int view = winfo("height", canvas);
  // One case makes the frame 20 pixels shorter than the view, so the view has to be comfortably
  // taller than that.
  ASSERT_GT(view, 50);

  // The order matters: a hidden case follows a shown one, so the bar has to be taken away again
  // and not merely left out.
  struct Case {
    int extra;
    bool shown;
  } cases[] = {{3, false}, {4, true}, {-20, false}, {200, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // With no cards inside, the frame keeps the height it is given, which allows an overflow of
    // exactly so many pixels.
    eval({frame, "configure", "-height", view + c.extra});
    eval({"update", "idletasks"});
    // Scrolls to the bottom of the region left by the previous case. When the bar is then hidden,
    // update_scroll has to bring the view back to the top, or the pane would be stuck off its
    // start with nothing to drag.
    eval({canvas, "yview", "moveto", 1.0});
    app_->results_previews().update_scroll();
    EXPECT_EQ(eval({"winfo", "manager", scroll}), c.shown ? "grid" : "");
    const auto region = words(eval({canvas, "cget", "-scrollregion"}));
    ASSERT_EQ(region.size(), 4u);
    // The region is never shorter than the view: 20 pixels less still gives the view's height,
    // while 3 more gives the view plus 3 even though the bar stays hidden.
    EXPECT_EQ(region[3], std::to_string(std::max(view, view + c.extra)));
    if (!c.shown) {
      EXPECT_EQ(words(eval({canvas, "yview"}))[0], "0.0");
    }
  }
}

TEST_F(ResultsPreviewTest, BothWheelKindsScrollThePaneAndGoNoFurther) {
  make();
  for (int i = 0; i < 40; ++i) app_->results_previews().add(file("s" + std::to_string(i) + ".png", tiny_png()));
  ASSERT_TRUE(shown());
  settle();
  const std::string canvas = w(names::MAIN_PREVIEW_CANVAS), frame = w(names::MAIN_PREVIEW_FRAME);
  ASSERT_TRUE(pump_until([&] { return eval({"winfo", "manager", w(names::MAIN_PREVIEW_SCROLL)}) == "grid"; }));
  // Bindings on "all" run last for a widget, after its own and its class's. The variable stays 0
  // only if the pane's handlers stop the event before it gets there.
  eval({"set", "::leaked", 0});
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    eval({"bind", "all", event, "+set ::leaked 1"});

  const auto& card = app_->results_previews().cards()[0];
  // The sign of delta decides, not its size: 1 scrolls up just as 120 does, and 0 counts as down.
  // The button events carry no delta, so theirs is unused.
  struct Case {
    std::string widget;
    std::string event;
    int delta;
    bool up;
  } cases[] = {
      {canvas, "<MouseWheel>", 120, true},     {canvas, "<MouseWheel>", -120, false},
      {frame, "<MouseWheel>", 1, true},        {frame, "<MouseWheel>", 0, false},
      {card.widgets[0], "<MouseWheel>", 120, true}, {card.widgets[1], "<MouseWheel>", -120, false},
      {canvas, "<Button-4>", 0, true},         {frame, "<Button-5>", 0, false},
      {card.widgets[1], "<Button-4>", 0, true}, {card.widgets[0], "<Button-5>", 0, false},
  };
  // Halfway down what can be scrolled: the screen's size sets the pane's
  // height, and with it how far the cards reach beyond it.
  const std::vector<std::string> view = words(eval({canvas, "yview"}));
  // yview gives the visible part as two fractions. If 0.0 to 0.6 is visible, 0.4 can be scrolled
  // and the middle start is 0.2, which leaves room to move both up and down.
  const double middle = (1.0 - (std::stod(view[1]) - std::stod(view[0]))) / 2;
  ASSERT_GT(middle, 0.01) << "the cards fit the pane";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget + " " + c.event + " " + std::to_string(c.delta));
    // Every case starts again from the middle, so earlier scrolling cannot run the pane into an
    // end where a further step would change nothing.
    eval({canvas, "yview", "moveto", middle});
    const double before = std::stod(words(eval({canvas, "yview"}))[0]);
    if (c.event == "<MouseWheel>") {
      eval({"event", "generate", c.widget, c.event, "-delta", c.delta});
    } else {
      eval({"event", "generate", c.widget, c.event});
    }
    const double after = std::stod(words(eval({canvas, "yview"}))[0]);
    if (c.up) {
      EXPECT_LT(after, before);
    } else {
      EXPECT_GT(after, before);
    }
  }
  EXPECT_EQ(eval({"set", "::leaked"}), "0") << "the wheel went past the pane";
}

// ---- the media viewer ------------------------------------------------------------

class MediaViewerTest : public ResultsPreviewTest {
 protected:
  // No test hands a file to the real desktop.
  void SetUp() override {
    // The opener is replaced before any test calls make(), so the app does not exist yet when PATH
    // changes.
    ResultsPreviewTest::SetUp();
    fake_opener();
  }
  // A desktop opener on PATH that records its arguments and exits with the
  // status in the file "status" (0 when there is none).
  void fake_opener() {
    // The script appends its arguments to "opened", one per line, before it exits with the chosen
    // status. A call that reports failure is therefore recorded as well.
    const fs::path bin = dir_ / "bin";
    testing::write_file(bin / "xdg-open",
                        "#!/bin/sh\nstatus=0\n[ -f \"" + (dir_ / "status").string() + "\" ] && status=$(cat \"" +
                            (dir_ / "status").string() + "\")\nprintf '%s\\n' \"$@\" >> \"" +
                            (dir_ / "opened").string() + "\"\nexit $status\n");
    // The script must be executable, or the search through PATH would pass over it.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake's directory comes first so that it is found before a real opener. The system
    // directories stay because the script itself calls cat.
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::vector<std::string> opened() {
    std::error_code ec;
    if (!fs::exists(dir_ / "opened", ec)) return {};
    // The last line ends in a newline, so splitting leaves an empty piece at the end, which is
    // dropped. As an opening passes just the file's path, the number of lines is the number of
    // openings.
    std::vector<std::string> lines = text::split(testing::read_file(dir_ / "opened"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::string title(const std::string& viewer) { return eval({"wm", "title", viewer}); }
  std::string position(const std::string& viewer) { return eval({viewer + ".bar.position", "cget", "-text"}); }
  // The viewer shows a picture: one image item on its canvas.
  bool drawn(const std::string& viewer) {
    // A video viewer puts four items on its canvas, so this condition holds for a picture only.
    return pump_until([&] {
      const auto items = words(eval({viewer + ".canvas", "find", "all"}));
      return items.size() == 1 && eval({viewer + ".canvas", "type", items[0]}) == "image";
    });
  }
  std::string drawn_image(const std::string& viewer) {
    const auto items = words(eval({viewer + ".canvas", "find", "all"}));
    return items.empty() ? "" : eval({viewer + ".canvas", "itemcget", items[0], "-image"});
  }
  // A key pressed in the viewer: what its window binds to it runs (a key
  // event itself would go wherever the display's focus is).
  void key(const std::string& viewer, const std::string& event) {
    // The script bound to the key is fetched and run at global level, as Tk would run it. A key
    // without a binding yields an empty script, which does nothing.
    app_->tk().eval({"uplevel", "#0", eval({"bind", viewer, event})});
  }
  // The title changes at once on a step, but the position text follows when the file has been
  // shown, so it has to be waited for.
  bool at(const std::string& viewer, const std::string& expected) {
    return pump_until([&] { return position(viewer) == expected; });
  }

  testing::EnvGuard env_;
};

TEST_F(MediaViewerTest, AClickedCardOpensAViewerThatWalksItsKindByNumberAndWraps) {
  make();
  const fs::path a = file("a.png", testing::png_of(testing::solid(300, 200, {200, 0, 0})));
  const fs::path b = file("b.jpg", testing::jpeg_of(testing::photo(2400, 1200)));
  const fs::path v = file("v.mp4", "video");
  const fs::path c = file("c.png", testing::png_of(testing::solid(50, 60, {0, 200, 0})));
  // The video is third in number order, so a viewer opened on an image has to skip it: b.jpg is 2
  // of 3, not 2 of 4.
  for (const auto& p : {a, b, v, c}) app_->results_previews().add(p);
  ASSERT_TRUE(shown());

  // A click on the second card's picture.
  eval({"event", "generate", app_->results_previews().cards()[1].widgets[1], "<Button-1>"});
  ASSERT_EQ(viewers().size(), 1u);
  const std::string viewer = viewers()[0];
  EXPECT_EQ(title(viewer), "2/3 · b.jpg");
  ASSERT_TRUE(at(viewer, "2 / 3"));
  ASSERT_TRUE(drawn(viewer));
  settle();
  // Fitted into the canvas less its margin, never larger.
  const int canvas_width = winfo("width", viewer + ".canvas");
  const int canvas_height = winfo("height", viewer + ".canvas");
  // The viewer may first draw for a canvas that has not reached its final size, so the fitted
  // width is awaited. The margin is 30 pixels: a 1000 by 700 canvas leaves 970 by 670, in which
  // 2400 by 1200 becomes 970 by 485.
  ASSERT_TRUE(pump_until([&] {
    const auto fit = preview::fit_within(2400, 1200, canvas_width - 30, canvas_height - 30);
    return eval({"image", "width", drawn_image(viewer)}) == std::to_string(fit.width);
  }));
  // Column 1 of the bar is where a video viewer puts its play button.
  EXPECT_EQ(eval({"grid", "slaves", viewer + ".bar", "-column", 1}), "") << "no play button for images";

  // Starting from 2 of 3, the steps go to 3, wrap to 1, back to 3, on to 1 and back to 3. The
  // space key leaves an image viewer where it is.
  struct Step {
    std::string how;
    std::string position, title;
  } steps[] = {
      {"next", "3 / 3", "3/3 · c.png"},  {"next", "1 / 3", "1/3 · a.png"}, {"<Left>", "3 / 3", "3/3 · c.png"},
      {"<Right>", "1 / 3", "1/3 · a.png"}, {"previous", "3 / 3", "3/3 · c.png"}, {"<space>", "3 / 3", "3/3 · c.png"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.how);
    // Entries in angle brackets are keys; the others name a button on the bar.
    if (s.how.front() == '<') {
      key(viewer, s.how);
    } else {
      eval({viewer + ".bar." + s.how, "invoke"});
    }
    EXPECT_EQ(title(viewer), s.title);
    ASSERT_TRUE(at(viewer, s.position));
  }
  // The small picture is shown at its own size, centred.
  ASSERT_TRUE(pump_until([&] { return eval({"image", "width", drawn_image(viewer)}) == "50"; }));
  const auto items = words(eval({viewer + ".canvas", "find", "all"}));
  // The centre is found by integer division and Tk prints it as a decimal, so a canvas 801 wide
  // gives "400.0".
  EXPECT_EQ(words(eval({viewer + ".canvas", "coords", items[0]})),
            (std::vector<std::string>{std::to_string(canvas_width / 2) + ".0", std::to_string(canvas_height / 2) + ".0"}));
  EXPECT_TRUE(dialogs_->calls.empty());

  // Closing the viewer takes its command and its picture with it.
  const std::string image = drawn_image(viewer);
  ASSERT_EQ(words(eval({"info", "commands", "::kestrune::media_viewer_*"})).size(), 1u);
  eval({"destroy", viewer});
  settle();
  EXPECT_EQ(eval({"info", "commands", "::kestrune::media_viewer_*"}), "");
  const auto images = words(eval({"image", "names"}));
  EXPECT_EQ(std::find(images.begin(), images.end(), image), images.end());
}

TEST_F(MediaViewerTest, AFileOutsideTheCardsIsAppendedAndStepsWrapThroughTheCards) {
  make();
  for (const char* name : {"p1.png", "p2.png", "p3.png"}) app_->results_previews().add(file(name, tiny_png()));
  ASSERT_TRUE(shown());
  const fs::path outside = file("older.png", tiny_png());

  // The outside file is appended as index 3 of 4. One step back reaches p3.png at index 2, and one
  // step on wraps to p1.png at index 0.
  struct Case {
    std::string button;
    std::string title;
  } cases[] = {{"previous", "3/4 · p3.png"}, {"next", "1/4 · p1.png"}};
  for (const auto& c : cases) {
    app_->results_previews().open_viewer(outside);
    const std::string viewer = viewers().back();
    EXPECT_EQ(title(viewer), "4/4 · older.png");
    ASSERT_TRUE(at(viewer, "4 / 4"));
    eval({viewer + ".bar." + c.button, "invoke"});
    EXPECT_EQ(title(viewer), c.title);
  }
  // With the only file of its kind, every step shows it again.
  app_->results_previews().open_viewer(file("lonely.mov", "x"));
  // No card is a video, so this file is the whole list and a step in either direction lands on
  // index 0 again.
  const std::string video = viewers().back();
  EXPECT_EQ(title(video), "1/1 · lonely.mov");
  eval({video + ".bar.next", "invoke"});
  EXPECT_EQ(title(video), "1/1 · lonely.mov");
  EXPECT_EQ(position(video), "1 / 1");
}

TEST_F(MediaViewerTest, ACorruptFirstFileShowsTheBoxAndTheViewerStaysUsable) {
  make();
  app_->results_previews().add(file("good.png", tiny_png()));
  ASSERT_TRUE(shown());
  // The bytes begin with a PNG signature but hold no image, so the file exists and fails only when
  // it is decoded.
  const fs::path corrupt = file("a[exit 3]$x.png", "\x89PNG\r\n\x1a\n broken");
  app_->results_previews().open_viewer(corrupt);
  const std::string viewer = viewers().back();
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }));
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "预览失败");
  EXPECT_NE(dialogs_->calls[0].message.find("a[exit 3]$x.png"), std::string::npos) << dialogs_->calls[0].message;
  EXPECT_EQ(title(viewer), "2/2 · a[exit 3]$x.png");
  // The title is set when the viewer opens, but the position waits for a file to be shown, so
  // after a failed opening it is still empty.
  EXPECT_EQ(position(viewer), "");
  EXPECT_EQ(eval({viewer + ".canvas", "find", "all"}), "");

  key(viewer, "<Left>");
  EXPECT_EQ(title(viewer), "1/2 · good.png");
  ASSERT_TRUE(at(viewer, "1 / 2"));
  ASSERT_TRUE(drawn(viewer));
  // Stepping back onto the broken file is no longer the opening: the window's
  // handler for failing callbacks gets it, and no second box.
  key(viewer, "<Right>");
  ASSERT_TRUE(pump_until([&] { return callback_failures() == 1; }));
  // Still one call, the box from the opening. The later failure is seen through the log counted
  // above.
  EXPECT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(position(viewer), "1 / 2") << "the position stays until a file is shown";
}

TEST_F(MediaViewerTest, ANameWithTclSyntaxShowsLiterally) {
  make();
  // If Tcl evaluated this name, [exit 3] would end the program and $x would fail as an unknown
  // variable. Caption, title and dialog must all treat it as plain text.
  const fs::path odd = file("a[exit 3]$x.png", tiny_png());
  app_->results_previews().add(odd);
  ASSERT_TRUE(shown());
  ASSERT_EQ(app_->results_previews().cards().size(), 1u);
  EXPECT_EQ(card_text(0, 3), "a[exit 3]$x.png");
  app_->results_previews().open_viewer(odd);
  const std::string viewer = viewers().back();
  EXPECT_EQ(title(viewer), "1/1 · a[exit 3]$x.png");
  ASSERT_TRUE(drawn(viewer));

  // This video does not exist, so the failure is reported before play_video returns and can be
  // checked without running the event loop.
  app_->results_previews().play_video(dir_ / "v[exit 3]$y.mp4");
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "播放失败");
  EXPECT_NE(dialogs_->calls[0].message.find("v[exit 3]$y.mp4"), std::string::npos);
  EXPECT_TRUE(app_->tk().root_exists());
}

TEST_F(MediaViewerTest, AVideoViewerDrawsItsTileAndPlaysTheCurrentFileOnce) {
  make();
  const fs::path one = file("one.mp4", "video one");
  const fs::path two = file("two.WEBM", "video two");
  // The image between the two videos takes number 2, yet the viewer counts videos alone and calls
  // them 1 of 2 and 2 of 2.
  app_->results_previews().add(one);
  app_->results_previews().add(file("pic.png", tiny_png()));
  app_->results_previews().add(two);
  ASSERT_TRUE(shown());

  app_->results_previews().open_viewer(one);
  const std::string viewer = viewers().back();
  EXPECT_EQ(title(viewer), "1/2 · one.mp4");
  // No waiting is needed here: a video's tile is drawn without decoding the file, so the position
  // is there as soon as the viewer opens.
  EXPECT_EQ(position(viewer), "1 / 2");
  EXPECT_EQ(grid_info(viewer + ".bar.play")["-column"], "1");
  const auto items = words(eval({viewer + ".canvas", "find", "all"}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(eval({viewer + ".canvas", "itemcget", items[2], "-text"}), "one.mp4");
  // Stepping at once: the timer plays what is current when it fires.
  key(viewer, "<Right>");
  EXPECT_EQ(title(viewer), "2/2 · two.WEBM");
  ASSERT_TRUE(pump_until([&] { return opened().size() == 1; }));
  // Only the second video may appear. Had the timer kept the file it was started with, one.mp4
  // would be recorded here.
  EXPECT_EQ(opened(), std::vector<std::string>{two.string()});
  settle();
  EXPECT_EQ(opened().size(), 1u) << "played once by itself";

  eval({viewer + ".bar.play", "invoke"});
  key(viewer, "<space>");
  // The automatic start made one entry; the play button and the space key add one each, which
  // makes three.
  ASSERT_TRUE(pump_until([&] { return opened().size() == 3; }));
  EXPECT_TRUE(dialogs_->calls.empty());
}

TEST_F(MediaViewerTest, OnlyExistingVideoFilesReachTheOpenerAndItsFailuresAreShown) {
  make();
  file("film.mov", "x");
  file("shot.png", tiny_png());
  file("run.sh", "#!/bin/sh\n");
  // A directory with a video suffix passes the check of the name, so only the check for a regular
  // file can keep it from the opener.
  fs::create_directories(dir_ / "folder.mp4");
  struct Case {
    std::string name;
    std::string status;        // the opener's exit status
    bool reaches_opener;
    std::string box;           // "": no box; else a piece of its message
  } cases[] = {
      {"film.mov", "0", true, ""},
      {"film.mov", "4", true, "无法调用系统播放器：系统没有可以打开此类文件的程序"},
      {"film.mov", "2", true, "无法调用系统播放器：文件不存在"},
      {"missing.mp4", "0", false, "无法调用系统播放器：文件不存在或不是普通文件：missing.mp4"},
      {"shot.png", "0", false, "无法调用系统播放器：不是视频文件：shot.png"},
      {"run.sh", "0", false, "无法调用系统播放器：不是视频文件：run.sh"},
      {"folder.mp4", "0", false, "无法调用系统播放器：文件不存在或不是普通文件：folder.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.status);
    // The opener reads its status when it runs, so the file is rewritten for each case. The old
    // record and dialogs are removed as well, so that counts start from zero.
    testing::write_file(dir_ / "status", c.status);
    fs::remove(dir_ / "opened");
    dialogs_->calls.clear();
    app_->results_previews().play_video(dir_ / c.name);
    if (c.reaches_opener) {
      ASSERT_TRUE(pump_until([&] { return opened().size() == 1; }));
      EXPECT_EQ(opened()[0], (dir_ / c.name).string());
    }
    if (c.box.empty()) {
      // The absence of a box cannot be waited for, so the event loop runs for a while to let a
      // late one show up.
      settle();
      EXPECT_TRUE(dialogs_->calls.empty());
    } else {
      ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }));
      EXPECT_EQ(dialogs_->calls[0].title, "播放失败");
      // Compares the beginning of the message only, leaving room for details after the expected
      // text.
      EXPECT_EQ(dialogs_->calls[0].message.rfind(c.box, 0), 0u) << dialogs_->calls[0].message;
    }
    if (!c.reaches_opener) {
      EXPECT_TRUE(opened().empty());
    }
  }

  // A relative path goes to the opener as an absolute one.
  fs::remove(dir_ / "opened");
  testing::write_file(dir_ / "status", "0");
  // The working directory is put back right after the call, before the opener's record is awaited.
  // The relative path must therefore be made absolute inside play_video, not later.
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  app_->results_previews().play_video("film.mov");
  fs::current_path(old);
  ASSERT_TRUE(pump_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], (dir_ / "film.mov").string());

  // No opener at all: the start fails at once.
  env_.set("PATH", (dir_ / "nothing").string());
  dialogs_->calls.clear();
  app_->results_previews().play_video(dir_ / "film.mov");
  // With no program to start there is no exit status to wait for, so the box must be there as soon
  // as the call returns.
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].message.rfind("无法调用系统播放器：无法用默认程序打开：", 0), 0u)
      << dialogs_->calls[0].message;
}

}  // namespace
}  // namespace kestrune
