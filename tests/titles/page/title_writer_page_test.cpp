#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_opener.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "titles/engine/title_tables.h"
#include "titles/page/title_writer_page.h"
#include "ui/dialogs.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* MODELS = R"({"version": 1, "models": [
  {"name": "OpenAI · GPT-5.6 Sol", "model": "gpt-5.6-sol", "provider": "openai"},
  {"name": "豆包视觉", "model": "doubao", "provider": "VolcEngine"},
  {"name": "火山二号", "model": "v2", "provider": "volcengine"}]})";

// The page built in a real Tk root, its title models in a program folder of
// the test's own.
class TitleWriterPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1400 x 900 page and the popup beside its panel need a screen wider
    // than some a test may be given: a display of its own, 1600 x 1000.
    KESTRUNE_NEED_DISPLAY(kestrune::testing::use_private_display(env_), "no Xvfb");
    env_.set("APPDATA", (home_ / "roaming").string());
    fs::create_directories(program_dir());
    write_models(MODELS);
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    ui::set_callback_error_handler([this](std::exception_ptr e) { reported_.push_back(failure_text(e)); });
    tk_->eval({"wm", "geometry", ".", "1400x900+0+0"});
    TitleWriterServices services;
    services.dialogs = &dialogs_;
    services.program_dir = program_dir();
    page_ = std::make_unique<TitleWriterPage>(*tk_, ".title", std::map<std::string, std::string>{{"openai", "k"}},
                                              services);
    tk_->eval({"grid", ".title", "-sticky", "nsew"});
    tk_->update();
  }
  void TearDown() override {
    if (tk_) {
      EXPECT_TRUE(reported_.empty()) << (reported_.empty() ? "" : reported_.front());
    }
    page_.reset();
    tk_.reset();
    ui::set_callback_error_handler({});
  }

  fs::path program_dir() const { return home_.path() / "program"; }
  void write_models(const std::string& text) { testing::write_file(program_dir() / "title_models.json", text); }

  std::string eval(const ui::Words& words) { return tk_->eval(words); }
  std::string cget(const std::string& widget, const std::string& option) { return eval({widget, "cget", option}); }
  std::string var(const std::string& name) { return page_->value(name); }
  const TitleWriterWidgets& w() { return page_->widgets(); }
  std::string prompt_text() { return eval({w().prompt, "get", "1.0", "end-1c"}); }
  double column_top() { return std::stod(widgets::split_words(eval({w().left_canvas, "yview"}))[0]); }
  // A window too short for the column, once the server has applied the size,
  // the column's canvas has taken it and the log's panel has laid out and
  // shown the log (a loaded display applies each late; until then the log is
  // one pixel high and reads as scrollable).
  void make_column_scroll() {
    eval({"wm", "geometry", ".", "1400x500+0+0"});
    ASSERT_TRUE(pump_until([&] {
      return eval({"winfo", "height", "."}) == "500" &&
             std::stod(widgets::split_words(eval({w().left_canvas, "yview"}))[1]) < 1.0 &&
             eval({"winfo", "viewable", w().log}) == "1";
    }));
  }
  // Runs the event loop until `done` holds (generous cap; never a fixed wait).
  template <class Condition>
  bool pump_until(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      tk_->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // A key released in `editor`, whatever the key. Tk hands key events only
  // to an application that holds the display's focus, which other tests'
  // windows can take: the binding runs as the release would run it.
  void release_key(const std::string& editor) {
    eval({"uplevel", "#0", eval({"bind", editor, "<KeyRelease>"})});
  }
  // Opens the pop-up from the instruction text and waits for it to be placed.
  std::string open_popup() {
    eval({"event", "generate", w().prompt, "<Enter>"});
    const std::string popup = page_->prompt_popup();
    if (!popup.empty()) pump_until([&] { return eval({"winfo", "ismapped", popup}) == "1"; });
    return popup;
  }

  void pick_source(const std::string& source) {
    eval({"set", page_->variables().system_prompt, source});
    page_->change_system_prompt();
  }

  // Every option of every widget of the page, and the combobox style: what
  // a look leaves behind.
  std::string snapshot() {
    std::string all;
    std::function<void(const std::string&)> walk = [&](const std::string& widget) {
      all += widget + " " + eval({widget, "configure"}) + "\n";
      for (const auto& child : widgets::split_words(eval({"winfo", "children", widget}))) walk(child);
    };
    walk(page_->path());
    all += eval({"ttk::style", "configure", "Title.Dark.TCombobox"});
    all += eval({"ttk::style", "map", "Title.Dark.TCombobox"});
    return all;
  }

  TempDir home_;
  testing::EnvGuard env_;
  ui::RecordingDialogs dialogs_;
  std::unique_ptr<ui::Tk> tk_;
  std::unique_ptr<TitleWriterPage> page_;
  std::vector<std::string> reported_;
};

