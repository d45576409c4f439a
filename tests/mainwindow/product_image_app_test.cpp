// The main window under Xvfb, in a temporary runtime folder: the order in
// which it comes into being, callback failures, the update bar, the look and
// the road from worker threads to the Tk thread.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_identity.h"
#include "core/text.h"
#include "generation/prompts/builtin_prompts.h"
#include "generation/prompts/product_dimensions.h"
#include "generation/prompts/prompt_assembly.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_pump.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"
#include "support/fake_opener.h"
#include "support/test_support.h"
#include "support/x11_windows.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
using testing::TempDir;

// Per-user folders of the whole program point into a folder of its own
// before any window (or thread) exists.
class PerUserFolders : public ::testing::Environment {
 public:
  // The five variables are set before the first test runs. Four point below one temporary folder,
  // so a settings or data lookup through them cannot land in the real home folder of whoever runs
  // the tests.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    env_.set("APPDATA", (dir_->path() / "roaming").string())
        .set("LOCALAPPDATA", (dir_->path() / "local").string())
        .set("XDG_CONFIG_HOME", (dir_->path() / "config").string())
        .set("XDG_DATA_HOME", (dir_->path() / "data").string())
        .set("KESTRUNE_DIALOG_SINK", std::nullopt);
  }
  void TearDown() override { dir_.reset(); }

 private:
  // Held by pointer because the folder is made in SetUp and given up in TearDown, while this
  // object itself is built during static initialisation, before main runs.
  std::unique_ptr<TempDir> dir_;
  testing::EnvGuard env_;
};
// The constant exists only so that the registration call runs at namespace scope, before the test
// run begins. GoogleTest owns the environment from then on and deletes it, so nothing here may.
const auto* const kPerUserFolders = ::testing::AddGlobalTestEnvironment(new PerUserFolders);

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  // Builds the window with a small layout in place of its own: a log pane
  // and the update bar.
  void make(ProductImageApp::Hooks hooks = {}, std::shared_ptr<ui::Dialogs> dialogs = nullptr) {
    if (!hooks.build_ui) {
      hooks.build_ui = [](ProductImageApp& app) { small_layout(app); };
      // The settings reach controls the small layout does not have.
      if (!hooks.load_settings_to_ui) hooks.load_settings_to_ui = [](ProductImageApp&) {};
    }
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs;
    // desktop_opener_ is read once, here, so a test must set it before calling make().
    // open_failure_ is read at each opening and may be set or changed later. The path is noted
    // before the throw, so a failed opening still shows up in opened_.
    if (!desktop_opener_)
      options.open_file = [this](const fs::path& p) {
        opened_.push_back(p);
        if (open_failure_) throw Error(*open_failure_);
      };
    // If the constructor throws, the assignment never happens and app_ stays null, so a test of a
    // failing build must not touch the window through it.
    app_ = std::make_unique<ProductImageApp>(std::move(hooks), options);
  }
  // Builds the few widgets the tests look at and registers them under the names the window looks
  // them up by. The bar itself is given no geometry manager here: placing it is left to the
  // window, which is what the update bar test checks.
  static void small_layout(ProductImageApp& app) {
    auto& tk = app.tk();
    tk.eval({"text", ".log"});
    app.set_widget(names::LOG_TEXT, ".log");
    tk.eval({"frame", ".bar"});
    tk.eval({"label", ".bar.status", "-textvariable", app.variables().tcl_name(names::UPDATE_STATUS_VAR)});
    tk.eval({"ttk::progressbar", ".bar.progress", "-mode", "determinate", "-maximum", 100});
    tk.eval({"grid", ".bar.status", ".bar.progress"});
    // Made after .bar and therefore above it in Tk's stacking order. Without it the bar would be
    // on top from the start, and the check that showing raises it would prove nothing.
    tk.eval({"ttk::frame", ".sibling"});
    app.set_widget(names::UPDATE_STATUS_FRAME, ".bar");
    app.set_widget(names::UPDATE_PROGRESS, ".bar.progress");
  }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 10s) {
    return testing::pump_until(app_->tk(), done, limit);
  }
  // The pane's lines without their "[HH:MM:SS] " stamps.
  std::vector<std::string> pane_lines() {
    // The stamp is 11 characters long with its closing space, so "[14:15:02] abc" gives "abc". A
    // non-empty line shorter than that would make substr throw std::out_of_range. The index
    // "end-1c" leaves out the newline Tk keeps at the end of a text widget.
    std::vector<std::string> out;
    for (auto& l : text::split(app_->tk().eval({".log", "get", "1.0", "end-1c"}), "\n"))
      if (!l.empty()) out.push_back(l.substr(11));
    return out;
  }
  std::vector<fs::path> run_logs() {
    std::vector<fs::path> out;
    // With the error code the iterator does not throw when the folder is missing or is a plain
    // file; it equals the end iterator and the list comes back empty. Tests rely on that to mean
    // "nothing was logged".
    std::error_code ec;
    for (auto& e : fs::directory_iterator(runtime_ / "日志", ec))
      if (is_run_log_file_name(e.path().filename().string())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before app_, so it is destroyed after it: the window goes first, while its runtime
  // folder and the members its opener lambda reaches through this still exist.
  TempDir runtime_;
  std::vector<fs::path> opened_;
  std::optional<std::string> open_failure_;
  bool desktop_opener_ = false;  // the window keeps the desktop's own opener
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(AppTest, ConstructionOrderSeenFromOutside) {
  // The values are deliberately untidy: a capitalised look, a key with blanks around it, one
  // base_url for no named provider. The layout hook below expects them already tidied, as "light",
  // "k" and an address filed under Gemini.
  const std::string settings_text =
      R"({"ui_theme": "Light", "work_mode": "文生图", "main_text_prompts": "旧提示词", "user_prompts": [" 一 "],)"
      R"( "provider": "Gemini", "api_keys_by_provider": {"Gemini": " k "}, "base_url": "https://legacy.example"})";
  testing::write_file(runtime_ / "settings.json", settings_text);
  std::vector<std::string> events;
  ProductImageApp::Hooks hooks;
  hooks.window_created = [&](ui::Tk& tk) {
    events.push_back("window");
    EXPECT_TRUE(tk.root_exists());
  };
  // The expectations inside this hook pin what must be ready before the first control is built:
  // look, keys, prompts, title and ttk theme. The file holds a single user prompt, yet ten prompt
  // values are expected.
  hooks.build_ui = [&](ProductImageApp& app) {
    events.push_back("layout");
    EXPECT_EQ(app.chrome().ui_theme(), "light");
    EXPECT_EQ(app.window_settings().provider_key("Gemini"), "k");
    EXPECT_EQ(app.window_settings().provider_base_url("Gemini"), "https://legacy.example");
    EXPECT_EQ(app.window_settings().key_provider(), "Gemini");
    EXPECT_EQ(app.window_settings().prompt_values().size(), 10u);
    EXPECT_EQ(app.window_settings().mode_prompt("文生图"), "旧提示词");
    EXPECT_EQ(app.tk().eval({"wm", "title", "."}), APP_TITLE);
    EXPECT_EQ(app.tk().eval({"ttk::style", "theme", "use"}), "clam");
    small_layout(app);
    app.pages().make_workspace(0);
    // The trace is set during layout but fires only when the settings hook writes the variable.
    // What it finds bound to TCombobox at that moment shows whether the wheel handling was
    // installed before settings reach the controls.
    app.variables().trace(names::BUILTIN_STYLE_VAR, [&events, &app](const std::string& name) {
      bool wheel = !app.tk().eval({"bind", "TCombobox", "<Button-5>"}).empty();
      events.push_back("trace " + app.variables().get(name) + (wheel ? " with wheel" : ""));
    });
  };
  hooks.load_settings_to_ui = [&](ProductImageApp& app) {
    // The workspace has followed the look by now: its update bar is light.
    events.push_back("settings to controls, update bar " + app.tk().eval({".bar", "cget", "-background"}));
    app.variables().set(names::BUILTIN_STYLE_VAR, "极简");
  };
  make(hooks);
  // No event loop has run yet, so all four events happened inside the constructor. The trace comes
  // last because it fires within the write made by the settings hook.
  EXPECT_EQ(events, (std::vector<std::string>{"window", "layout", "settings to controls, update bar #f7f7f7",
                                              "trace 极简 with wheel"}));
  EXPECT_EQ(app_->tk().eval({"wm", "minsize", "."}), "1100 700");
  EXPECT_EQ(app_->tk().eval({".log", "cget", "-background"}), "#ffffff") << "painted in the light look";
  // The window works with "light" while the file still says "Light", so the capital letter proves
  // that construction did not write the look back.
  EXPECT_EQ(ojson::parse(testing::read_file(runtime_ / "settings.json"))["ui_theme"], "Light")
      << "the look is not saved";
  EXPECT_FALSE(fs::exists(runtime_ / "日志")) << "nothing written beside the settings";

  // No timer fires before the loop runs; then maximise (120 ms) comes before
  // the first drain (150 ms).
  bool maximized_at_first_drain = false;
  bool drained = false;
  // Queued before the loop runs, so it goes out with the first drain and records whether the
  // window was maximised by then.
  app_->queue_ui([&] {
    drained = true;
    maximized_at_first_drain = app_->chrome().window_maximized();
  });
  EXPECT_FALSE(app_->chrome().window_maximized());
  EXPECT_TRUE(pump_until([&] { return drained; }));
  EXPECT_TRUE(maximized_at_first_drain);
  // Maximising must have remembered the earlier geometry, as the toggle that follows needs
  // something to go back to.
  EXPECT_TRUE(app_->chrome().restore_geometry().has_value());
  app_->chrome().toggle_window_maximize();
  EXPECT_FALSE(app_->chrome().window_maximized());
}

TEST_F(AppTest, AWindowThatFailsToBuildIsNeverHandedFailures) {
  ProductImageApp::Hooks hooks;
  hooks.build_ui = [](ProductImageApp&) { throw Error("布局失败"); };
  EXPECT_THROW(make(hooks), Error);
  // A callback failing afterwards goes to the default report, not into the
  // window that was never made.
  ui::Tk::Options o;
  o.withdraw = true;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->create_command("::t::fails", [](const std::vector<std::string>&) -> std::string { throw Error("之后失败"); });
  // The empty result shows that the exception was caught and reported rather than passed on to the
  // caller of eval. Had the report gone to the unfinished window, a run log could have appeared.
  EXPECT_EQ(tk->eval({"::t::fails"}), "");
  EXPECT_TRUE(run_logs().empty());
}

TEST_F(AppTest, TwoFailingCallbacksGiveTwoRunLogsAndTwoLines) {
  make();
  app_->tk().create_command("::t::fails", [](const std::vector<std::string>&) -> std::string {
    throw Error("按钮回调失败");
  });
  // This command fails at once, inside eval, whereas the timer's failure waits until the loop
  // runs. That fixes the order of the two lines expected below.
  app_->tk().eval({"::t::fails"});
  app_->tk().after(0ms, [] { throw Error("定时器失败"); });
  const std::string prefix(ui::CALLBACK_FAILURE_PREFIX);
  std::vector<std::string> expect = {public_display_text(prefix + "按钮回调失败"),
                                     public_display_text(prefix + "定时器失败")};
  EXPECT_TRUE(pump_until([&] { return pane_lines().size() >= 2; }));
  EXPECT_EQ(pane_lines(), expect);

  auto logs = run_logs();
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) {
    auto lines = text::split(testing::read_file(log), "\r\n");
    ASSERT_EQ(lines.size(), 3u) << log;
    // Every run-log line is in public wording, the first one too.
    EXPECT_EQ(lines[0].substr(21), " " + public_display_text("开始运行，模式：界面异常"));
    EXPECT_GT(lines[1].size(), 22u) << "the failure's report";
  }
  // run_logs() sorts by name, so this also requires the later failure's file to sort after the
  // earlier one's.
  EXPECT_EQ(app_->current_run_log_file(), logs.back());
  EXPECT_FALSE(app_->callback_report_active());
}

TEST_F(AppTest, AFailureWhileAnotherIsReportedIsDropped) {
  make();
  app_->set_callback_report_active(true);  // a report is being made
  app_->tk().after(0ms, [] { throw Error("报告中又失败"); });
  bool ran = false;
  // A marker timer: due after the failing one, it shows that the failure has already been raised
  // and handled, so that the empty log list means "dropped" and not "not yet".
  app_->tk().after(5ms, [&] { ran = true; });
  EXPECT_TRUE(pump_until([&] { return ran; }));
  EXPECT_TRUE(run_logs().empty());
  // Dropping lasts only as long as the flag is set. Once it is cleared, a failure handed in
  // directly is reported in full, with one line and one log, and the dropped one does not turn up
  // late.
  app_->set_callback_report_active(false);
  app_->report_callback_exception(std::make_exception_ptr(Error("之后")));
  EXPECT_TRUE(pump_until([&] { return !pane_lines().empty(); }));
  EXPECT_EQ(pane_lines(),
            (std::vector<std::string>{public_display_text(std::string(ui::CALLBACK_FAILURE_PREFIX) + "之后")}));
  EXPECT_EQ(run_logs().size(), 1u);
}

TEST_F(AppTest, RunsOnWithoutItsLogFolder) {
  // A plain file under the folder's name keeps the folder from being created. The failure must
  // still reach the pane, and the queued call shows that draining goes on as well.
  testing::write_file(runtime_ / "日志", "a file where the folder should be");
  make();
  app_->tk().after(0ms, [] { throw Error("无处记录"); });
  bool later = false;
  app_->queue_ui([&] { later = true; });
  EXPECT_TRUE(pump_until([&] { return later && !pane_lines().empty(); }));
  EXPECT_EQ(pane_lines(), (std::vector<std::string>{public_display_text(std::string(ui::CALLBACK_FAILURE_PREFIX) + "无处记录")}));
}

// The job the batch-result query asks about: the job submitted since the
// start, else the one remembered in the settings, else the output folder's.
TEST_F(AppTest, LatestBatchJobFileFollowsTheRunningAndTheRememberedJob) {
  make();
  TempDir out;
  const fs::path own = out.path() / "_batch_jobs" / "Pelorin_20260101_000000_job.json";
  const fs::path remembered = runtime_.path() / "Pelorin_OpenAI_20251231_000000_job.json";
  const fs::path running = runtime_.path() / "Pelorin_20260315_141502_job.json";
  // All three files exist from the start, so the answers below change only through the setting and
  // the current job, each outranking the one before it.
  for (const fs::path& p : {own, remembered, running}) testing::write_file(p, "{}");
  EXPECT_EQ(app_->run_control().latest_batch_job_file(out.path()), own);
  app_->window_settings().set_setting("last_batch_job_file", remembered.string());
  EXPECT_EQ(app_->run_control().latest_batch_job_file(out.path()), remembered);
  app_->run_control().set_current_batch_job_file(running);
  EXPECT_EQ(app_->run_control().latest_batch_job_file(out.path()), running);
}

TEST_F(AppTest, UpdateBarPlacingAndClamping) {
  make();
  auto& tk = app_->tk();
  app_->hide_global_update_bar();
  EXPECT_EQ(tk.eval({"winfo", "manager", ".bar"}), "") << "hiding a bar never shown does nothing";

  // Called twice on purpose: showing a bar that is already shown must leave it placed just the
  // same.
  app_->show_global_update_bar();
  app_->show_global_update_bar();
  EXPECT_EQ(tk.eval({"winfo", "manager", ".bar"}), "place");
  std::string info = tk.eval({"place", "info", ".bar"});
  auto opt = [&](const char* name) { return tk.eval({"dict", "get", info, name}); };
  // Together these options put the middle of the bar's lower edge on the middle of the window's
  // lower edge. At a window width of 1100 the bar is 792 pixels wide, 0.72 of it.
  EXPECT_EQ(opt("-relx"), "0.5");
  EXPECT_EQ(opt("-rely"), "1");
  EXPECT_EQ(opt("-anchor"), "s");
  EXPECT_EQ(opt("-relwidth"), "0.72");
  EXPECT_EQ(opt("-height"), "42");
  // Tk lists children from the lowest to the topmost, so the last one is the one on top.
  EXPECT_EQ(tk.eval({"lindex", tk.eval({"winfo", "children", "."}), "end"}), ".bar") << "above its siblings";

  struct Case {
    std::function<void()> call;
    const char* value;
  };
  // Values are held within 0 to 100, numbers given as text are accepted, and fractions are cut off
  // rather than rounded: 42.9 becomes 42, not 43. The comparison is by text, so "42.0" would fail
  // too.
  const Case cases[] = {
      {[&] { app_->show_update_progress(-5, "开始"); }, "0"},
      {[&] { app_->show_update_progress(250, "完成"); }, "100"},
      {[&] { app_->show_update_progress("42", "进行中"); }, "42"},
      {[&] { app_->show_update_progress(42.9, "进行中"); }, "42"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(tk.eval({".bar.progress", "cget", "-value"}), c.value);
  }
  EXPECT_EQ(app_->variables().get(names::UPDATE_STATUS_VAR), "进行中");
  EXPECT_EQ(tk.eval({".bar.status", "cget", "-text"}), "进行中");

  app_->hide_global_update_bar();
  EXPECT_EQ(tk.eval({"winfo", "manager", ".bar"}), "");
  // Text that is no number throws instead of counting as 0. The bar was hidden just before, so
  // finding it placed afterwards shows that showing comes ahead of converting the value.
  EXPECT_THROW(app_->show_update_progress("四十", "x"), Error);
  EXPECT_EQ(tk.eval({"winfo", "manager", ".bar"}), "place") << "shown before the value failed";
}

TEST_F(AppTest, BuiltinPromptCallablesReadTheControls) {
  make();
  // No variable exists yet: every control reads "", the language "English".
  const std::string framework = "经典电商";
  // The expected text is put together by calling the prompt functions directly. The test therefore
  // pins which control feeds which argument, and not the wording those functions produce.
  EXPECT_EQ(app_->prepare_builtin_entry_prompt("为[产品]拍照", framework),
            apply_framework_instruction(
                apply_builtin_prompt_tokens("为[产品]拍照", "", "", "", "", "English", true), framework));

  auto& vars = app_->variables();
  // The blanks around name, length and language must be gone in the expected call, so " 10 "
  // arrives as "10". The width is left unset and has to arrive as an empty text.
  vars.set(names::BUILTIN_PRODUCT_NAME_VAR, "  保温杯 ");
  vars.set(names::BUILTIN_PRODUCT_LENGTH_VAR, " 10 ");
  vars.set(names::BUILTIN_PRODUCT_HEIGHT_VAR, "20");
  vars.set(names::OUTPUT_LANGUAGE_VAR, " 中文 ");
  vars.set(names::BUILTIN_GENERATION_MODE_VAR, "标准商品模式");
  // Brackets and a dollar sign mean command and variable substitution in Tcl. The style must come
  // back letter for letter, which it would not if it were ever evaluated as a script.
  vars.set(names::BUILTIN_STYLE_VAR, "[exit 3]$x");
  std::string size = format_product_dimension_text("10", "", "20", "中文");
  EXPECT_EQ(app_->prepare_builtin_entry_prompt("为[产品]拍照", framework),
            apply_framework_instruction(
                apply_builtin_prompt_tokens("为[产品]拍照", "保温杯", size, "标准商品模式", "[exit 3]$x", "中文", true),
                framework));
  auto list = build_builtin_prompt_list("标准商品模式", "[exit 3]$x", "Amazon A+ 提示词", 1, "", "", "中文", true,
                                        framework);
  EXPECT_EQ(app_->get_builtin_single_prompt(framework), list.empty() ? "" : list.front());
}

TEST_F(AppTest, RunLogButtonOpensOrSaysWhyNot) {
  make();
  app_->open_run_log_file();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], app_->current_run_log_file());

  // The window's own dialogs, with a box that records its words.
  std::vector<std::string> box;
  // Replaces Tk's own message box command, which would otherwise wait for a click that nobody
  // makes.
  app_->tk().create_command(
      "tk_messageBox",
      [&box](const std::vector<std::string>& args) {
        box = args;
        return std::string("ok");
      },
      ui::OnError::propagate);
  open_failure_ = "打不开 [exit 3]$x";
  app_->open_run_log_file();
  auto option = [&](const std::string& name) {
    // The arguments are read as pairs of option and value. Writing the bound as i + 1 < size keeps
    // it right for an empty box, where size - 1 would wrap round to a huge number.
    for (size_t i = 0; i + 1 < box.size(); i += 2)
      if (box[i] == name) return box[i + 1];
    return std::string("<absent>");
  };
  EXPECT_EQ(option("-title"), "打开失败");
  EXPECT_EQ(option("-message"), "无法打开运行日志：打不开 [exit 3]$x");
  EXPECT_EQ(option("-parent"), ".");
}

