// The editor page made at its first showing, in the whole window under Xvfb:
// after what a seller may do before opening it, it shows what a page made
// right after the window would show, and nothing is lost while it waits.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <list>
#include <map>
#include <set>

#include "core/settings_file.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
using testing::TempDir;

// Everything of the page a seller sees that settings, work mode, look and
// the log decide.
std::map<std::string, std::string> page_state(ProductImageApp& app) {
  // Asking for a widget of an unbuilt page builds it, so call this after the page has been opened;
  // otherwise the snapshot itself would cause the first showing's work.
  ui::Tk& tk = app.tk();
  std::map<std::string, std::string> out;
  auto w = [&](std::string_view name) { return app.widget(name).value_or("missing"); };
  auto option = [&](std::string_view name, const char* opt) {
    // A widget that is absent is recorded as "missing" instead of being passed to Tk as a path, so
    // its absence shows up as a difference between two snapshots.
    const std::string path = w(name);
    out[std::string(name) + " " + opt] = path == "missing" ? path : tk.eval({path, "cget", opt});
  };
  for (auto pane : {names::TEXT_PROMPT_TEXT, names::LOG_TEXT, names::VIDEO_LOG_TEXT})
    for (const char* opt : {"-background", "-foreground", "-insertbackground", "-state", "-font"}) option(pane, opt);
  option(names::MAIN_PREVIEW_CANVAS, "-background");
  option(names::PROMPT_EDITOR, "-background");
  option(names::IMAGE_SIZE_LEVEL_BOX, "-values");
  option(names::IMAGE_FORMAT_BOX, "-values");
  option(names::IMAGE_FORMAT_BOX, "-state");
  for (auto name : {names::INPUT_DIR_ENTRY, names::REFERENCE_DIR_ENTRY, names::REFERENCE_DIR_BTN,
                    names::MANUAL_PROMPT_BTN, names::MAX_REFS_SPIN, names::PROMPT_MODE_BOX, names::START_BTN,
                    names::BATCH_QUERY_BTN, names::VIDEO_DURATION_SPIN})
    option(name, "-state");
  // The geometry manager's name is empty for a widget that is not laid out, which tells shown
  // frames from hidden ones without depending on sizes.
  for (auto name : {names::VIDEO_PAGE, names::VIDEO_LEFT_FRAME, names::BUILTIN_FRAME, names::LOG_PANEL})
    out[std::string(name) + " manager"] = tk.eval({"winfo", "manager", w(name)});
  out["prompt text"] = tk.eval({w(names::TEXT_PROMPT_TEXT), "get", "1.0", "end-1c"});
  // The lines' times are those of each window's own run.
  std::string log = tk.eval({w(names::LOG_TEXT), "get", "1.0", "end-1c"});
  // Every digit becomes '#', not just those of the times, so 12:05 and 12:06 both read ##:## while
  // the length and the other text still have to match.
  for (char& ch : log)
    if (std::isdigit(static_cast<unsigned char>(ch))) ch = '#';
  out["log"] = log;
  const widgets::RoundedPanel* log_panel = app.pages().panel(WindowPages::Panel::log);
  const widgets::RoundedPanel* video_log_panel = app.pages().panel(WindowPages::Panel::video_log);
  out["log panel fill"] = log_panel ? log_panel->fill() : "none";
  out["video log panel border"] = video_log_panel ? video_log_panel->border() : "none";
  for (auto var : {names::FORMAT_VAR, names::IMAGE_SIZE_LEVEL_VAR, names::MAX_REFS_VAR, names::PROMPT_MODE_VAR,
                   names::MAIN_PROMPT_LABEL_VAR, names::PROMPT_SUMMARY_VAR, names::WORK_MODE_VAR,
                   names::INPUT_DIR_VAR, names::SIZE_VAR, names::GENERATION_MODE_VAR, names::REF_MODE_VAR})
    out[std::string(var)] = app.variables().get(var);
  return out;
}

class EditorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  // Each call gets a fresh runtime folder, so nothing one window saves can reach the next. Empty
  // settings write no file at all, which starts the window on its defaults.
  std::unique_ptr<ProductImageApp> make(const std::string& settings_json) {
    TempDir& dir = runtimes_.emplace_back();
    if (!settings_json.empty()) testing::write_file(dir / "settings.json", settings_json);
    ProductImageApp::Options options;
    options.runtime_dir = dir.path();
    options.dialogs = std::make_shared<ui::RecordingDialogs>();
    options.open_file = [](const fs::path&) {};
    return std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }
  // A list keeps its elements in place as it grows, so the reference taken in make stays valid.
  // The folders last as long as the fixture, longer than the windows the tests hold.
  std::list<TempDir> runtimes_;
};

// What the seller does before the editor first shows.
struct Before {
  const char* name;
  const char* settings;
  // Runs once the window exists but before open_editor, and on both windows of the comparison, so
  // it must do the same thing each time.
  std::function<void(ProductImageApp&)> act;
};

// The update handles the events waiting in Tk, so what is read afterwards is the page as shown.
void open_editor(ProductImageApp& app) {
  app.pages().workspace()->show_editor();
  app.tk().update();
}

class FirstShowing : public EditorPageTest, public ::testing::WithParamInterface<Before> {};

