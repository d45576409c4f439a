// The stand-alone video window opened in-process over the real main window
// under Xvfb: its build and defaults, the mode switch, the folder choosers and
// "打开输出" with recording dialogs, the record it reads and writes, whole runs
// against the loopback video relay (log lines, progress, idle buttons, run
// log), Stop, and closing while a run goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/builtin_service.h"
#include "core/settings_file.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/video/video_task_client.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/video_fakes.h"
#include "mainwindow/run/video_run.h"
#include "mainwindow/video_window/video_pause_gate.h"
#include "mainwindow/video_window/video_window.h"
#include "support/fake_opener.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace names = window_names;
using testing::ImageHostFake;
using testing::ProviderReply;
using testing::VideoRelayFake;

// The tests press the real Tk buttons of the video window and pump the event loop until the run
// behind it has ended. They then compare widgets, recorded dialogs, saved files, relay requests
// and settings.json. Runs go on off the Tk thread, so a test waits on busy() for the run and on
// the button states for the window. Where a run must be caught halfway, the clock's pause hook
// blocks it at a gate until the test opens it. Client timing and the built-in service values are
// shared by the whole process, so the fixture puts them back after each test.
const std::string kWindowVideoBytes = kestrune::testing::mp4_bytes(1024);

class VideoWindowTest : public testing::ProviderWindowTest {
 protected:
  VideoRelayFake relay;
  ImageHostFake image_host;
  testing::ManualClock clock;
  // Null until SetUp has found an app. TearDown tests it, so values that were never saved are not
  // written back.
  std::shared_ptr<const BuiltinServiceValues> saved_service;
  testing::VideoPauseGate gate;
  // Holding the handles keeps a closed window's object alive, so a test can still ask it busy()
  // after its Tk widgets are gone, and TearDown can wait for its run.
  std::vector<std::shared_ptr<VideoGenerationWindow>> windows;
  // Folders passed to the replaced open_folder hook, in the order of the presses. It stays empty
  // when a press was turned down.
  std::vector<fs::path> opened;

  // The base class makes app_ first. Without an app the fakes are not installed and nothing is
  // saved, which is why TearDown checks both app_ and saved_service.
  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    saved_service = builtin_service();
    testing::use_video_fakes(relay, image_host, clock);
    // The main window hides and shows itself once after start-up to take its
    // taskbar style; Tk 8.6 loses track of the focus when a child window is
    // destroyed in between, so the tests begin once it is back.
    pump_until([&] { return app_->chrome().taskbar_style_applied() && eval({"wm", "state", "."}) == "normal"; },
               std::chrono::seconds(10));
    settle();
  }
  void TearDown() override {
    // The gate opens before the wait below. A test that failed an assertion halfway can leave a
    // run blocked in its pause, and that run would otherwise stay busy until the wait gave up.
    gate.open();
    // Every run ends before the relay and the folders go.
    for (auto& w : windows)
      if (app_) pump_until([&] { return !w->busy(); });
    // The waits above pump the app's event loop, so they come before the base class tears down.
    // The window handles are let go after that.
    testing::ProviderWindowTest::TearDown();
    windows.clear();
    // The timing in use refers to this fixture's clock, which is about to be destroyed, so it is
    // replaced with a default one before the fixture goes.
    set_video_client_timing({});
    if (saved_service) replace_builtin_service(*saved_service);
  }

  // The returned reference stays valid when more windows are opened: a growing vector moves the
  // shared pointers, not the windows they own. The hook records the folder and reports success
  // without calling its callback, so no desktop program starts.
  VideoGenerationWindow& open() {
    windows.push_back(app_->child_windows().open_video_generation_window());
    windows.back()->open_folder = [this](const fs::path& folder, std::function<void(int)>) {
      opened.push_back(folder);
      return true;
    };
    return *windows.back();
  }
  // A command is given as separate words, so prompt text with spaces and newlines arrives as one
  // argument and needs no Tcl quoting.
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::string var(const std::string& name) { return app_->variables().get(name); }
  std::string state(const std::string& widget) { return eval({widget, "cget", "-state"}); }
  // Both buttons are checked because after Stop both are disabled while the videos in flight
  // finish. Looking at the stop button alone would take that state for idle.
  bool idle(VideoGenerationWindow& w) {
    return state(w.widgets().start_btn) == "normal" && state(w.widgets().stop_btn) == "disabled";
  }
  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out, so an empty
  // pane reads as an empty string.
  std::string pane(VideoGenerationWindow& w) { return eval({w.widgets().log_text, "get", "1.0", "end-1c"}); }
  bool pane_has(VideoGenerationWindow& w, std::string_view text) { return pane(w).find(text) != std::string::npos; }
  // Gives an empty string while the window has no run log, so it can be searched or printed at any
  // point of a test.
  std::string run_log(VideoGenerationWindow& w) {
    const auto file = w.run_log_file();
    return file ? testing::read_file(*file) : std::string();
  }
  void type_prompts(VideoGenerationWindow& w, const std::string& text) {
    eval({w.widgets().prompt_text, "delete", "1.0", "end"});
    eval({w.widgets().prompt_text, "insert", "1.0", text});
  }
  // Tk's invoke runs the button's command before it returns, so what the handler does directly can
  // be checked on the next line. On a disabled button it does nothing.
  void press(const std::string& button) { eval({button, "invoke"}); }
  // With the error code a folder that does not exist gives an empty list in place of an exception,
  // which lets a wait poll it before the run has made it. Directory order is unspecified, hence
  // the sort.
  std::vector<std::string> saved_videos(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".mp4") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // One "kind|title|message" line per dialog, in order, so one comparison checks the number, order
  // and wording. A folder chooser has no message and ends in a bare "|".
  std::string calls() {
    std::string out;
    for (const auto& c : dialogs_->calls) out += c.kind + "|" + c.title + "|" + c.message + "\n";
    return out;
  }
};