TEST_F(TitleWriterPageTest, ANewPageShowsItsTextsAndDefaults) {
  const TitleWriterVariables& v = page_->variables();
  EXPECT_EQ(cget(w().header_title, "-text"), "全自动图片写标题");
  EXPECT_EQ(cget(w().header_subtitle, "-text"), "  图片分析 · Excel回填 · 批量重命名");
  EXPECT_EQ(cget(w().prompt_title, "-text"), "提示词与交互要求");
  EXPECT_EQ(cget(w().params_title, "-text"), "标题生成参数");
  EXPECT_EQ(cget(w().log_title, "-text"), "任务列表");
  for (const auto& [label, text] : std::vector<std::pair<std::string, std::string>>{
           {w().platform_label, "标题平台"}, {w().model_label, "标题模型"}, {w().prefix_label, "标题前缀"},
           {w().suffix_label, "标题后缀"}, {w().output_label, "结果输出"}}) {
    EXPECT_EQ(cget(label, "-text"), text);
  }
  EXPECT_EQ(eval({"grid", "info", w().output_label}).find("-row 4") != std::string::npos, true);
  EXPECT_EQ(var(v.input), "");
  EXPECT_EQ(var(v.output), "");
  EXPECT_EQ(var(v.platform), "TEMU");
  EXPECT_EQ(var(v.system_prompt), "无");
  EXPECT_EQ(var(v.prompt_language), "English");
  EXPECT_EQ(var(v.excel), "1");
  EXPECT_EQ(var(v.rename), "0");
  EXPECT_EQ(var(v.status), "请选择图片文件夹。");
  // The provider test ignores letter case: the second record wins.
  EXPECT_EQ(var(v.model), "豆包视觉");
  EXPECT_EQ(widgets::split_words(cget(w().model_box, "-values")).size(), 3u);
  EXPECT_EQ(prompt_text(), DEFAULT_INSTRUCTION);
  EXPECT_EQ(cget(w().prompt, "-state"), "normal");
  EXPECT_EQ(cget(w().log, "-state"), "disabled");
  EXPECT_EQ(cget(w().prompt, "-bg"), "#232323");
  EXPECT_EQ(cget(w().header_title, "-bg"), "#1b1b1b");
  EXPECT_EQ(cget(w().platform_box, "-style"), "Title.Dark.TCombobox");
  // The two folder cards share their width.
  EXPECT_EQ(widgets::winfo_int(*tk_, "width", widgets::split_words(eval({"winfo", "children", w().folders}))[0]),
            widgets::winfo_int(*tk_, "width", widgets::split_words(eval({"winfo", "children", w().folders}))[1]));
}

TEST_F(TitleWriterPageTest, LooksRecolourThePageAndRepeatCleanly) {
  page_->apply_theme(false);
  const std::string dark = snapshot();
  page_->apply_theme(true);
  EXPECT_EQ(cget(w().header_title, "-bg"), "#ececec");
  EXPECT_EQ(cget(w().prompt, "-bg"), "#ffffff");
  EXPECT_EQ(cget(w().settings_host + ".label10", "-bg"), "#f7f7f7");
  EXPECT_EQ(eval({"ttk::style", "lookup", "Title.Dark.TCombobox", "-fieldbackground"}), "#ffffff");
  page_->apply_theme(false);
  EXPECT_EQ(snapshot(), dark);
  page_->apply_theme(false);
  EXPECT_EQ(snapshot(), dark);
}