// With the desktop's own opener, the run-log button and "打开输出" say in one
// wording that no program took what they open: an opener that ends with 4 (a
// desktop with no program for it) and a missing xdg-open are told apart, and
// neither is blamed on the log file or the folder, which exist.
TEST_F(AppTest, TheRunLogAndOutputButtonsSayWhenNoProgramOpens) {
  TempDir bin;
  testing::FakeOpener opener(bin.path());
  opener.fail_with(4);
  auto recorder = std::make_shared<ui::RecordingDialogs>();
  // Must come before make(), which otherwise installs the recording opener and never reaches the
  // fake program.
  desktop_opener_ = true;
  make({}, recorder);
  TempDir output;
  app_->variables().set(names::OUTPUT_DIR_VAR, output.path().string());
  struct Control {
    std::string what;
    std::function<void()> press;
  };
  const std::vector<Control> controls{{"运行日志", [&] { app_->open_run_log_file(); }},
                                      {"文件夹", [&] { app_->open_output_dir(); }}};
  for (const Control& c : controls) {
    SCOPED_TRACE(c.what);
    // Emptied before each press, so that the wait below cannot be satisfied by the dialog of the
    // previous control.
    recorder->calls.clear();
    c.press();
    // The exit code is known only after the started program has ended, so the dialog arrives
    // later, through the event loop, and has to be waited for.
    ASSERT_TRUE(testing::pump_until(app_->tk(), [&] { return !recorder->calls.empty(); }, 20s));
    EXPECT_EQ(recorder->calls[0].kind, "error");
    EXPECT_EQ(recorder->calls[0].title, "打开失败");
    EXPECT_EQ(recorder->calls[0].message, "无法打开" + c.what + "：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）");
  }
  ASSERT_TRUE(fs::exists(*app_->current_run_log_file()));
  // One entry per press, in the order of the controls list, so index 1 belongs to the output
  // folder.
  ASSERT_EQ(opener.opened().size(), 2u);
  EXPECT_EQ(opener.opened()[1], "1|" + output.path().string());

  opener.remove_from_path();
  for (const Control& c : controls) {
    SCOPED_TRACE(c.what);
    recorder->calls.clear();
    c.press();
    // No pumping here: with the command missing nothing can be started, and the dialog must
    // already be there when the call returns.
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].title, "打开失败");
    EXPECT_EQ(recorder->calls[0].message, "无法打开" + c.what + "：系统没有安装打开命令 xdg-open（请安装 xdg-utils）");
  }
}

