// The stand-alone text-to-image window in the real main window under Xvfb,
// opened in-process, its runs sent to a loopback provider on the active image
// route: the window as it opens, its record saved and read back with no key
// in the file, the controls that follow each other, whole runs with their
// cards, failures and end texts, closing during a run, a save that fails at
// closing, the wheel and the colour modes.
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "core/settings_file.h"
#include "generation/sizes/size_model.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/text_image_window/text_image_window.h"
#include "support/tk_focus.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

// Keeps every window it opens in windows_, even after the window closes, so that tear-down can
// still see how many of its runs are alive. The tests act through Tk widgets, events and
// variables, and read results from the window's state, the fake provider and the disk.
class TextImageWindowTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    // The sealed key cache goes to this test's own per-user folders.
    env_.set("APPDATA", (user_.path() / "roaming").string())
        .set("LOCALAPPDATA", (user_.path() / "local").string())
        .set("XDG_CONFIG_HOME", (user_.path() / "config").string())
        .set("XDG_DATA_HOME", (user_.path() / "data").string());
    // The base set-up comes after the environment is redirected, so that whatever it starts
    // already sees this test's folders and not the real user's.
    testing::ProviderWindowTest::SetUp();
    // The base set-up can return without an application. The fake route is set only when there is
    // one.
    if (!app_) return;
    use_fake_route();
  }
  void TearDown() override {
    // Every window's run ends before the fake and the folders go.
    for (const auto& w : windows_) pump_until([&] { return w->live_runs->load() == 0; }, 60s);
    windows_.clear();
    testing::ProviderWindowTest::TearDown();
  }

  // Opens a window and records its handle for TearDown. The fixed geometry gives the layout the
  // same size in each test, which the wheel and canvas width checks rely on.
  std::shared_ptr<TextImageWindow> open() {
    auto w = app_->child_windows().open_text_to_image_window();
    windows_.push_back(w);
    app_->tk().eval({"wm", "geometry", w->win, "1280x860+0+0"});
    settle();
    return w;
  }
  std::string get(const std::string& var) { return app_->variables().get(var); }
  void set(const std::string& var, const std::string& value) { app_->variables().set(var, value); }
  std::string cget(const std::string& widget, const char* option) {
    return app_->tk().eval({widget, "cget", option});
  }
  // Inserting text from code raises no key event, so a release is generated afterwards; that is
  // what makes the window count the prompts again.
  void type_prompts(TextImageWindow& w, const std::string& text) {
    app_->tk().eval({w.prompt_text, "delete", "1.0", "end"});
    app_->tk().eval({w.prompt_text, "insert", "1.0", text});
    key_release(w);
  }
  // Key events go to the focus window.
  void key_release(TextImageWindow& w) {
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, so its
    // later checks may fail as well when the focus could not be held.
    ASSERT_TRUE(testing::hold_focus(app_->tk(), w.prompt_text));
    app_->tk().eval({"event", "generate", w.prompt_text, "<KeyRelease>", "-keysym", "a"});
  }
  // Both conditions are needed: the counter tells that no run is alive, while the button is given
  // back on the Tk side. Waiting for one alone could let a test read the status or the cards too
  // early.
  bool ended(TextImageWindow& w) { return w.live_runs->load() == 0 && cget(w.start_btn, "-state") == "normal"; }
  // Each line carries its number, so no two prompts are equal: 2 gives "第1条 红色茶杯" and "第2条 红色茶杯".
  // The newline after the last line adds no further prompt.
  std::string prompt_lines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "第" + std::to_string(i) + "条 红色茶杯\n";
    return text;
  }
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort. Subfolders are listed by name but not entered.
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The raw text as it lies on disk. The search for keys needs this, because load_settings hands
  // them back unsealed.
  std::string settings_text() { return testing::read_file(settings_file(runtime_.path())); }

  // Members are destroyed in reverse order: the window handles first, then the environment guard,
  // and last the folder the variables point to.
  testing::TempDir user_;
  testing::EnvGuard env_;
  std::vector<std::shared_ptr<TextImageWindow>> windows_;
};