TEST_F(TitleWriterPageTest, TheInstructionSourceKeepsTheTypedText) {
  const TitleWriterVariables& v = page_->variables();
  widgets::replace_text(*tk_, w().prompt, "我的要求");
  pick_source("无");  // picked again: what was typed stays
  EXPECT_EQ(prompt_text(), "我的要求");
  pick_source("亚马逊");
  EXPECT_EQ(prompt_text(), "");
  EXPECT_EQ(cget(w().prompt, "-state"), "disabled");
  EXPECT_EQ(cget(w().prompt, "-bg"), "#3a3a3a");
  EXPECT_EQ(cget(w().platform_box, "-state"), "disabled");
  EXPECT_EQ(page_->custom_prompt_buffer(), "我的要求");
  pick_source("TEMU");
  EXPECT_EQ(var(v.platform), "TEMU");
  pick_source("无");
  EXPECT_EQ(prompt_text(), "我的要求");
  EXPECT_EQ(cget(w().prompt, "-state"), "normal");
  EXPECT_EQ(cget(w().platform_box, "-state"), "readonly");

  page_->apply_theme(true);
  pick_source("TEMU");
  EXPECT_EQ(cget(w().prompt, "-bg"), "#e3e5e8");
  EXPECT_EQ(cget(w().prompt, "-fg"), "#767d85");
}

TEST_F(TitleWriterPageTest, ThePopupEditsTheInstructionAndClosesOnAClickElsewhere) {
  widgets::replace_text(*tk_, w().prompt, "原来的要求");
  const std::string popup = open_popup();
  ASSERT_FALSE(popup.empty());
  ASSERT_EQ(eval({"winfo", "ismapped", popup}), "1");
  const std::string editor = page_->prompt_popup_editor();
  EXPECT_EQ(eval({editor, "get", "1.0", "end-1c"}), "原来的要求");
  EXPECT_EQ(eval({"wm", "overrideredirect", popup}), "1");
  EXPECT_EQ(cget(popup, "-bg"), "#1473e6");
  EXPECT_EQ(cget(editor, "-bg"), "#232323");
  EXPECT_EQ(widgets::winfo_int(*tk_, "width", popup), 500);
  EXPECT_EQ(widgets::winfo_int(*tk_, "height", popup), 166);
  // Right of the instruction panel, its top level with the panel's.
  EXPECT_EQ(widgets::winfo_int(*tk_, "rootx", popup),
            widgets::winfo_int(*tk_, "rootx", w().prompt_panel) + widgets::winfo_int(*tk_, "width", w().prompt_panel) +
                12);
  EXPECT_EQ(eval({"focus", "-lastfor", popup}), editor);
  // Entering or clicking again opens no second one.
  eval({"event", "generate", w().prompt, "<Enter>"});
  eval({"event", "generate", w().prompt, "<Button-1>"});
  EXPECT_EQ(page_->prompt_popup(), popup);

  // A change without a key release reaches the page with the next release.
  eval({editor, "insert", "end", "，加一句"});
  EXPECT_EQ(prompt_text(), "原来的要求");
  release_key(editor);
  EXPECT_EQ(prompt_text(), "原来的要求，加一句");

  // Clicks on the pop-up and on the instruction keep it; a click on the
  // panel around the instruction closes it and copies nothing more.
  eval({"event", "generate", popup + ".surface.heading", "<Button-1>"});
  eval({"event", "generate", w().prompt, "<Button-1>"});
  EXPECT_EQ(page_->prompt_popup(), popup);
  eval({editor, "insert", "end", "（未松键）"});
  eval({"event", "generate", w().prompt_wrap, "<Button-1>"});
  EXPECT_EQ(page_->prompt_popup(), "");
  EXPECT_EQ(eval({"winfo", "exists", popup}), "0");
  EXPECT_EQ(prompt_text(), "原来的要求，加一句");

  // A click on the instruction with none open opens one, and keeps it open.
  eval({"event", "generate", w().prompt, "<Button-1>"});
  EXPECT_FALSE(page_->prompt_popup().empty());
  // Every change of the source closes it, "无" again included.
  pick_source("无");
  EXPECT_EQ(page_->prompt_popup(), "");
}