TEST_F(VideoWindowTest, BuildAndDefaults) {
  // Set before the window opens, since the window takes the main window's output folder as its own
  // default while it is built.
  app_->variables().set(names::OUTPUT_DIR_VAR, "/主窗口/输出");
  VideoGenerationWindow& w = open();
  settle();
  const auto& ws = w.widgets();
  const auto& vs = w.variables();
  EXPECT_EQ(eval({"wm", "title", ws.win}), "KestruneAI · 视频生成");
  EXPECT_EQ(eval({"wm", "minsize", ws.win}), "972 700");
  EXPECT_EQ(eval({"wm", "transient", ws.win}), ".");
  // A window that is its own toplevel is a real separate window and not a frame inside the main
  // one.
  EXPECT_EQ(eval({"winfo", "toplevel", ws.win}), ws.win);
  const std::pair<const std::string*, const char*> defaults[] = {
      {&vs.mode_var, "文生视频"},       {&vs.model_var, "seedance-2.0-fast"},
      {&vs.ratio_var, "16:9"},          {&vs.duration_var, "8"},
      {&vs.resolution_var, "720p"},     {&vs.audio_var, "1"},
      {&vs.concurrency_var, "20"},      {&vs.prompt_count_var, "10"},
      {&vs.image_dir_var, ""},          {&vs.output_dir_var, "/主窗口/输出"},
      {&vs.status_var, "等待开始"},     {&vs.prompt_info_var, "文生视频：每段提示词生成1条视频"},
  };
  for (const auto& [name, value] : defaults) EXPECT_EQ(var(*name), value) << *name;
  EXPECT_EQ(eval({ws.prompt_text, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(pane(w), "");
  EXPECT_EQ(state(ws.image_entry), "disabled");
  EXPECT_EQ(state(ws.image_btn), "disabled");
  EXPECT_TRUE(idle(w));
  EXPECT_EQ(state(ws.log_text), "disabled");
  EXPECT_EQ(eval({ws.ratio_box, "cget", "-values"}), "16:9 9:16 1:1 21:9 3:4 4:3");
  EXPECT_EQ(eval({ws.model_box, "cget", "-state"}), "normal");  // a model may be typed in
  EXPECT_EQ(eval({ws.resolution_box, "cget", "-state"}), "readonly");
  EXPECT_EQ(eval({ws.duration_spin, "cget", "-from"}), "4");

  // An emit before any run reaches the pane only.
  w.emit("窗口已就绪");
  // The line reaches the pane through the event loop, so it is waited for. The "] " in front ties
  // the text to the end of the bracketed prefix.
  ASSERT_TRUE(pump_until([&] { return pane_has(w, "] 窗口已就绪"); })) << pane(w);
  EXPECT_FALSE(w.run_log_file());
}

TEST_F(VideoWindowTest, StoredRecordOpensAndCloseSavesIt) {
  // The settings in memory and the file are made to disagree on purpose: dark against light, 中文
  // against English. The window must open from memory, yet saving must keep the file's values for
  // fields that are not its own.
  app_->window_settings().set_setting("ui_theme", "dark");
  app_->window_settings().set_setting("video_generation", ojson::parse(R"({"mode": "图生视频", "model": "seedance-2.0",
      "aspect_ratio": "9:16", "duration": 30, "resolution": "480p", "audio": false, "concurrency": 35,
      "image_dir": "/refs", "output_dir": "", "prompt_count": -3, "prompts": "  一\n\n  二  \n", "language": "中文"})"));
  // Written straight to disk after the two set_setting calls, so it is what the file holds when
  // the window saves.
  testing::write_file(runtime_.path() / "settings.json",
                      R"({"ui_theme": "light", "video_generation": {"model": "x", "language": "English"}})");
  VideoGenerationWindow& w = open();
  settle();
  const auto& vs = w.variables();
  EXPECT_EQ(var(vs.mode_var), "图生视频");
  EXPECT_EQ(var(vs.duration_var), "30");
  // Numbers outside the range do not reach the boxes: the stored 35 shows as 20, and the prompt
  // count of -3 shows as 1.
  EXPECT_EQ(var(vs.concurrency_var), "20");
  EXPECT_EQ(var(vs.prompt_count_var), "1");
  EXPECT_EQ(var(vs.output_dir_var), "");
  EXPECT_EQ(var(vs.audio_var), "0");
  // The prompts come back exactly as stored, with outer spaces and the blank line, because
  // splitting into paragraphs belongs to the start of a run.
  EXPECT_EQ(eval({w.widgets().prompt_text, "get", "1.0", "end-1c"}), "  一\n\n  二  \n");
  EXPECT_EQ(state(w.widgets().image_entry), "normal");

  app_->variables().set(vs.model_var, "  my-model  ");
  w.save_video_settings();
  w.close_video_window();
  settle();
  EXPECT_FALSE(w.exists());
  ojson file = load_settings(runtime_.path());
  // Read afresh: the file's other keys, not the window's copy of them.
  EXPECT_EQ(file["ui_theme"], "light") << file.dump();
  ASSERT_TRUE(file.contains("video_generation")) << file.dump();
  const ojson& record = file["video_generation"];
  // The model name is trimmed on saving, from "  my-model  " to "my-model", while the prompts keep
  // their spaces.
  EXPECT_EQ(record["model"], "my-model");
  EXPECT_EQ(record["prompts"], "  一\n\n  二  \n");
  EXPECT_EQ(record["duration"], 30);
  EXPECT_EQ(record["language"], "English");  // the main window's own field, as the file held it
  // Saving also refreshes the copy in memory from the file, so the "dark" set above is gone and
  // the two agree again.
  EXPECT_EQ(app_->window_settings().settings(), file);
}

// A duration that is no number makes the record impossible to build. The window must still close,
// and the file must stay the same byte for byte rather than get a partial record.
TEST_F(VideoWindowTest, CloseWithLettersInABoxWritesNothing) {
  VideoGenerationWindow& w = open();
  const std::string before = testing::read_file(runtime_.path() / "settings.json");
  app_->variables().set(w.variables().duration_var, "八秒");
  w.close_video_window();
  settle();
  EXPECT_FALSE(w.exists());
  EXPECT_EQ(testing::read_file(runtime_.path() / "settings.json"), before);
}

TEST_F(VideoWindowTest, ModeSwitchChoosersAndOpenOutput) {
  VideoGenerationWindow& w = open();
  const auto& ws = w.widgets();
  const auto& vs = w.variables();
  press(ws.image_radio);
  EXPECT_EQ(var(vs.mode_var), "图生视频");
  EXPECT_EQ(state(ws.image_entry), "normal");
  EXPECT_EQ(state(ws.image_btn), "normal");
  EXPECT_EQ(var(vs.prompt_info_var), "图生视频：每张图片生成1条视频");
  press(ws.text_radio);
  EXPECT_EQ(state(ws.image_entry), "disabled");
  EXPECT_EQ(var(vs.prompt_info_var), "文生视频：每段提示词生成1条视频");
  press(ws.image_radio);

  // Answers are used up in order, one for each chooser: a folder and a cancel for the images, then
  // a folder and a cancel for the output.
  dialogs_->folder_answers = {fs::path("/参考/图"), std::nullopt, fs::path("/视频/输出"), std::nullopt};
  press(ws.image_btn);
  EXPECT_EQ(var(vs.image_dir_var), "/参考/图");
  press(ws.image_btn);  // cancelled: unchanged
  EXPECT_EQ(var(vs.image_dir_var), "/参考/图");
  press(ws.output_btn);
  EXPECT_EQ(var(vs.output_dir_var), "/视频/输出");
  press(ws.output_btn);
  EXPECT_EQ(var(vs.output_dir_var), "/视频/输出");
  EXPECT_EQ(calls(), "folder|选择视频参考图文件夹|\nfolder|选择视频参考图文件夹|\n"
                     "folder|选择视频输出文件夹|\nfolder|选择视频输出文件夹|\n");

  // Only an existing folder is opened.
  testing::write_file(work_.path() / "a-file.txt", "x");
  // An empty path, a missing one and a plain file cover the three ways a text can fail to be a
  // folder. The file matters because a test for mere existence would let it through.
  for (const fs::path& text : {fs::path(""), work_.path() / "missing", work_.path() / "a-file.txt"}) {
    app_->variables().set(vs.output_dir_var, text.string());
    press(ws.open_btn);
  }
  EXPECT_TRUE(opened.empty());
  app_->variables().set(vs.output_dir_var, work_.path().string());
  press(ws.open_btn);
  EXPECT_EQ(opened, (std::vector<fs::path>{work_.path()}));

  // The desktop's own opener on a desktop with no program for a folder: said
  // in a box, as the main window's buttons say it.
  testing::TempDir bin;
  testing::FakeOpener opener(bin.path());
  // The fake opener exits with code 4, and the same number must appear at the end of the message
  // below.
  opener.fail_with(4);
  // An empty hook sends the window back to the desktop's opener, here the fake one, in place of
  // the recorder that open() installed.
  w.open_folder = {};
  dialogs_->calls.clear();
  press(ws.open_btn);
  // The opener's exit code comes in after the press has returned, so the box is waited for while
  // events are pumped.
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].title, "打开失败");
  EXPECT_EQ(dialogs_->calls[0].message, "无法打开文件夹：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"1|" + work_.path().string()});
}

TEST_F(VideoWindowTest, ThreeTextVideosRunToTheirEnd) {
  testing::serve_videos(relay, 3, kWindowVideoBytes);
  VideoGenerationWindow& w = open();
  const fs::path out = work_.path() / "视频";
  app_->variables().set(w.variables().output_dir_var, out.string());
  // Two at a time for three videos means the third has to wait until one of the first two gives up
  // its place.
  app_->variables().set(w.variables().concurrency_var, "2");
  // A line already in the pane before the start, so the test can see that the start removes it.
  w.emit("上一轮的行");
  ASSERT_TRUE(pump_until([&] { return pane_has(w, "上一轮的行"); }));
  // Blank lines and outer spaces add no video: this text yields three prompts, which match the
  // three replies the relay has ready.
  type_prompts(w, "旋转展示茶杯\n\n花瓶特写\n\n  台灯  ");
  press(w.widgets().start_btn);
  EXPECT_TRUE(dialogs_->calls.empty()) << calls();
  // Checked before any event is pumped: the start button goes off within the press itself, so a
  // quick second press cannot start another run.
  EXPECT_EQ(state(w.widgets().start_btn), "disabled");
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w); })) << pane(w) << calls();
  settle();

  EXPECT_EQ(saved_videos(out),
            (std::vector<std::string>{"text_video_00001.mp4", "text_video_00002.mp4", "text_video_00003.mp4"}));
  EXPECT_EQ(relay.post_count(), 3u);
  // The bar counts finished videos and its maximum is the number of tasks, so a complete run
  // stands at 3 of 3.
  EXPECT_EQ(eval({w.widgets().video_progress, "cget", "-value"}), "3");
  EXPECT_EQ(eval({w.widgets().video_progress, "cget", "-maximum"}), "3");
  EXPECT_EQ(var(w.variables().status_var), "全部结束 · 成功3 · 失败0");
  const std::string shown = pane(w);
  EXPECT_EQ(shown.find("上一轮的行"), std::string::npos) << "the start empties the pane";
  // The lines are looked up one by one and not compared in order, because with two videos at once
  // the order in which they finish is not fixed.
  const std::vector<std::string> lines = {"提交第 1 个任务：text_video_00001.mp4", "提交第 3 个任务：text_video_00003.mp4",
                                          "完成并保存：" + (out / "text_video_00002.mp4").string(),
                                          "全部结束：成功 3，失败 0，未提交 0。"};
  // The last line has no newline after it, since pane() cuts off the widget's own, so it is
  // matched at the end of the text.
  for (const std::string& line : lines)
    EXPECT_TRUE(pane_has(w, "] " + line + "\n") || shown.ends_with("] " + line)) << line << "\n" << shown;

  const std::string log = run_log(w);
  EXPECT_NE(log.find("] 开始运行，模式：文生视频"), std::string::npos) << log;
  EXPECT_NE(log.find("] 全部结束：成功 3，失败 0，未提交 0。"), std::string::npos) << log;
  EXPECT_NE(log.find("] 提交第 2 个任务：text_video_00002.mp4"), std::string::npos) << log;
  // The run's record is written at its start.
  EXPECT_EQ(load_settings(runtime_.path())["video_generation"]["concurrency"], 2);
}