TEST_F(AppTest, TheRecorderStandsInForEveryDialog) {
  auto recorder = std::make_shared<ui::RecordingDialogs>();
  make({}, recorder);
  open_failure_ = "没有默认程序";
  app_->open_run_log_file();
  ASSERT_EQ(recorder->calls.size(), 1u);
  EXPECT_EQ(recorder->calls[0].kind, "error");
  EXPECT_EQ(recorder->calls[0].message, "无法打开运行日志：没有默认程序");
}

TEST_F(AppTest, ColourModeChangeIsSavedAndRecolours) {
  make();
  app_->pages().make_workspace(0);
  // The runtime folder has no settings file in this test, so dark is the look the window starts
  // with by default.
  EXPECT_EQ(app_->chrome().ui_theme(), "dark");
  EXPECT_EQ(app_->tk().eval({".log", "cget", "-background"}), theme_palette("dark").field);
  // The capitals check that the name is normalised: both the window and the saved file must end up
  // with "light".
  app_->apply_color_theme("LIGHT", true);
  EXPECT_EQ(app_->chrome().ui_theme(), "light");
  EXPECT_EQ(app_->chrome().theme_palette(), theme_palette("light"));
  // Without an argument theme_palette gives the colours of the current look; with a name it gives
  // that look's colours, whichever is in use.
  EXPECT_EQ(app_->chrome().theme_palette("dark"), theme_palette("dark"));
  EXPECT_EQ(app_->tk().eval({".log", "cget", "-selectbackground"}), "#3478b8");
  EXPECT_EQ(app_->tk().eval({".", "cget", "-background"}), "#ececec");
  EXPECT_EQ(app_->tk().eval({".bar", "cget", "-background"}), "#f7f7f7") << "the workspace followed";
  EXPECT_EQ(app_->tk().eval({".bar.status", "cget", "-foreground"}), "#0875d1");
  auto saved = ojson::parse(testing::read_file(runtime_ / "settings.json"));
  EXPECT_EQ(saved["ui_theme"], "light");
}