TEST_F(TitleWriterPageTest, ThePopupFollowsTheSourceAndTheLookAtItsOpening) {
  // Typed in the pop-up, then a built-in instruction: the typed text is kept.
  std::string popup = open_popup();
  ASSERT_FALSE(popup.empty());
  widgets::replace_text(*tk_, page_->prompt_popup_editor(), "弹窗里写的");
  release_key(page_->prompt_popup_editor());
  pick_source("亚马逊");
  EXPECT_EQ(page_->prompt_popup(), "");
  EXPECT_EQ(page_->custom_prompt_buffer(), "弹窗里写的");
  // A locked instruction opens nothing.
  eval({"event", "generate", w().prompt, "<Enter>"});
  eval({"event", "generate", w().prompt, "<Button-1>"});
  EXPECT_EQ(page_->prompt_popup(), "");
  pick_source("无");
  EXPECT_EQ(prompt_text(), "弹窗里写的");

  // The look in force at the opening; a later switch leaves an open one be.
  page_->apply_theme(true);
  popup = open_popup();
  const std::string editor = page_->prompt_popup_editor();
  EXPECT_EQ(cget(editor, "-bg"), "#ffffff");
  EXPECT_EQ(cget(editor, "-fg"), "#20252b");
  EXPECT_EQ(cget(popup + ".surface", "-bg"), "#f7f7f7");
  page_->apply_theme(false);
  EXPECT_EQ(cget(editor, "-bg"), "#ffffff");
  // Closed and opened again at once: the earlier opening's late placement
  // finds its own window gone and leaves the new one alone.
  eval({"event", "generate", w().log, "<Button-1>"});
  const std::string again = open_popup();
  ASSERT_NE(again, popup);
  EXPECT_EQ(cget(page_->prompt_popup_editor(), "-bg"), "#232323");
  bool late_runs_done = false;
  tk_->after(std::chrono::milliseconds(200), [&late_runs_done] { late_runs_done = true; });
  ASSERT_TRUE(pump_until([&] { return late_runs_done; }));
  EXPECT_EQ(page_->prompt_popup(), again);
  EXPECT_EQ(eval({"winfo", "ismapped", again}), "1");
  // The page goes, and its pop-up with it.
  eval({"destroy", page_->path()});
  EXPECT_EQ(eval({"winfo", "exists", again}), "0");
  EXPECT_EQ(page_->prompt_popup(), "");
  page_.reset();
}

TEST_F(TitleWriterPageTest, ReloadKeepsAListedModelAndFallsBackOtherwise) {
  const TitleWriterVariables& v = page_->variables();
  eval({"set", v.model, "火山二号"});
  page_->reload_models();
  EXPECT_EQ(var(v.model), "火山二号");
  write_models(R"({"version": 2, "models": [{"name": "甲", "model": "a"}]})");
  page_->reload_models();
  EXPECT_EQ(var(v.model), "甲");
  EXPECT_EQ(cget(w().model_box, "-values"), "甲");
}

TEST_F(TitleWriterPageTest, ChosenInputFillsAnEmptyOutput) {
  const TitleWriterVariables& v = page_->variables();
  dialogs_.folder_answers = {std::nullopt, fs::path("/photos/a"), fs::path("/photos/b"), fs::path("/out")};
  page_->choose_input();  // cancelled
  EXPECT_EQ(var(v.input), "");
  page_->choose_input();
  EXPECT_EQ(var(v.input), "/photos/a");
  EXPECT_EQ(var(v.output), "/photos/a");
  page_->choose_input();
  EXPECT_EQ(var(v.output), "/photos/a");
  page_->choose_output();
  EXPECT_EQ(var(v.input), "/photos/b");
  EXPECT_EQ(var(v.output), "/out");
  ASSERT_EQ(dialogs_.calls.size(), 4u);
  EXPECT_EQ(dialogs_.calls[0].title, "选择待写标题的图片文件夹");
  EXPECT_EQ(dialogs_.calls[3].title, "选择标题结果保存文件夹");
}

