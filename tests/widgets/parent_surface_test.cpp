// The colour behind a widget, over a scripted widget tree and over real Tk
// widgets.
#include "widgets/parent_surface.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/skips.h"
#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune::widgets {
namespace {

// Answers of a widget tree, by command text; an absent answer or nullopt is
// a Tk error, as for an option a widget does not have.
using Answers = std::map<std::string, std::optional<std::string>>;

// Stands in for a Tk interpreter: it answers from the table and keeps every question in the order
// asked, so a test can check the path of the search as well as its result.
struct ScriptedTree {
  Answers answers;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the tree must outlive it and must not
  // be moved while the function is in use.
  TkQuery query() {
    return [this](const std::vector<std::string>& words) {
      std::string key;
      for (const auto& w : words) key += (key.empty() ? "" : " ") + w;
      // Recorded before the lookup, so questions that end in an error are kept too.
      asked.push_back(key);
      auto it = answers.find(key);
      if (it == answers.end() || !it->second) throw ui::TclError("unknown option \"-background\"");
      return *it->second;
    };
  }
};

// The search starts at the parent and goes up to the root. At each ancestor a classic -background
// is tried first; if that option is an error, the widget's -style is read, or its class when the
// style is empty, and the colour is looked up for that name. An error or an empty colour on the
// way sends the search to the next ancestor, and the fallback is returned once the root has given
// nothing.
TEST(ParentSurface, WalksUpTheScriptedTree) {
  struct Case {
    const char* name;
    std::string widget;
    Answers answers;
    std::string fallback;
    std::string expected;
  };
  // A named nullopt, so that a case can script an error at one exact question and not merely leave
  // it unanswered.
  const std::optional<std::string> error;
  const Case cases[] = {
      {"classic colour of the parent", ".a.b.c",
       {{".a.b cget -background", "#2b2b2b"}, {".a cget -background", "#ffffff"}}, "#1b1b1b", "#2b2b2b"},
      {"themed parent with a style of its own", ".a.b.c",
       {{".a.b cget -style", "Card.TFrame"}, {"ttk::style lookup Card.TFrame -background", "#333333"}}, "#1b1b1b",
       "#333333"},
      {"themed parent without a style: its class", ".a.b.c",
       {{".a.b cget -style", ""}, {"winfo class .a.b", "TFrame"}, {"ttk::style lookup TFrame -background", "#d9d9d9"}},
       "#1b1b1b", "#d9d9d9"},
      {"empty classic colour moves on", ".a.b.c",
       {{".a.b cget -background", ""}, {".a cget -background", "#101010"}}, "#1b1b1b", "#101010"},
      {"empty style colour moves on", ".a.b.c",
       {{".a.b cget -style", "X.TFrame"},
        {"ttk::style lookup X.TFrame -background", ""},
        {".a cget -background", "#202020"}},
       "#1b1b1b", "#202020"},
      {"error reading the style moves on", ".a.b.c",
       {{".a.b cget -style", error}, {".a cget -background", "#303030"}}, "#1b1b1b", "#303030"},
      {"error in the style lookup moves on", ".a.b.c",
       {{".a.b cget -style", "Bad.TFrame"},
        {"ttk::style lookup Bad.TFrame -background", error},
        {". cget -background", "#404040"}},
       "#1b1b1b", "#404040"},
      {"no colour at all: the default", ".a.b.c", {{".a.b cget -background", ""}}, "#1b1b1b", "#1b1b1b"},
      {"no colour at all: the given default", ".a.b", {}, "#ffffff", "#ffffff"},
      {"the root has no parent", ".", {{". cget -background", "#d9d9d9"}}, "#1b1b1b", "#1b1b1b"},
      {"a top-level child of the root", ".top", {{". cget -background", "#d9d9d9"}}, "#1b1b1b", "#d9d9d9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTree tree{c.answers, {}};
    EXPECT_EQ(parent_surface(tree.query(), c.widget, c.fallback), c.expected);
    // The widget's own background must not decide the result, since it is the one about to be
    // chosen. The added space makes the path match as a whole word, so questions to its ancestors
    // do not count.
    for (const auto& q : tree.asked) {
      EXPECT_EQ(q.find(c.widget + " "), std::string::npos) << "asked the widget itself: " << q;
    }
  }
}

TEST(ParentSurface, StopsAtTheFirstColour) {
  ScriptedTree tree{{{".a.b cget -background", "#2b2b2b"}}, {}};
  EXPECT_EQ(parent_surface(tree.query(), ".a.b.c"), "#2b2b2b");
  // One question in total: once the parent has a colour, neither its style nor a higher ancestor
  // is consulted.
  EXPECT_EQ(tree.asked, (std::vector<std::string>{".a.b cget -background"}));
}

TEST(ParentSurface, RealClassicAndThemedParents) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  ui::Tk::Options o;
  o.withdraw = true;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"frame", ".f", "-background", "#2b2b2b"});
  // An empty background is legal for a Tk frame, so the label inside it has to get its colour from
  // .f, one level further up.
  tk->eval({"frame", ".f.g", "-background", ""});
  tk->eval({"label", ".f.g.l"});
  tk->eval({"ttk::frame", ".t"});
  tk->eval({"label", ".t.l"});
  tk->eval({"ttk::style", "configure", "Card.TFrame", "-background", "#3c3c3c"});
  tk->eval({"ttk::frame", ".t2", "-style", "Card.TFrame"});
  tk->eval({"label", ".t2.l"});
  EXPECT_EQ(parent_surface(*tk, ".f.g.l"), "#2b2b2b");
  // The plain themed frame takes its colour from the current theme, so the expected value is read
  // from Tk instead of being written down.
  EXPECT_EQ(parent_surface(*tk, ".t.l"), tk->eval({"ttk::style", "lookup", "TFrame", "-background"}));
  EXPECT_EQ(parent_surface(*tk, ".t2.l"), "#3c3c3c");
  // The root has no parent to ask, so this is the fallback used when the caller passes none.
  EXPECT_EQ(parent_surface(*tk, "."), "#1b1b1b");
  // An ancestor that no longer exists only moves the search on.
  EXPECT_EQ(parent_surface(*tk, ".gone.x", "#000001"), tk->eval({".", "cget", "-background"}));
}

}  // namespace
}  // namespace kestrune::widgets