TEST_F(VideoWindowTest, ImageToVideoScansOffTheTkThreadAndSendsDataUris) {
  testing::serve_videos(relay, 2, kWindowVideoBytes);
  VideoGenerationWindow& w = open();
  const fs::path refs = work_.path() / "参考";
  // A subfolder and an upper-case extension: the scan must go down into folders and ignore case.
  // The text file further down must be passed over.
  testing::write_file(refs / "b/杯子.PNG", "png-bytes");
  testing::write_file(refs / "a.jpg", "jpg-bytes");
  testing::write_file(refs / "notes.txt", "x");
  const fs::path out = work_.path() / "出";
  auto& vars = app_->variables();
  vars.set(w.variables().mode_var, "图生视频");
  vars.set(w.variables().output_dir_var, out.string());

  // An empty folder refuses the start, after the output folder was made.
  fs::create_directories(work_.path() / "空");
  vars.set(w.variables().image_dir_var, (work_.path() / "空").string());
  type_prompts(w, "展示");
  press(w.widgets().start_btn);
  // The folder is read off the Tk thread, so this warning comes after the press has returned. Both
  // the dialog and the end of the busy state are awaited before the next start.
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty() && !w.busy(); }));
  EXPECT_EQ(calls(), "warning|缺少参考图|文件夹中没有 png/jpg/webp 图片。\n");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(idle(w));
  dialogs_->calls.clear();

  vars.set(w.variables().image_dir_var, refs.string());
  press(w.widgets().start_btn);
  EXPECT_EQ(state(w.widgets().start_btn), "disabled");  // while the folder is read
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w); })) << pane(w) << calls();
  settle();
  EXPECT_TRUE(dialogs_->calls.empty()) << calls();
  // In image mode a video is named after its picture without the folder, so b/杯子.PNG becomes
  // 杯子.mp4.
  EXPECT_EQ(saved_videos(out), (std::vector<std::string>{"a.mp4", "杯子.mp4"}));
  std::vector<std::string> uris;
  for (const auto& r : relay.requests(testing::VIDEO_RELAY_PATH))
    if (r.method == "POST") uris.push_back(ojson::parse(r.body)["reference_image_urls"][0]);
  // The two videos run side by side and their requests may reach the relay in either order, so the
  // list is sorted before it is compared.
  std::sort(uris.begin(), uris.end());
  // The payloads are the base64 of "jpg-bytes" and "png-bytes". The media type follows the
  // extension whatever its case, so .PNG gives image/png.
  EXPECT_EQ(uris, (std::vector<std::string>{"data:image/jpeg;base64,anBnLWJ5dGVz", "data:image/png;base64,cG5nLWJ5dGVz"}));
  EXPECT_NE(run_log(w).find("开始运行，模式：图生视频"), std::string::npos);
}