TEST_F(TitleWriterPageTest, WheelTurnsAnywhereOnThePageScrollTheColumn) {
  make_column_scroll();
  eval({"label", ".outside", "-text", "x"});
  eval({"grid", ".outside"});
  tk_->update();
  auto top = [&] { return std::stod(widgets::split_words(eval({w().left_canvas, "yview"}))[0]); };
  ASSERT_EQ(top(), 0.0);
  eval({"event", "generate", w().params_title, "<Button-5>"});
  const double after_down = top();
  EXPECT_GT(after_down, 0.0);
  // The instruction text has nowhere to move: the column scrolls instead.
  eval({"event", "generate", w().prompt, "<Button-4>"});
  const double after_up = top();
  EXPECT_LT(after_up, after_down);
  eval({"event", "generate", ".outside", "<Button-5>"});  // not on the page
  EXPECT_EQ(top(), after_up);
  // A long instruction scrolls itself first.
  widgets::replace_text(*tk_, w().prompt, std::string(200, 'x') + std::string(60, '\n') + "end");
  tk_->update();
  const double before = top();
  eval({"event", "generate", w().prompt, "<Button-5>"});
  EXPECT_EQ(top(), before);
  EXPECT_GT(std::stod(widgets::split_words(eval({w().prompt, "yview"}))[0]), 0.0);
}

TEST_F(TitleWriterPageTest, TheLogAndTheWheelsOtherEventFormFollowTheSameRoute) {
  make_column_scroll();
  struct Turn {
    const char* event;
    int delta;
  };
  const Turn down_turns[] = {{"<Button-5>", 0}, {"<MouseWheel>", -120}};
  const Turn up_turns[] = {{"<Button-4>", 0}, {"<MouseWheel>", 120}};
  auto turn = [&](const std::string& widget, const Turn& t) {
    if (t.delta) eval({"event", "generate", widget, t.event, "-delta", t.delta});
    else eval({"event", "generate", widget, t.event});
  };
  auto log_top = [&] { return std::stod(widgets::split_words(eval({w().log, "yview"}))[0]); };
  for (const Turn& t : down_turns) {
    // An empty log has nowhere to move: the column scrolls.
    eval({w().left_canvas, "yview", "moveto", 0});
    turn(w().log, t);
    EXPECT_GT(column_top(), 0.0) << t.event;
    // So does a label, and a <MouseWheel> over the column itself.
    const double before = column_top();
    turn(w().params_title, up_turns[&t - down_turns]);
    EXPECT_LT(column_top(), before) << t.event;
  }
  // A long log scrolls itself first, the column stays.
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "第" + std::to_string(i) + "行\n";
  widgets::replace_text(*tk_, w().log, lines);
  eval({w().log, "configure", "-state", "disabled"});
  tk_->update();
  for (const Turn& t : down_turns) {
    eval({w().left_canvas, "yview", "moveto", 0});
    const double log_before = log_top();
    turn(w().log, t);
    EXPECT_EQ(column_top(), 0.0) << t.event;
    EXPECT_GT(log_top(), log_before) << t.event;
  }
  // A turn over the page while another page is shown in its place does nothing.
  eval({"grid", "remove", page_->path()});
  tk_->update();
  eval({w().left_canvas, "yview", "moveto", 0});
  turn(w().params_title, down_turns[1]);
  EXPECT_EQ(column_top(), 0.0);
}

TEST_F(TitleWriterPageTest, ApplicationHooksJoinTheOthersAndLeaveWithThePage) {
  eval({"destroy", page_->path()});
  page_.reset();
  eval({"bind", "all", "<Button-4>", "set ::other 1"});
  TitleWriterServices services;
  services.program_dir = program_dir();
  page_ = std::make_unique<TitleWriterPage>(*tk_, ".again", std::map<std::string, std::string>{}, services);
  EXPECT_EQ(widgets::split_words(eval({"bind", "all", "<Button-4>"})).size() > 1, true);
  EXPECT_NE(eval({"bind", "all", "<Button-4>"}).find("set ::other 1"), std::string::npos);
  eval({"destroy", ".again"});
  EXPECT_EQ(eval({"bind", "all", "<Button-4>"}), "set ::other 1");
  EXPECT_EQ(eval({"bind", "all", "<MouseWheel>"}), "");
  EXPECT_EQ(eval({"bind", "all", "<Button-1>"}), "");
}