TEST_F(AppTest, WheelStepsChoiceBoxesAndStopsThere) {
  make();
  auto& tk = app_->tk();
  tk.eval({"ttk::combobox", ".c", "-values", ui::Obj::list({"甲", "乙", "丙"}), "-state", "readonly"});
  tk.eval({".c", "current", 0});
  tk.eval({"ttk::spinbox", ".s", "-from", 0, "-to", 10, "-increment", 1});
  tk.eval({".s", "set", 5});
  // Counts wheel events that get as far as the "all" bindings. Tk runs these after the widget's
  // class bindings unless one of those breaks off, so the counter stays at 0 only if the wheel
  // handlers stop the event.
  tk.eval({"set", "::page_scrolled", 0});
  tk.eval({"bind", "all", "<Button-5>", "incr ::page_scrolled"});
  tk.eval({"bind", "all", "<Button-4>", "incr ::page_scrolled"});
  tk.eval({"pack", ".c", ".s"});
  // Lets Tk lay out and map the two boxes before events are generated for them.
  tk.update();

  // Button 5 and a negative delta are wheel down, button 4 and a positive delta wheel up. In the
  // choice box down moves to the next entry, 0 to 1, and up goes back. At index 0 a further step
  // up must not wrap round to the last entry.
  tk.eval({"event", "generate", ".c", "<Button-5>"});
  EXPECT_EQ(tk.eval({".c", "current"}), "1");
  tk.eval({"event", "generate", ".c", "<MouseWheel>", "-delta", 120});
  EXPECT_EQ(tk.eval({".c", "current"}), "0");
  tk.eval({"event", "generate", ".c", "<Button-4>"});
  EXPECT_EQ(tk.eval({".c", "current"}), "0") << "stays at the first choice";
  tk.eval({".c", "configure", "-state", "disabled"});
  tk.eval({"event", "generate", ".c", "<Button-5>"});
  EXPECT_EQ(tk.eval({".c", "current"}), "0") << "a disabled box ignores the wheel";

  // In a number box up means more: 5 becomes 6, and the step down returns it to 5.
  tk.eval({"event", "generate", ".s", "<Button-4>"});
  EXPECT_EQ(tk.eval({".s", "get"}), "6");
  tk.eval({"event", "generate", ".s", "<MouseWheel>", "-delta", -120});
  EXPECT_EQ(tk.eval({".s", "get"}), "5");
  // Read once at the end, so it also covers the steps where nothing moved: the box at its first
  // choice and the disabled one.
  EXPECT_EQ(tk.eval({"set", "::page_scrolled"}), "0") << "the wheel never also reaches the page";
}