// The main window's variables are set before opening, as the new window takes its starting values
// from them when it has no saved record. The prompt count has no such source here and starts at
// 10.
TEST_F(TextImageWindowTest, OpensIdleWithTheMainWindowsValues) {
  set(std::string(names::OUTPUT_DIR_VAR), output_dir().string());
  set(std::string(names::IMAGE_RATIO_VAR), "4:3 · 横");
  set(std::string(names::IMAGE_SIZE_LEVEL_VAR), "2K");
  set(std::string(names::QUALITY_VAR), "medium");
  set(std::string(names::FORMAT_VAR), "webp");
  set(std::string(names::IMAGE_BACKGROUND_VAR), "正常");
  set(std::string(names::CONCURRENCY_VAR), "7");
  auto w = open();
  ui::Tk& tk = app_->tk();
  EXPECT_EQ(tk.eval({"wm", "title", w->win}), "文生图模式");
  EXPECT_EQ(tk.eval({"wm", "transient", w->win}), "");  // a window of its own
  EXPECT_EQ(tk.eval({"wm", "minsize", w->win}), "1080 720");
  EXPECT_EQ(get(w->output_dir_var), output_dir().string());
  EXPECT_EQ(get(w->ratio_var), "4:3 · 横");
  EXPECT_EQ(get(w->level_var), "2K");
  // The pixel size is not copied but worked out from the ratio and the level, so the same function
  // gives the expected value.
  EXPECT_EQ(get(w->pixel_var), selected_image_pixel_size("4:3 · 横", "2K"));
  EXPECT_EQ(get(w->quality_var), "medium");
  EXPECT_EQ(get(w->format_var), "webp");
  EXPECT_EQ(get(w->background_var), "正常");
  EXPECT_EQ(get(w->concurrency_var), "7");
  EXPECT_EQ(get(w->prompt_count_var), "10");
  EXPECT_EQ(tk.eval({w->count_spin, "get"}), "10");
  EXPECT_EQ(get(w->detected_var), "已识别 0 条提示词");
  EXPECT_EQ(get(w->status_var), "等待开始");
  EXPECT_EQ(tk.eval({w->prompt_text, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(cget(w->start_btn, "-state"), "normal");
  EXPECT_EQ(cget(w->stop_btn, "-state"), "disabled");
  EXPECT_EQ(cget(w->popup_format_box, "-state"), "readonly");
  EXPECT_FALSE(w->active_stop_event);
  // The window's key stays in C++ memory: no Tcl variable holds it.
  EXPECT_EQ(w->api_key_var, "sk-route");
  // Reads each global variable and each variable one namespace level down, looking for the key as
  // a substring. The catch skips names that cannot be read as plain values, such as arrays; a
  // result of 0 means no variable contained it.
  EXPECT_EQ(tk.eval_script("set found 0; foreach v [info globals] { if {[catch {set ::$v} x] == 0 && "
                           "[string first sk-route $x] >= 0} { set found 1 } }; "
                           "foreach ns [namespace children ::] { foreach v [info vars ${ns}::*] { "
                           "if {[catch {set $v} x] == 0 && [string first sk-route $x] >= 0} { set found 1 } } }; "
                           "set found"),
            "0");
}

TEST_F(TextImageWindowTest, TheRecordIsSavedAtClosingWithoutKeysAndReadBack) {
  // An unrelated entry is put on disk first, to show that saving the window's record merges into
  // the file and does not replace it.
  testing::write_file(settings_file(runtime_.path()), R"({"other_setting": "stays"})");
  // A second provider's key, different from the route's, so that both can be searched for in the
  // file and this one followed through saving and reading back.
  app_->window_settings().set_provider_key("OpenAI", "sk-openai-secret");
  set(std::string(names::IMAGE_MODEL_FAMILY_VAR), "gpt image2.6");
  auto w = open();
  ui::Tk& tk = app_->tk();
  tk.eval({w->prompt_text, "insert", "1.0", "一号杯子\n二号花瓶"});
  set(w->output_dir_var, output_dir().string());
  set(w->prompt_count_var, "2");
  set(w->ratio_var, "9:16 · 竖");
  set(w->level_var, "1K");
  set(w->quality_var, "low");
  set(w->format_var, "jpeg");
  set(w->background_var, "自动");
  set(w->concurrency_var, "35");
  set(std::string(names::GIF_FRAME_COUNT_VAR), "");
  // Runs the script registered for the window manager's close request, so the test takes the same
  // path as a click on the title bar's close button.
  tk.eval_script(tk.eval({"wm", "protocol", w->win, "WM_DELETE_WINDOW"}));
  settle();
  EXPECT_EQ(tk.eval({"winfo", "exists", w->win}), "0");
  // The state can still be read here because the test holds a shared pointer; only the Tk window
  // is gone.
  EXPECT_TRUE(w->destroyed);

  const std::string file = settings_text();
  EXPECT_EQ(file.find("sk-openai-secret"), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-route"), std::string::npos) << file;
  const ojson loaded = load_settings(runtime_.path());
  EXPECT_EQ(loaded["other_setting"], "stays");
  const ojson& record = loaded["text_to_image"];
  EXPECT_EQ(record["prompts"], "一号杯子\n二号花瓶");
  EXPECT_EQ(record["provider"], "中转站");
  // The record stores the model name that belongs to the chosen family, not the family text "gpt
  // image2.6" set above.
  EXPECT_EQ(record["model"], "gpt-image-2.6-sunburst");
  // Numeric fields are converted on saving: the text "35" becomes the number 35, and the empty
  // frame count below becomes null instead of zero or an empty string.
  EXPECT_EQ(record["concurrency"], 35);
  EXPECT_TRUE(record["gif_frame_count"].is_null());
  EXPECT_EQ(record["api_keys_by_provider"]["OpenAI"], "sk-openai-secret");  // unsealed on reading
  EXPECT_EQ(app_->window_settings().settings().at("text_to_image").at("format"), "jpeg");

  // Nothing is set between closing and opening again, so values such as the count of 2 and the
  // concurrency of 35 must come from the saved record.
  auto again = open();
  EXPECT_EQ(tk.eval({again->prompt_text, "get", "1.0", "end-1c"}), "一号杯子\n二号花瓶");
  EXPECT_EQ(get(again->detected_var), "已识别 2 条提示词");
  EXPECT_EQ(get(again->output_dir_var), output_dir().string());
  EXPECT_EQ(get(again->prompt_count_var), "2");
  EXPECT_EQ(get(again->ratio_var), "9:16 · 竖");
  EXPECT_EQ(get(again->quality_var), "low");
  EXPECT_EQ(get(again->format_var), "jpeg");
  EXPECT_EQ(get(again->background_var), "自动");
  EXPECT_EQ(get(again->concurrency_var), "35");
  EXPECT_EQ(again->popup_maps.api_keys["OpenAI"], "sk-openai-secret");
  EXPECT_EQ(again->popup_maps.api_keys["中转站"], "sk-route");
}

TEST_F(TextImageWindowTest, CountFollowsKeyReleasesAndSizeFollowsSelections) {
  // The record holds three prompts but a count of 1, a mismatch that shows whether the count is
  // taken as saved or worked out from the text.
  app_->window_settings().set_setting("text_to_image", {{"prompts", "甲\n乙\n丙"}, {"prompt_count", 1}});
  auto w = open();
  EXPECT_EQ(get(w->detected_var), "已识别 3 条提示词");
  EXPECT_EQ(get(w->prompt_count_var), "1");
  // The text is unchanged, yet the release alone moves the count from 1 to 3. Opening had only
  // refreshed the detected number.
  key_release(*w);
  EXPECT_EQ(get(w->prompt_count_var), "3");
  // Lines of blanks and tabs are not prompts. The detected number drops to 0, but the count keeps
  // its last value of 3 and is not set to zero.
  type_prompts(*w, "  \n\t\n");
  EXPECT_EQ(get(w->detected_var), "已识别 0 条提示词");
  EXPECT_EQ(get(w->prompt_count_var), "3");
  // A carriage return, an empty line and surrounding blanks must not change the result: the six
  // pieces of white space here still leave three prompts.
  type_prompts(*w, "一\r\n\n  二  \n三");
  EXPECT_EQ(get(w->detected_var), "已识别 3 条提示词");

  // Writes from code leave the pixel size; a selection updates it.
  set(w->ratio_var, "9:16 · 竖");
  set(w->level_var, "2K");
  // The variables already say 9:16 and 2K, but the size still belongs to the opening values 1:1
  // and 1K, since no selection event has been sent.
  EXPECT_EQ(get(w->pixel_var), selected_image_pixel_size("1:1 · 方", "1K"));
  app_->tk().eval({"event", "generate", w->level_box, "<<ComboboxSelected>>"});
  EXPECT_EQ(get(w->pixel_var), selected_image_pixel_size("9:16 · 竖", "2K"));
}

TEST_F(TextImageWindowTest, TransparentBackgroundLocksTheFormatAndGifIsChecked) {
  auto w = open();
  set(w->format_var, "webp");
  set(w->background_var, "透明背景");
  // No event was generated, so the change to PNG and the locked box follow from the write to the
  // background variable itself.
  EXPECT_EQ(get(w->format_var), "png");
  EXPECT_EQ(cget(w->popup_format_box, "-state"), "disabled");
  set(w->background_var, "正常");
  // Leaving the transparent background unlocks the box but does not bring back the earlier "webp".
  EXPECT_EQ(get(w->format_var), "png");
  EXPECT_EQ(cget(w->popup_format_box, "-state"), "readonly");

  // GIF under another family goes back to PNG at once.
  set(w->format_var, "gif");
  app_->tk().eval({"event", "generate", w->popup_format_box, "<<ComboboxSelected>>"});
  EXPECT_EQ(get(w->format_var), "png");
  // Under the GIF family it sets the background to opaque and unlocks the spins.
  set(std::string(names::IMAGE_MODEL_FAMILY_VAR), "gpt image2.6");
  set(w->background_var, "自动");
  set(w->format_var, "gif");
  app_->tk().eval({"event", "generate", w->popup_format_box, "<<ComboboxSelected>>"});
  EXPECT_EQ(get(w->format_var), "gif");
  EXPECT_EQ(get(w->background_var), "正常");
  EXPECT_EQ(cget(w->gif_controls[0].spin, "-state"), "normal");
  EXPECT_NE(cget(w->popup_format_box, "-values").find("gif"), std::string::npos);
}

TEST_F(TextImageWindowTest, TwelvePromptsLandInTheirCellsWithProgressAndEndText) {
  auto w = open();
  type_prompts(*w, prompt_lines(12));
  set(w->output_dir_var, output_dir().string());
  set(w->concurrency_var, "4");
  set(w->format_var, "png");
  app_->tk().eval({w->start_btn, "invoke"});
  // Checked before the event loop runs again: the click handler itself must switch the buttons, or
  // a second click could start another run.
  EXPECT_EQ(cget(w->start_btn, "-state"), "disabled");
  EXPECT_EQ(cget(w->stop_btn, "-state"), "normal");
  EXPECT_EQ(cget(w->progress, "-maximum"), "12");
  ASSERT_TRUE(pump_until([&] { return ended(*w); })) << get(w->status_var);
  EXPECT_EQ(get(w->status_var), "全部完成：12 张");
  EXPECT_EQ(cget(w->stop_btn, "-state"), "disabled");
  EXPECT_EQ(app_->tk().eval({w->progress, "cget", "-value"}), "12");
  EXPECT_TRUE(dialogs_->calls.empty());
  ASSERT_EQ(w->cards.size(), 12u);
  // Cards are keyed by prompt number from 1, not by order of completion. With four requests at a
  // time the replies may arrive in another order, and each picture must still land in its own
  // cell.
  for (std::size_t i = 1; i <= 12; ++i) {
    const std::string info = app_->tk().eval({"grid", "info", w->cards[i]});
    const text_image::Cell cell = text_image::preview_cell(i);
    // The blank after the number keeps row 1 from matching row 10.
    EXPECT_NE(info.find("-row " + std::to_string(cell.row) + " "), std::string::npos) << i << info;
    EXPECT_NE(info.find("-column " + std::to_string(cell.column) + " "), std::string::npos) << i << info;
    char name[32];
    // The number is padded to five digits, so prompt 3 is saved as text2image_00003.png.
    std::snprintf(name, sizeof name, "text2image_%05zu.png", i);
    EXPECT_EQ(app_->tk().eval({w->cards[i] + ".name", "cget", "-text"}), name);
  }
  EXPECT_EQ(w->preview_refs.size(), 12u);
  EXPECT_EQ(files_in(output_dir()).size(), 12u);
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 12u);  // each prompt paid once

  // A second run in the same folder clears the cards and goes on with "_2" names.
  type_prompts(*w, "再来一张");
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_TRUE(pump_until([&] { return ended(*w); }));
  ASSERT_EQ(w->cards.size(), 1u);
  // Numbering starts again at 1, and that name is taken by the first run's file, so the new
  // picture gets the suffix and the old one is kept.
  EXPECT_EQ(app_->tk().eval({w->cards[1] + ".name", "cget", "-text"}), "text2image_00001_2.png");
  // A single child proves that the first run's twelve card widgets were destroyed and not merely
  // taken out of the grid.
  EXPECT_EQ(app_->tk().eval({"winfo", "children", w->preview_frame}), w->cards[1]);
}

TEST_F(TextImageWindowTest, FailuresAndUnbuildableClientsGiveTheButtonsBack) {
  fake_.set_standing(testing::PROVIDER_GENERATIONS_PATH, testing::ProviderReply::error(400, "bad prompt"));
  auto w = open();
  type_prompts(*w, prompt_lines(3));
  set(w->output_dir_var, output_dir().string());
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_TRUE(pump_until([&] { return ended(*w); })) << get(w->status_var);
  EXPECT_EQ(get(w->status_var), "已结束：完成 0 张，失败 3 张");
  // The progress bar counts finished pictures only, so three failed prompts leave it at 0 although
  // the run is over.
  EXPECT_EQ(app_->tk().eval({w->progress, "cget", "-value"}), "0");
  EXPECT_TRUE(w->cards.empty());
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 3u);  // never retried

  // A client that cannot be built: nothing is sent, the buttons come back.
  w->make_client = [](const ojson&) -> std::shared_ptr<MultiProviderImageClient> {
    throw Error("GIF生成请选择gpt image2.6模型。");
  };
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_TRUE(pump_until([&] { return ended(*w); })) << get(w->status_var);
  EXPECT_EQ(get(w->status_var), "启动失败：GIF生成请选择gpt image2.6模型。");
  EXPECT_EQ(cget(w->stop_btn, "-state"), "disabled");
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 3u);
}

// Requests cut off after they went out: a later start of the same prompts
// asks before it sends them again, and by default sends nothing for them.
TEST_F(TextImageWindowTest, PromptsCutOffAfterSendingAreAskedAboutBeforeTheyAreSentAgain) {
  // The provider receives the request and then drops the connection, so the client cannot tell
  // whether the picture was made and charged.
  fake_.set_standing(testing::PROVIDER_GENERATIONS_PATH,
                     testing::ProviderReply::failing(testing::ProviderFault::close_after_request));
  auto w = open();
  type_prompts(*w, prompt_lines(2));
  set(w->output_dir_var, output_dir().string());
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_TRUE(pump_until([&] { return ended(*w); })) << get(w->status_var);
  // One request for each prompt shows that a cut-off request is not sent again within the run.
  ASSERT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 2u);

  dialogs_->calls.clear();
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "可能重复扣费");
  EXPECT_TRUE(dialogs_->calls[0].message.starts_with("这次要生成的任务中，有2项上次已经发出")) << dialogs_->calls[0].message;
  EXPECT_EQ(get(w->status_var), "上次已发出、结果未确认的 2 项不再发送。");
  // Read without pumping: after the refusal no run starts, so the button is free as soon as the
  // click returns.
  EXPECT_EQ(cget(w->start_btn, "-state"), "normal");
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 2u);
}

