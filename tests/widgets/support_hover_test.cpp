// The customer-service card under Xvfb: what it shows for no, one and several
// contacts, how a QR picture that cannot be shown is reported, where the card
// opens, and when it closes.
#include "widgets/support_hover.h"

#include "tk_fixture.h"
#include "support/tk_focus.h"

namespace kestrune::widgets {
namespace {

using namespace std::chrono_literals;

// Drives the contact card that opens over a button, with its four sources replaced by lambdas that
// count and record their use. show() loads the contacts and builds the card, or raises one that is
// already open; schedule_hide() arms a delayed check that closes the card or arms itself again.
// Some tests send synthetic events and read the widgets directly, while the pointer tests move the
// real pointer and let the event loop run past the delay. Contacts, failure switch and records
// live in the fixture, so a test can change them between openings.
class SupportHoverTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (IsSkipped()) return;
    // A plain frame serves as the button. It covers x 100 to 164 and y 100 to 132 inside .w, which
    // the pointer positions below rely on.
    eval({"frame", ".w.b", "-width", 64, "-height", 32, "-background", "#3a3a3a"});
    eval({"place", ".w.b", "-x", 100, "-y", 100});
    update();
  }
  // The lambdas read the fixture when they are called, so changing `items` or `loader_failure`
  // after the SupportHover is built affects the next load.
  SupportHover::Sources sources() {
    return SupportHover::Sources{
        .loader =
            [this] {
              // Counted before the failure is thrown, so a failed load counts too.
              ++loads;
              if (loader_failure) throw Error(*loader_failure);
              return items;
            },
        .resolver = [](const std::string& image) { return std::filesystem::path("/qr") / image; },
        .picture =
            [this](const std::filesystem::path& file) {
              // Recorded before the check for the broken file, so `pictures` lists attempts, not
              // successes.
              pictures.push_back(file.string());
              if (file.filename() == "broken.png") throw Error("不是图片");
              // Four bytes per pixel: 124 × 248 × 4 = 123008.
              return ui::Photo::from_rgba(tk(), 124, 248, std::string(124 * 248 * 4, '\x7f'));
            },
        .colours = [] { return SupportHover::Colours{"#f5f5f5", "#222222", "#d2d2d2"}; },
    };
  }
  std::string option(const std::string& widget, const char* name) { return eval({widget, "cget", name}); }
  // -warp moves the real pointer as well as sending the event; the coordinates are relative to .w,
  // not to the screen.
  void pointer_at(int x, int y) { eval({"event", "generate", ".w", "<Motion>", "-warp", 1, "-x", x, "-y", y}); }

  std::vector<ojson> items;
  std::optional<std::string> loader_failure;
  int loads = 0;
  std::vector<std::string> pictures;
};

TEST_F(SupportHoverTest, NoContactsGiveTheNoticeInABorderlessCardBelowTheButton) {
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  update();
  const std::string card = hover.popup();
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(eval({"wm", "overrideredirect", card}), "1");
  EXPECT_EQ(eval({"wm", "attributes", card, "-topmost"}), "1");
  EXPECT_EQ(eval({"wm", "transient", card}), ".");
  EXPECT_EQ(option(card + ".frame", "-background"), "#f5f5f5");
  EXPECT_EQ(option(card + ".frame", "-highlightbackground"), "#d2d2d2");
  EXPECT_EQ(option(card + ".frame.heading", "-text"), "扫码联系客服");
  EXPECT_EQ(option(hover.preview(), "-text"), "暂未配置客服二维码");
  // The label shows text here, so Tk counts its width and height in characters and lines.
  EXPECT_EQ(option(hover.preview(), "-width"), "27");
  EXPECT_EQ(option(hover.preview(), "-height"), "5");
  EXPECT_TRUE(hover.chooser().empty());
  EXPECT_EQ(eval({"winfo", "exists", card + ".frame.name"}), "0");
  EXPECT_TRUE(pictures.empty());
  // 3 px below the button, left edges aligned.
  EXPECT_EQ(eval({"winfo", "rootx", card}), eval({"winfo", "rootx", ".w.b"}));
  // 32 is the button's height and 3 the gap.
  EXPECT_EQ(std::stoi(eval({"winfo", "rooty", card})), std::stoi(eval({"winfo", "rooty", ".w.b"})) + 32 + 3);
}