// The reply to a create never came: the next Start asks, with "no" as the
// default, which sends nothing and holds at every later Start without asking
// again; "yes" sends the video once more.
TEST_F(VideoWindowTest, AVideoSentWithoutAReplyIsAskedAboutOnceAtTheNextStart) {
  // The relay takes in the request and then drops the connection, so the client cannot tell
  // whether a paid video was created.
  relay.script_post({ProviderReply::failing(testing::ProviderFault::reset_after_request)});
  VideoGenerationWindow& w = open();
  const fs::path out = work_.path() / "视频";
  app_->variables().set(w.variables().output_dir_var, out.string());
  type_prompts(w, "旋转展示茶杯");
  press(w.widgets().start_btn);
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w); })) << pane(w) << calls();
  // One POST and no more: a create without a reply is not tried again within the run, because that
  // could pay twice for the same video.
  ASSERT_EQ(relay.post_count(), 1u);
  EXPECT_TRUE(dialogs_->calls.empty()) << calls();

  // The first pass has no answer queued, so the dialog falls to its default, no. The second has a
  // "yes" waiting that must stay unused. The recorded calls are not cleared between passes, so a
  // size of 1 after the second proves that no new question came.
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    // A "yes" ready for a question that must not come again.
    if (again == 1) dialogs_->yes_no_answers.push_back(true);
    press(w.widgets().start_btn);
    ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w) && pane_has(w, "全部结束"); })) << pane(w) << calls();
    ASSERT_EQ(dialogs_->calls.size(), 1u) << calls();
    EXPECT_EQ(dialogs_->calls[0].kind, "yes_no_default_no");
    EXPECT_EQ(dialogs_->calls[0].title, video_run::UNCONFIRMED_VIDEOS_TITLE);
    EXPECT_EQ(dialogs_->calls[0].message, video_run::unconfirmed_videos_question(1));
    EXPECT_EQ(relay.post_count(), 1u) << "sent again";
    EXPECT_TRUE(pane_has(w, std::string(video_window::UNCONFIRMED_LINE) + "text_video_00001.mp4")) << pane(w);
    EXPECT_TRUE(saved_videos(out).empty());
  }
  // The "yes" from the second pass is still queued. It is dropped here so that it cannot answer a
  // later question by accident.
  dialogs_->yes_no_answers.clear();

  // Another video cut off the same way, and "yes" at the question.
  relay.script_post({ProviderReply::failing(testing::ProviderFault::reset_after_request)});
  // Other prompt text makes another task, so this start asks nothing about the earlier video and
  // sends its own POST, the second in all.
  type_prompts(w, "旋转展示水壶");
  press(w.widgets().start_btn);
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w); })) << pane(w) << calls();
  ASSERT_EQ(relay.post_count(), 2u);
  testing::serve_videos(relay, 1, kWindowVideoBytes);
  dialogs_->yes_no_answers.push_back(true);
  press(w.widgets().start_btn);
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w) && !saved_videos(out).empty(); })) << pane(w) << calls();
  // Two questions over the whole test, one for each video that went unanswered.
  EXPECT_EQ(dialogs_->calls.size(), 2u) << calls();
  // One POST for the first video and two for the second: the one cut off and the one sent again
  // after "yes".
  EXPECT_EQ(relay.post_count(), 3u);
  EXPECT_EQ(saved_videos(out), (std::vector<std::string>{"text_video_00001.mp4"}));
}