TEST_F(TextImageWindowTest, StartChecksWarnAndChangeNothing) {
  auto w = open();
  set(w->output_dir_var, output_dir().string());
  // Each of the three starts breaks one rule only: no prompts, then a count that is no number,
  // then a folder of blanks. The dialogs are checked together afterwards, in that order.
  app_->tk().eval({w->start_btn, "invoke"});
  type_prompts(*w, "一条");
  set(w->prompt_count_var, "abc");
  app_->tk().eval({w->start_btn, "invoke"});
  set(w->prompt_count_var, "1");
  set(w->output_dir_var, "   ");
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_EQ(dialogs_->calls.size(), 3u);
  EXPECT_EQ(dialogs_->calls[0].title, "缺少提示词");
  EXPECT_EQ(dialogs_->calls[0].message, "请按行输入至少一条提示词。");
  EXPECT_EQ(dialogs_->calls[1].title, "参数错误");
  EXPECT_EQ(dialogs_->calls[2].title, "缺少输出文件夹");
  EXPECT_EQ(get(w->status_var), "等待开始");
  EXPECT_EQ(cget(w->start_btn, "-state"), "normal");
  EXPECT_FALSE(w->active_stop_event);
  // A refused start must also leave the disk alone: no record is written.
  EXPECT_FALSE(load_settings(runtime_.path()).contains("text_to_image"));

  // Stop before any run only sets the text and disables the button.
  app_->tk().eval({w->stop_btn, "configure", "-state", "normal"});
  // Tk ignores invoke on a disabled button, which is why the button is enabled by hand first.
  app_->tk().eval({w->stop_btn, "invoke"});
  EXPECT_EQ(get(w->status_var), "正在停止：不再提交新任务…");
  EXPECT_EQ(cget(w->stop_btn, "-state"), "disabled");
}