// Just an empty or absent name gets the default; a name of two blanks is shown as it is. The
// picture path keeps its blanks too, so " managed/a.png " reaches the resolver untouched.
TEST_F(SupportHoverTest, OneContactShowsItsLabelAndItsQrAsStored) {
  struct Case {
    ojson item;
    const char* label;
  };
  const Case cases[] = {
      {ojson{{"name", ""}, {"image", " managed/a.png "}}, "联系客服"},
      {ojson{{"image", "managed/a.png"}}, "联系客服"},
      {ojson{{"name", "售后"}, {"image", "managed/a.png"}}, "售后"},
      {ojson{{"name", "  "}, {"image", "managed/a.png"}}, "  "},
  };
  for (const auto& c : cases) {
    items = {c.item};
    pictures.clear();
    // Made anew in each round, so the card is built from the contact just set and no state carries
    // over.
    SupportHover hover(tk(), ".w.b", sources());
    hover.show();
    EXPECT_EQ(option(hover.popup() + ".frame.name", "-text"), c.label);
    EXPECT_TRUE(hover.chooser().empty());
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0], (std::filesystem::path("/qr") / c.item["image"].get<std::string>()).string())
        << "handed over untrimmed";
    EXPECT_NE(option(hover.preview(), "-image"), "");
    EXPECT_EQ(option(hover.preview(), "-text"), "");
    hover.close();
    EXPECT_TRUE(hover.popup().empty());
  }
}

TEST_F(SupportHoverTest, SeveralContactsGetAChooserAndAPictureThatCannotBeShownIsSaidSo) {
  items = {ojson{{"name", "售前"}, {"image", "broken.png"}}, ojson{{"image", "b.png"}},
           ojson{{"name", "售后"}, {"image", "c.png"}}};
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  const std::string chooser = hover.chooser();
  ASSERT_FALSE(chooser.empty());
  // The numbers count from 1 and keep the rows distinct even when several contacts fall back to
  // the default name.
  EXPECT_EQ(words({chooser, "cget", "-values"}), (std::vector<std::string>{"1. 售前", "2. 联系客服", "3. 售后"}));
  EXPECT_EQ(eval({chooser, "current"}), "0");
  EXPECT_EQ(option(chooser, "-width"), "25");
  EXPECT_EQ(option(chooser, "-state"), "readonly");
  EXPECT_EQ(option(hover.preview(), "-text"), "二维码暂不可用，请稍后重试");
  EXPECT_EQ(option(hover.preview(), "-width"), "29");
  EXPECT_EQ(option(hover.preview(), "-height"), "6");
  EXPECT_EQ(option(hover.preview(), "-image"), "");

  // Setting `current` from a script does not send <<ComboboxSelected>>, so the event has to
  // follow.
  eval({chooser, "current", 2});
  eval({"event", "generate", chooser, "<<ComboboxSelected>>"});
  // Pictures are loaded on selection: b.png was passed over and does not appear.
  EXPECT_EQ(pictures, (std::vector<std::string>{"/qr/broken.png", "/qr/c.png"}));
  const std::string image = option(hover.preview(), "-image");
  ASSERT_NE(image, "");
  EXPECT_EQ(eval({"image", "width", image}), "124");
  EXPECT_EQ(option(hover.preview(), "-text"), "");
  // With an image Tk reads -width in pixels, so the 29 set for the text would crop the picture; 0
  // lets the label fit the image.
  EXPECT_EQ(option(hover.preview(), "-width"), "0");
  // A picture that fails is dealt with inside the card and does not surface as a background error.
  EXPECT_TRUE(reported_.empty());
}

// A second show() on an open card cancels the pending check and keeps the same window, so the
// contacts are loaded once.
TEST_F(SupportHoverTest, ShowingAnOpenCardRaisesItWithoutReloading) {
  SupportHover hover(tk(), ".w.b", sources());
  eval({"event", "generate", ".w.b", "<Enter>"});
  const std::string card = hover.popup();
  ASSERT_FALSE(card.empty());
  hover.schedule_hide();
  EXPECT_TRUE(hover.hide_pending());
  hover.show();
  EXPECT_FALSE(hover.hide_pending());
  EXPECT_EQ(hover.popup(), card);
  EXPECT_EQ(loads, 1);
}

// Reads the real pointer: the suite name keeps it off the display while other tests run.
using SupportHoverPointerTest = SupportHoverTest;