TEST_F(VideoWindowTest, RefusalWarnsAndChangesNothing) {
  VideoGenerationWindow& w = open();
  const std::string before = testing::read_file(runtime_.path() / "settings.json");
  app_->variables().set(w.variables().output_dir_var, (work_.path() / "o").string());
  // Spaces and newlines alone count as no prompt. The warning comes within the press, so nothing
  // has to be pumped before it is checked.
  type_prompts(w, "   \n  ");
  press(w.widgets().start_btn);
  EXPECT_EQ(calls(), "warning|缺少提示词|请至少输入一段视频提示词。\n");
  type_prompts(w, "好");
  app_->variables().set(w.variables().duration_var, "16");
  press(w.widgets().start_btn);
  EXPECT_EQ(dialogs_->calls.back().title, "时长错误");
  EXPECT_TRUE(idle(w));
  EXPECT_FALSE(w.run_log_file());
  // A refused start must leave no trace: settings unchanged, no run log, no output folder and no
  // request. The checks on the input therefore have to come before each of these steps.
  EXPECT_EQ(testing::read_file(runtime_.path() / "settings.json"), before);
  EXPECT_FALSE(fs::exists(work_.path() / "o"));
  EXPECT_EQ(relay.post_count(), 0u);
}

TEST_F(VideoWindowTest, AFailureAfterTheRunningStateGivesTheButtonsBack) {
  VideoGenerationWindow& w = open();
  // A folder whose path is as long as the system allows: the existence test
  // of the first output name fails, after the window shows "running".
  fs::path out = work_.path();
  while (out.string().size() + 201 < 4080) out /= std::string(200, 'd');
  // Fills the path up to exactly 4080 characters: the length so far, one slash, then the e's. That
  // can still be created under Linux's limit of 4096, but "/text_video_00001.mp4" adds 21 and
  // makes 4101, which is too long.
  out /= std::string(4080 - out.string().size() - 1, 'e');
  fs::create_directories(out);
  app_->variables().set(w.variables().output_dir_var, out.string());
  type_prompts(w, "一段");
  press(w.widgets().start_btn);
  // No events are pumped before this check: the failure happens inside the press, which has to
  // undo the running state before it returns.
  EXPECT_TRUE(idle(w));
  EXPECT_EQ(var(w.variables().status_var), "等待开始");
  EXPECT_FALSE(w.busy());
  ASSERT_TRUE(pump_until([&] { return pane_has(w, "视频任务未能开始："); })) << pane(w);
  EXPECT_NE(run_log(w).find("视频任务未能开始："), std::string::npos);
  EXPECT_EQ(relay.post_count(), 0u);
}