TEST_F(TextImageWindowTest, ClosingDuringARunStopsItAndDropsItsLaterUpdates) {
  auto slow = testing::ProviderReply::image();
  // The delay keeps the first two requests open long enough for the window to close while both are
  // under way.
  slow.delay = 1500ms;
  fake_.set_standing(testing::PROVIDER_GENERATIONS_PATH, slow);
  auto w = open();
  type_prompts(*w, prompt_lines(6));
  set(w->output_dir_var, output_dir().string());
  set(w->concurrency_var, "2");
  app_->tk().eval({w->start_btn, "invoke"});
  ASSERT_TRUE(pump_until([&] { return fake_.received(testing::PROVIDER_GENERATIONS_PATH).size() >= 2; }));
  // A copy of the handle is taken before closing, so the event can be checked whatever the window
  // does with its own.
  const auto stop = w->active_stop_event;
  ASSERT_TRUE(stop);
  app_->tk().eval_script(app_->tk().eval({"wm", "protocol", w->win, "WM_DELETE_WINDOW"}));
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(app_->tk().eval({"winfo", "exists", w->win}), "0");
  // Only the counter is waited for. The helper ended() would ask the start button for its state,
  // and that widget no longer exists.
  ASSERT_TRUE(pump_until([&] { return w->live_runs->load() == 0; }));
  // Gives updates still queued a chance to run, so that the empty card lists below mean they were
  // dropped and not just late.
  settle();
  // The two requests in flight finished and were saved; nothing more was sent
  // and no card reached the gone window.
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 2u);
  EXPECT_EQ(files_in(output_dir()).size(), 2u);
  EXPECT_TRUE(w->cards.empty());
  EXPECT_TRUE(w->preview_refs.empty());
}