TEST_F(AppTest, WorkersReachTheTkThroughTheQueues) {
  make();
  const auto tk_thread = std::this_thread::get_id();
  std::atomic<int> on_tk{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The call runs long after this loop has moved on, so i is handed over as an argument
        // instead of being captured. What is captured, on_tk and tk_thread, belongs to the test
        // body and outlives the pumping below.
        app_->queue_ui([&](int) { on_tk += std::this_thread::get_id() == tk_thread ? 1 : 0; }, i);
        app_->log("工作线程" + std::to_string(t));
      }
      app_->queues().post_counter("bgdelta", 1);
    });
  // Joined before the loop is pumped, so queue_ui, log and post_counter must return without
  // waiting for the Tk thread. If one of them waited, this join would never end.
  for (auto& w : workers) w.join();
  // 4 workers with 25 rounds make 100 calls and 100 lines. on_tk grows only for calls run on the
  // Tk thread, so a single call run on a worker would keep it below 100 and the wait would fail.
  EXPECT_TRUE(pump_until([&] { return on_tk == 100 && pane_lines().size() == 100; }));
  // Each worker posts its change of 1 once, after its rounds, so the counter must come to 4 with
  // no post lost.
  EXPECT_TRUE(pump_until([&] { return app_->queues().background_waiting_count() == 4; }));
  EXPECT_EQ(app_->variables().get(names::BACKGROUND_WAITING_VAR), "后台等待：4");
}

}  // namespace
}  // namespace kestrune