TEST_F(VideoWindowTest, StopLetsTheVideosInFlightFinish) {
  // Replies for all four videos are ready, so the two that are not sent are held back by Stop and
  // not by a relay with nothing to give.
  testing::serve_videos(relay, 4, kWindowVideoBytes);
  for (const char* id : {"t1", "t2"})
    relay.script_task(id, {VideoRelayFake::status(id, "processing"), VideoRelayFake::done(id)});
  clock.on_pause = [this](std::size_t) { gate.pause(); };
  VideoGenerationWindow& w = open();
  const fs::path out = work_.path() / "停";
  app_->variables().set(w.variables().output_dir_var, out.string());
  app_->variables().set(w.variables().concurrency_var, "2");
  type_prompts(w, "一\n二\n三\n四");
  press(w.widgets().start_btn);
  // Each video first answers "processing" and so pauses before it asks again. Two arrivals at the
  // gate mean that both places are taken by videos in flight.
  ASSERT_TRUE(pump_until([&] { return gate.reached() >= 2; })) << pane(w);
  // Stop is pressed while both videos are still held. Were the gate opened first, one could finish
  // and its place could go to the third prompt before the stop took effect.
  press(w.widgets().stop_btn);
  EXPECT_EQ(var(w.variables().status_var), "正在停止新任务；已取得 task_id 的任务继续轮询并保存");
  EXPECT_EQ(state(w.widgets().stop_btn), "disabled");
  EXPECT_EQ(state(w.widgets().start_btn), "disabled");
  gate.open();
  ASSERT_TRUE(pump_until([&] { return !w.busy() && idle(w); })) << pane(w);
  settle();
  // Two POSTs for four prompts; the other two are counted as 未提交 2 in the run log's summary.
  EXPECT_EQ(relay.post_count(), 2u);
  EXPECT_EQ(saved_videos(out), (std::vector<std::string>{"text_video_00001.mp4", "text_video_00002.mp4"}));
  EXPECT_EQ(var(w.variables().status_var), "已停止新任务 · 成功2 · 失败0");
  EXPECT_TRUE(pane_has(w, "用户停止：不再提交新任务，已创建的异步任务继续轮询。")) << pane(w);
  EXPECT_NE(run_log(w).find("已停止新任务：成功 2，失败 0，未提交 2。"), std::string::npos) << run_log(w);
}