TEST_F(SupportHoverPointerTest, TheHideCheckClosesOnlyWhenThePointerIsOutside) {
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  update();
  pointer_at(110, 110);  // over the button
  run_events_for(100ms);  // its own <Enter> has come and gone
  hover.schedule_hide();
  // Longer than the 350 ms delay, so the check has run once, found the pointer over the button and
  // armed itself again.
  run_events_for(450ms);
  EXPECT_FALSE(hover.popup().empty()) << "still over the button";
  EXPECT_TRUE(hover.hide_pending()) << "checked again later";

  pointer_at(700, 500);
  update();
  // Waits on the condition with a generous limit, because the armed check may fire at various
  // moments after the pointer moves.
  EXPECT_TRUE(run_until([&] { return hover.popup().empty(); }, 2000ms));
  EXPECT_FALSE(hover.hide_pending());
}

TEST_F(SupportHoverTest, LeavingArmsTheCheckAndEnteringTheCardCancelsIt) {
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  update();
  eval({"event", "generate", ".w.b", "<Leave>"});
  EXPECT_TRUE(hover.hide_pending());
  // Sent to the preview, a widget deep in the card, to show that entering a child counts as
  // entering the card.
  eval({"event", "generate", hover.preview(), "<Enter>"});
  EXPECT_FALSE(hover.hide_pending());
  eval({"event", "generate", hover.preview(), "<Leave>"});
  EXPECT_TRUE(hover.hide_pending());
}

TEST_F(SupportHoverTest, EscapeInTheCardAndTheButtonsEndCloseIt) {
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  // Tk delivers key events to the window with the focus, so Escape reaches the card only while the
  // focus is held inside it.
  update();
  // The focus inside the card, as in its chooser.
  ASSERT_TRUE(kestrune::testing::hold_focus(tk(), hover.preview()));
  eval({"event", "generate", hover.preview(), "<KeyPress-Escape>", "-when", "now"});
  update();
  EXPECT_TRUE(hover.popup().empty());

  hover.show();
  const std::string card = hover.popup();
  // The card is a toplevel of its own and would outlive the button unless it is closed along with
  // it.
  eval({"destroy", ".w.b"});
  update();
  EXPECT_TRUE(hover.popup().empty());
  EXPECT_EQ(eval({"winfo", "exists", card}), "0");
}

TEST_F(SupportHoverTest, AFailingLoaderOpensNothingAndIsReported) {
  loader_failure = "目录读取失败";
  SupportHover hover(tk(), ".w.b", sources());
  eval({"event", "generate", ".w.b", "<Enter>"});
  EXPECT_TRUE(hover.popup().empty());
  // An empty popup() alone would not reveal a toplevel that was created before the load failed and
  // then left behind.
  for (const auto& child : words({"winfo", "children", "."}))
    EXPECT_EQ(child.find("support_card"), std::string::npos) << child;
  // The loader threw inside an event binding, so there is no caller to catch it and the message
  // arrives as a reported background error.
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("目录读取失败"), std::string::npos);
  loader_failure.reset();
  eval({"event", "generate", ".w.b", "<Enter>"});
  EXPECT_FALSE(hover.popup().empty()) << "the next entry tries again";
}

TEST_F(SupportHoverTest, NearTheScreensEdgesTheCardMovesInside) {
  const int sw = std::stoi(eval({"winfo", "screenwidth", "."}));
  const int sh = std::stoi(eval({"winfo", "screenheight", "."}));
  eval({"toplevel", ".corner"});
  // Keeps a window manager from moving or decorating the window, so it stays in the bottom right
  // corner.
  eval({"wm", "overrideredirect", ".corner", 1});
  eval({"wm", "geometry", ".corner", "70x40+" + std::to_string(sw - 70) + "+" + std::to_string(sh - 40)});
  eval({"frame", ".corner.b", "-width", 64, "-height", 32});
  eval({"place", ".corner.b", "-x", 0, "-y", 0});
  update();
  SupportHover hover(tk(), ".corner.b", sources());
  // Placed below the button, the card would start at sh − 40 + 32 + 3 = sh − 5, and so run off the
  // screen.
  hover.show();
  update();
  const std::string card = hover.popup();
  const int width = std::stoi(eval({"winfo", "reqwidth", card}));
  const int height = std::stoi(eval({"winfo", "reqheight", card}));
  // The limit is the screen less the card's requested size and a margin of 8, in both directions.
  EXPECT_EQ(std::stoi(eval({"winfo", "rootx", card})), sw - width - 8);
  EXPECT_EQ(std::stoi(eval({"winfo", "rooty", card})), sh - height - 8) << "over the button if need be";
}