TEST_F(TitleWriterPageTest, OpenFolderPassesTheCardsTextAtTheClick) {
  page_.reset();
  eval({"destroy", ".title"});
  std::vector<fs::path> opened;
  TitleWriterServices services;
  services.program_dir = program_dir();
  services.open_folder = [&opened](const fs::path& folder, std::function<void(int)>) {
    opened.push_back(folder);
    return true;
  };
  page_ = std::make_unique<TitleWriterPage>(*tk_, ".title", std::map<std::string, std::string>{}, services);
  const std::string output_open = widgets::split_words(eval({"winfo", "children", w().folders}))[1];
  const std::string button = eval({"winfo", "children", output_open}) + ".buttons.open";
  eval({"set", page_->variables().output, "  " + program_dir().string() + " "});
  eval({button, "invoke"});
  eval({"set", page_->variables().output, (program_dir() / "missing").string()});
  eval({button, "invoke"});
  page_->open_folder("");
  EXPECT_EQ(opened, std::vector<fs::path>{program_dir()});
}

// With the desktop's own opener on a desktop that has no program for a
// folder, the card's "打开文件夹" says so in a box, as every folder button does.
TEST_F(TitleWriterPageTest, OpenFolderSaysWhenNoProgramOpensTheFolder) {
  page_.reset();
  eval({"destroy", ".title"});
  testing::FakeOpener opener(home_.path() / "opener");
  opener.fail_with(4);
  TitleWriterServices services;
  services.dialogs = &dialogs_;
  services.program_dir = program_dir();
  ui::UiQueue queue;
  services.post = [&queue](std::function<void()> fn) { queue.post(std::move(fn)); };
  page_ = std::make_unique<TitleWriterPage>(*tk_, ".title", std::map<std::string, std::string>{}, services);
  const std::string output_open = widgets::split_words(eval({"winfo", "children", w().folders}))[1];
  eval({"set", page_->variables().output, program_dir().string()});
  eval({eval({"winfo", "children", output_open}) + ".buttons.open", "invoke"});
  ASSERT_TRUE(pump_until([&] {
    queue.drain(100, std::chrono::steady_clock::now() + std::chrono::seconds(1), [](std::exception_ptr) {});
    return !dialogs_.calls.empty();
  }));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"1|" + program_dir().string()});
  EXPECT_EQ(dialogs_.calls[0].kind, "error");
  EXPECT_EQ(dialogs_.calls[0].title, "打开失败");
  EXPECT_EQ(dialogs_.calls[0].message, "无法打开文件夹：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）");
}

TEST_F(TitleWriterPageTest, StartShowsTheRefusalAndStopShowsTheStoppingText) {
  page_.reset();
  eval({"destroy", ".title"});
  TitleWriterServices services;
  services.dialogs = &dialogs_;
  services.program_dir = program_dir();
  ui::UiQueue queue;
  services.post = [&queue](std::function<void()> fn) { queue.post(std::move(fn)); };
  int key_reads = 0;
  services.current_keys = [&key_reads] {
    ++key_reads;
    return std::map<std::string, std::string>{};
  };
  page_ = std::make_unique<TitleWriterPage>(*tk_, ".title", std::map<std::string, std::string>{}, services);
  page_->start();  // no folder chosen
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].kind, "warning");
  EXPECT_EQ(key_reads, 1);
  EXPECT_EQ(var(page_->variables().status), "请选择图片文件夹。");
  page_->stop();
  EXPECT_EQ(var(page_->variables().status), TITLE_STOPPING_TEXT);
}

}  // namespace
}  // namespace kestrune::titles