// The main window's child windows hold a handle to each 文生图 window while
// it shows, and to none that closed, whoever still holds its state.
TEST_F(TextImageWindowTest, TheChildWindowsHoldEachOpenWindowUntilItCloses) {
  using Open = std::vector<std::shared_ptr<TextImageWindow>>;
  EXPECT_TRUE(app_->child_windows().open_text_to_image_windows().empty());
  auto first = open();
  auto second = open();
  EXPECT_NE(first->win, second->win);
  EXPECT_EQ(app_->child_windows().open_text_to_image_windows(), (Open{first, second}));
  app_->tk().eval_script(app_->tk().eval({"wm", "protocol", first->win, "WM_DELETE_WINDOW"}));
  // The test still owns a pointer to the first window, so the list must follow the window's
  // closing and not the lifetime of its state.
  EXPECT_EQ(app_->child_windows().open_text_to_image_windows(), Open{second});
  auto third = open();
  EXPECT_EQ(app_->child_windows().open_text_to_image_windows(), (Open{second, third}));
  // Destroys the window directly, without the close request's script; the list has to notice this
  // way as well.
  app_->tk().eval({"destroy", third->win});
  EXPECT_EQ(app_->child_windows().open_text_to_image_windows(), Open{second});
}

TEST_F(TextImageWindowTest, ASaveThatFailsAtClosingAsksBeforeClosing) {
  auto w = open();
  ui::Tk& tk = app_->tk();
  const std::string close = tk.eval({"wm", "protocol", w->win, "WM_DELETE_WINDOW"});
  // A count that is no number, then a runtime folder that cannot be written.
  set(w->prompt_count_var, "");
  // One answer is queued, "no": the failed save shows an error, then the question, and the window
  // stays open.
  dialogs_->yes_no_answers = {false};
  tk.eval_script(close);
  ASSERT_EQ(dialogs_->calls.size(), 2u);
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].title, "保存失败");
  EXPECT_TRUE(dialogs_->calls[0].message.starts_with("文生图设置未能保存：")) << dialogs_->calls[0].message;
  EXPECT_EQ(dialogs_->calls[1].kind, "yes_no");
  EXPECT_EQ(dialogs_->calls[1].message, "仍要关闭窗口（本次设置不保存）吗？");
  EXPECT_EQ(tk.eval({"winfo", "exists", w->win}), "1");

  set(w->prompt_count_var, "4");
  const fs::path moved = runtime_.path().string() + ".away";
  // Moving the folder away makes the save fail although the count is valid again.
  fs::rename(runtime_.path(), moved);
  dialogs_->calls.clear();
  // Two closings, answered "no" and then "yes". Each shows an error and a question, which makes
  // the four dialogs counted below.
  dialogs_->yes_no_answers = {false, true};
  tk.eval_script(close);
  EXPECT_EQ(tk.eval({"winfo", "exists", w->win}), "1");
  tk.eval_script(close);
  // The folder goes back before the settings are read, as the last check needs the real file.
  fs::rename(moved, runtime_.path());
  ASSERT_EQ(dialogs_->calls.size(), 4u);
  EXPECT_EQ(dialogs_->calls[2].title, "保存失败");
  EXPECT_EQ(tk.eval({"winfo", "exists", w->win}), "0");
  EXPECT_FALSE(load_settings(runtime_.path()).contains("text_to_image"));
}