TEST_F(VideoWindowTest, ClosingDuringARunWritesTheSummaryToTheRunLogOnly) {
  testing::serve_videos(relay, 3, kWindowVideoBytes);
  relay.script_task("t1", {VideoRelayFake::status("t1", "processing"), VideoRelayFake::done("t1")});
  clock.on_pause = [this](std::size_t) { gate.pause(); };
  VideoGenerationWindow& w = open();
  const fs::path out = work_.path() / "关";
  app_->variables().set(w.variables().output_dir_var, out.string());
  app_->variables().set(w.variables().concurrency_var, "1");
  type_prompts(w, "一\n二\n三");
  press(w.widgets().start_btn);
  ASSERT_TRUE(pump_until([&] { return gate.reached() >= 1; })) << pane(w);
  // The path is taken while the window is still open and the run is going, so the log can be read
  // after both have ended.
  const fs::path log_file = *w.run_log_file();

  // Closing also stops the run: with one video at a time, the one held at the gate is finished and
  // the two behind it are not sent.
  w.close_video_window();
  settle();
  EXPECT_FALSE(w.exists());
  gate.open();
  ASSERT_TRUE(pump_until([&] { return !w.busy(); }));
  settle();
  // The paid video is still saved; the others were never sent.
  EXPECT_EQ(saved_videos(out), (std::vector<std::string>{"text_video_00001.mp4"}));
  EXPECT_EQ(relay.post_count(), 1u);
  const std::string log = testing::read_file(log_file);
  EXPECT_NE(log.find("已停止新任务：成功 1，失败 0，未提交 2。"), std::string::npos) << log;
  // Nothing of the run ran into the window after it went.
  const std::string main_log = eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"});
  EXPECT_EQ(main_log.find("界面更新失败"), std::string::npos) << main_log;
  EXPECT_EQ(main_log.find("界面异常"), std::string::npos) << main_log;
  EXPECT_EQ(load_settings(runtime_.path())["video_generation"]["concurrency"], 1);
}