// Compares two windows given the same settings and steps. They differ in one thing: the first has
// its page before the steps run, the second gets it from open_editor. Whatever a step changes must
// therefore reach the late page through its build.
TEST_P(FirstShowing, ShowsWhatAPageMadeWithTheWindowShows) {
  const Before& c = GetParam();
  // The page made at once, then the same steps.
  auto early = make(c.settings);
  // Must come before the steps, so that they act on existing widgets and give the expected state
  // directly.
  early->ensure_editor_page();
  ASSERT_TRUE(early->editor_page_built());
  c.act(*early);
  early->queues().tick();
  open_editor(*early);
  const auto expected = page_state(*early);
  // The snapshot holds plain strings, so the first window can go before the second is made and the
  // two never run side by side.
  early.reset();

  auto late = make(c.settings);
  EXPECT_FALSE(late->editor_page_built()) << "the window's own layout leaves the page for its first showing";
  c.act(*late);
  late->queues().tick();
  // Neither the steps nor the tick may build the page. If one did, the comparison below would be
  // between two early pages and prove nothing about the late build.
  EXPECT_FALSE(late->editor_page_built()) << c.name;
  open_editor(*late);
  ASSERT_TRUE(late->editor_page_built());
  EXPECT_EQ(page_state(*late), expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    EditorPage, FirstShowing,
    ::testing::Values(
        Before{"nothing", "", [](ProductImageApp&) {}},
        Before{"saved light look", R"({"ui_theme": "light"})", [](ProductImageApp&) {}},
        Before{"look switched to light", "", [](ProductImageApp& a) { a.apply_color_theme("light", false); }},
        Before{"look switched back to dark", R"({"ui_theme": "light"})",
               [](ProductImageApp& a) { a.apply_color_theme("dark", false); }},
        Before{"look switched, then the work mode", "",
               [](ProductImageApp& a) {
                 a.apply_color_theme("light", false);
                 // Setting the variable alone is not the whole switch; apply then carries out the
                 // mode's rules. The look was changed first, so the late page has to take up both.
                 a.variables().set(names::WORK_MODE_VAR, "文生图");
                 a.work_modes().apply();
               }},
        Before{"saved prompt, folders and video settings",
               R"({"work_mode": "文生图", "mode_prompts": {"文生图": "第一段\n\n第二段"}, "input_dir": "/tmp/in"})",
               [](ProductImageApp&) {}},
        Before{"background made transparent", "",
               [](ProductImageApp& a) { a.variables().set(names::IMAGE_BACKGROUND_VAR, "透明"); }},
        Before{"midjourney family chosen", "",
               [](ProductImageApp& a) { a.variables().set(names::IMAGE_MODEL_FAMILY_VAR, "midjourney"); }},
        // A work mode pass would put it back to real time: the page's own passes must not.
        Before{"half-price mode chosen", "",
               [](ProductImageApp& a) {
                 a.variables().set(names::GENERATION_MODE_VAR, "半价省钱模式");
                 a.refresh_batch_query_button_state();
               }},
        // As the task page does: the variable, then the window's prompt source rules.
        Before{"reference mode changed on the task page", "",
               [](ProductImageApp& a) {
                 a.variables().set(names::REF_MODE_VAR, "多参考图");
                 a.update_prompt_source_ui();
               }},
        Before{"lines logged", "", [](ProductImageApp& a) {
                 // Logged while the late window has no log text widget yet, so both lines must be
                 // held and appear, in order, when the page is built.
                 a.log("第一行");
                 a.log_status("第二行");
               }}),
    [](const ::testing::TestParamInfo<Before>& info) {
      // Test names may hold only letters, digits and underscores, so "half-price mode chosen"
      // becomes half_price_mode_chosen. Two cases whose names become equal this way would clash,
      // so keep them distinct.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// With no prompt box to read, collect must still return the prompt loaded from the settings.
// Otherwise a save before the first showing would drop it.
TEST_F(EditorPageTest, SavingBeforeTheFirstShowingKeepsThePromptAndBuildsNothing) {
  auto app = make(R"({"work_mode": "文生图", "mode_prompts": {"文生图": "保存的提示词"}})");
  const ojson collected = app->window_settings().collect();
  EXPECT_FALSE(app->editor_page_built());
  ASSERT_TRUE(collected.contains("mode_prompts"));
  // The default "absent" makes a lost key readable in the failure message and distinct from an
  // emptied prompt.
  EXPECT_EQ(collected["mode_prompts"].value("文生图", std::string("absent")), "保存的提示词");
}

TEST_F(EditorPageTest, AskingForOneOfItsWidgetsBuildsThePageOthersDoNot) {
  auto app = make("");
  EXPECT_FALSE(app->widget(names::COLLECTOR_LOG_BOX).has_value());
  app->apply_color_theme("light", false);
  // Checked after both the lookup and the look change, so it shows that neither of them built the
  // page.
  EXPECT_FALSE(app->editor_page_built());
  EXPECT_TRUE(app->widget(names::START_BTN).has_value());
  EXPECT_TRUE(app->editor_page_built());
}

// Uses built_widget, which looks a name up without building. With widget, the first lookup would
// build the page and the rest of the first loop would fail.
TEST_F(EditorPageTest, ItsNameListIsWhatItsBuildRegisters) {
  auto app = make("");
  std::set<std::string> before;
  for (auto name : WindowPages::editor_page_widgets()) {
    EXPECT_FALSE(app->built_widget(name).has_value()) << name;
    before.emplace(name);
  }
  app->ensure_editor_page();
  for (auto name : WindowPages::editor_page_widgets())
    EXPECT_TRUE(app->built_widget(name).has_value()) << name;
  // The set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(before.size(), WindowPages::editor_page_widgets().size());
}

}  // namespace
}  // namespace kestrune