TEST_F(TextImageWindowTest, WheelScrollsThePreviewAndColourModesRecolourTheWindow) {
  auto w = open();
  ui::Tk& tk = app_->tk();
  imaging::RgbaPicture picture{190, 190, std::string(190 * 190 * 4, '\x7f')};
  // Cards are added directly, without a run. Thirty of them make the content taller than the
  // canvas; otherwise the wheel would have nothing to scroll.
  for (std::size_t i = 1; i <= 30; ++i) w->add_preview(i, output_dir() / "text2image_00001.png", picture);
  settle();
  // Tk reports the visible part as two fractions; the first is the top edge, 0.0 when scrolled
  // fully up.
  auto top = [&] { return std::stod(widgets::split_words(tk.eval({w->canvas, "yview"})).front()); };
  ASSERT_EQ(top(), 0.0);
  tk.eval({"event", "generate", w->canvas, "<Button-5>", "-x", 20, "-y", 20});
  settle();
  const double one_down = top();
  EXPECT_GT(one_down, 0.0);
  // Tk sends a wheel event to the widget under the pointer, not to the canvas behind it. The turn
  // is therefore tried over a thumbnail too, and below over a name and the frame.
  tk.eval({"event", "generate", w->cards[3] + ".thumb", "<Button-5>", "-x", 5, "-y", 5});
  settle();
  EXPECT_GT(top(), one_down);
  tk.eval({"event", "generate", w->cards[3] + ".name", "<Button-4>", "-x", 5, "-y", 5});
  tk.eval({"event", "generate", w->preview_frame, "<Button-4>", "-x", 5, "-y", 5});
  settle();
  // Two notches up undo the two notches down, so the view is back at the very top.
  EXPECT_EQ(top(), 0.0);
  // The frame spans the canvas.
  EXPECT_EQ(tk.eval({w->canvas, "itemcget", w->canvas_window, "-width"}), tk.eval({"winfo", "width", w->canvas}));

  struct Look {
    const char* mode;
    const char* field;
    const char* text;
    const char* cursor;
  };
  // The same open window goes through both modes in turn, so a widget that took its colours only
  // at creation would fail in at least one of them.
  for (const Look& look : {Look{"light", "#ffffff", "#252525", "#20252b"}, Look{"dark", "#1f1f1f", "#d6d6d6", "#ffffff"}}) {
    app_->apply_color_theme(look.mode, false);
    settle();
    EXPECT_EQ(cget(w->prompt_text, "-background"), look.field) << look.mode;
    EXPECT_EQ(cget(w->prompt_text, "-foreground"), look.text) << look.mode;
    EXPECT_EQ(cget(w->prompt_text, "-insertbackground"), look.cursor) << look.mode;
    EXPECT_EQ(cget(w->win, "-background"), app_->chrome().theme_palette().panel) << look.mode;
  }
}

}  // namespace
}  // namespace kestrune