// The counterpart of Escape inside the card: the key is bound to the card and not to the whole
// application.
TEST_F(SupportHoverTest, EscapeWithTheFocusInTheMainWindowLeavesTheCardOpen) {
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  update();
  ASSERT_TRUE(kestrune::testing::hold_focus(tk(), ".w"));
  eval({"event", "generate", ".w", "<KeyPress-Escape>", "-when", "now"});
  update();
  EXPECT_FALSE(hover.popup().empty());
}

TEST_F(SupportHoverTest, TheOneNameFollowsAVariableAndEachOpeningReloads) {
  items = {ojson{{"name", "售后"}, {"image", "a.png"}}};
  SupportHover hover(tk(), ".w.b", sources());
  hover.show();
  const std::string label = hover.popup() + ".frame.name";
  const std::string variable = option(label, "-textvariable");
  ASSERT_FALSE(variable.empty());
  EXPECT_EQ(eval({"set", variable}), "售后");
  // The catalogue changes while the card is open: it keeps what it shows.
  items = {ojson{{"name", "售前"}, {"image", "a.png"}}, ojson{{"image", "b.png"}}};
  // Raises the open card without a load, so the label for one contact stays although there are two
  // by now.
  hover.show();
  EXPECT_EQ(eval({"winfo", "exists", label}), "1");
  EXPECT_TRUE(hover.chooser().empty());
  hover.close();
  hover.show();
  // One load for the first opening and one after close(); the show() in between added none.
  EXPECT_EQ(loads, 2);
  ASSERT_FALSE(hover.chooser().empty());
  EXPECT_EQ(words({hover.chooser(), "cget", "-values"}), (std::vector<std::string>{"1. 售前", "2. 联系客服"}));
}

TEST_F(SupportHoverPointerTest, TheGapIsCrossedAndAnOpenListKeepsTheCard) {
  items = {ojson{{"name", "售前"}, {"image", "a.png"}}, ojson{{"image", "b.png"}}};
  SupportHover hover(tk(), ".w.b", sources());
  pointer_at(110, 110);
  run_events_for(100ms);
  ASSERT_FALSE(hover.popup().empty()) << "entering the button opens the card";
  const std::string card = hover.popup();
  // Converted from screen coordinates to those of .w, which pointer_at() expects.
  const int card_x = std::stoi(eval({"winfo", "rootx", card})) - std::stoi(eval({"winfo", "rootx", ".w"}));
  const int card_y = std::stoi(eval({"winfo", "rooty", card})) - std::stoi(eval({"winfo", "rooty", ".w"}));
  // Through the 3-pixel gap into the card within the 350 ms.
  pointer_at(card_x + 20, card_y - 2);
  run_events_for(100ms);
  pointer_at(card_x + 20, card_y + 20);
  // Outlasts the 350 ms, so a check armed when the pointer left the button would have fired by now
  // if entering the card had not cancelled it.
  run_events_for(500ms);
  EXPECT_EQ(hover.popup(), card);

  // The chooser's list open with the pointer far away: the card stays.
  eval({"ttk::combobox::Post", hover.chooser()});
  pointer_at(790, 590);
  hover.schedule_hide();
  // Long enough for the check to come round twice, at 350 and 700 ms, with the pointer outside
  // both times.
  run_events_for(800ms);
  EXPECT_EQ(hover.popup(), card);
  EXPECT_TRUE(hover.hide_pending());
  eval({"ttk::combobox::Unpost", hover.chooser()});
  update();
  pointer_at(790, 590);
  // The check is armed again by hand, since generated motion need not produce a <Leave> on the
  // button or the card.
  hover.schedule_hide();
  EXPECT_TRUE(run_until([&] { return hover.popup().empty(); }, 2000ms));

  // Resting in the gap closes it.
  pointer_at(110, 110);
  run_events_for(100ms);
  // The button has not moved, so card_x and card_y still hold for this new card.
  ASSERT_FALSE(hover.popup().empty());
  pointer_at(card_x + 20, card_y - 2);
  // Two pixels above the card is neither button nor card. The gap is bridged by the delay alone
  // and does not count as inside.
  EXPECT_TRUE(run_until([&] { return hover.popup().empty(); }, 2000ms));
}

}  // namespace
}  // namespace kestrune::widgets