TEST_F(VideoWindowTest, TwoWindowsAreIndependent) {
  VideoGenerationWindow& first = open();
  VideoGenerationWindow& second = open();
  EXPECT_NE(first.widgets().win, second.widgets().win);
  // Each window has its own Tk variables, so a change of mode in the first must not reach the
  // second, neither its value nor its image box.
  app_->variables().set(first.variables().mode_var, "图生视频");
  EXPECT_EQ(var(second.variables().mode_var), "文生视频");
  EXPECT_EQ(state(second.widgets().image_entry), "disabled");
  app_->variables().set(first.variables().model_var, "first");
  app_->variables().set(second.variables().model_var, "second");
  // Both windows save under the same settings key, so the one closed last wins. The second closes
  // before the first, which leaves "first" in the file.
  second.close_video_window();
  first.close_video_window();
  EXPECT_EQ(load_settings(runtime_.path())["video_generation"]["model"], "first");  // saved last
}

// The main window's child windows hold a handle to each video window while it
// shows, and to none that closed, whoever still holds its state.
TEST_F(VideoWindowTest, TheChildWindowsHoldEachOpenWindowUntilItCloses) {
  using Open = std::vector<std::shared_ptr<VideoGenerationWindow>>;
  EXPECT_TRUE(app_->child_windows().open_video_generation_windows().empty());
  open();
  open();
  EXPECT_EQ(app_->child_windows().open_video_generation_windows(), (Open{windows[0], windows[1]}));
  // The fixture's vector still owns this window, so its leaving the list must come from the close
  // and not from the object being destroyed.
  windows[0]->close_video_window();
  EXPECT_EQ(app_->child_windows().open_video_generation_windows(), Open{windows[1]});
  open();
  EXPECT_EQ(app_->child_windows().open_video_generation_windows(), (Open{windows[1], windows[2]}));
  // Destroys the Tk window directly, without close_video_window. The list has to drop it on this
  // path too.
  eval({"destroy", windows[2]->widgets().win});
  EXPECT_EQ(app_->child_windows().open_video_generation_windows(), Open{windows[1]});
}

}  // namespace
}  // namespace kestrune
