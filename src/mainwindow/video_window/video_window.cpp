/*
 * Puts up a Tk window that collects video parameters, checks them, starts a background run and
 * shows its log, progress and end. The controls are bound to variables in the main window's store,
 * and a start reads them into plain fields, checks these and turns them into tasks. For a folder
 * of reference images a scan thread comes first, and its result returns to the UI queue before the
 * start goes on. Worker threads touch no widget: they hold the shared link and a weak pointer to
 * the window, and post their changes through the link's mailbox. The window can therefore go in
 * the middle of a run, while the link and the run live on until their threads let go.
 */
#include "mainwindow/video_window/video_window.h"

#include <system_error>
#include <utility>

#include "core/local_time.h"
#include "core/text.h"
#include "core/used_folders.h"
#include "generation/video/pending_video.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/video_run.h"
#include "mainwindow/window_names.h"
#include "platform/process.h"
#include "records/client_messages.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace vw = video_window;
using layout::pad;
using layout::values;

// What the threads of the window's runs share with it. The mailbox hands
// their widget changes to the main window's UI queue until the window goes;
// run-log lines go through the main window's run link, which the main window
// cuts when it goes.
struct VideoGenerationWindow::Link {
  // The post function decides on which queue the widget changes run; open() passes one that wraps
  // the main window's worker sender.
  explicit Link(ui::Mailbox::PostFn post, std::shared_ptr<MainRunLink> app) : mailbox(std::move(post)), app(std::move(app)) {}

  ui::Mailbox mailbox;
  std::shared_ptr<MainRunLink> app;
  // A count, not a flag, because a scan and a worker can overlap. The scan thread posts its result
  // and only then counts itself out, so the UI queue may already have launched the worker: 1 for
  // the scan, 2 with the worker, 1 when the scan ends, 0 when the worker ends.
  std::atomic<int> busy{0};

  // The UI thread sets the path at each start while threads of an earlier run may still be reading
  // it, hence the mutex.
  void set_run_log(fs::path path) {
    std::lock_guard lock(run_log_mutex);
    run_log = std::move(path);
  }
  // Returns a copy, so the lock is held for the copying alone and not while a line is written to
  // the file.
  std::optional<fs::path> current_run_log() {
    std::lock_guard lock(run_log_mutex);
    return run_log;
  }

  // `own`: one of the window's own lines, its names and paths kept as
  // written (what it holds from outside was worded when it was built);
  // otherwise a line from outside, in public wording.
  void emit(const std::string& message, bool own, std::weak_ptr<VideoGenerationWindow> window) {
    // The pane text is worded here, on the calling thread, and the posted closure carries only the
    // finished string. The run log below gets its text from the original message, not from this
    // one.
    std::string shown = own ? line_text(message) : public_display_text(message);
    mailbox.sender().post([window = std::move(window), shown = std::move(shown)] {
      if (auto w = window.lock()) w->append_log(shown);
    });
    // The path is fetched before the main window's mutex is taken, so this function does not hold
    // both locks at once. Before the first run there is no path, and the line goes to the pane
    // alone.
    const std::optional<fs::path> file = current_run_log();
    if (!file) return;
    // Held until the line is written. The pointer is tested under the same lock that guards it, so
    // the main window cannot cut the link between the test and the write.
    std::lock_guard lock(app->mutex);
    if (!app->app) return;
    if (own)
      app->app->write_run_log_own(*file, own_line(message));
    else
      app->app->write_run_log(*file, message);
  }

 private:
  std::mutex run_log_mutex;
  std::optional<fs::path> run_log;
};

namespace {

// Reads a Tcl boolean held as text. " Yes " becomes "yes" and is true, "2" is a number other than
// zero and is true, "0" is false, and a word that is neither listed nor a number is false.
bool truthy_text(const std::string& value) {
  const std::string v = text::lower(text::strip(value));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (auto n = text::parse_int(v)) return *n != 0;
  return false;
}

}  // namespace

VideoGenerationWindow::VideoGenerationWindow(ProductImageApp& app) : app_(app) {}

// destroyed() normally closes the mailbox earlier. This covers a window whose build() threw before
// the <Destroy> binding was made; link_ is still null if making the link itself threw in open().
VideoGenerationWindow::~VideoGenerationWindow() {
  if (link_) link_->mailbox.close();
}

// The object needs a shared owner before build() runs, because the handlers made there call
// shared_from_this() and weak_from_this(). The constructor is private, which rules out make_shared
// here. The link is also set first, so that any command finds it.
std::shared_ptr<VideoGenerationWindow> VideoGenerationWindow::open(ProductImageApp& app) {
  std::shared_ptr<VideoGenerationWindow> window(new VideoGenerationWindow(app));
  window->link_ = std::make_shared<Link>(
      [sender = app.worker_sender()](std::function<void()> fn) { sender.post(std::move(fn)); },
      app.main_run_link());
  window->build();
  return window;
}

// Wraps `fn` as a Tcl command that returns an empty result. The closure holds a shared pointer to
// the window, so the object stays alive while a widget with such a command exists, even when the
// caller of open() drops its own pointer.
std::string VideoGenerationWindow::handler(const std::string& widget, const std::string& stem,
                                           std::function<void(const std::vector<std::string>&)> fn) {
  // Each command lives as long as its own widget; a failure goes to the main
  // window's callback hook.
  return widgets::widget_command(app_.tk(), widget, stem, [self = shared_from_this(), fn = std::move(fn)](const auto& args) {
    fn(args);
    return std::string();
  });
}

// The order matters: the variables come before the rows, which bind to their Tcl names, and the
// mode trace comes after the rows, because update_mode_ui() configures widgets that build_rows()
// makes.
void VideoGenerationWindow::build() {
  ui::Tk& tk = app_.tk();
  const std::string win = widgets::child_path(".", "videowindow");
  w_.win = win;
  tk.eval({"toplevel", win});
  // At 192 dpi Tk draws text a pixel or two wider than twice its 96-dpi
  // width: at 960 the parameters' rows lacked those pixels and squeezed the
  // ratio box and the concurrency box below what they ask.
  app_.child_windows().prepare(win, "KestruneAI · 视频生成", "1120x820", 972, 700);
  tk.eval({"grid", "columnconfigure", win, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", win, 4, "-weight", 1});
  // The cast is only a test of the kind of dialogs in use. With Tk dialogs the window makes its
  // own set, given this window's path; with any other implementation own_dialogs_ stays empty and
  // dialogs() falls back to the main window's object.
  if (auto* tk_dialogs = dynamic_cast<ui::TkDialogs*>(&app_.dialogs())) {
    (void)tk_dialogs;
    own_dialogs_.emplace(tk, win);
  }

  const vw::OpeningValues saved =
      vw::opening_values(app_.window_settings().settings(), app_.variables().get(window_names::OUTPUT_DIR_VAR));
  // Variables of this window alone, under a prefix no other window shares.
  std::string prefix = tk.unique_name("videowindow");
  // Keeps what follows the last colon: a name such as "::videowindow7" gives the prefix
  // "videowindow7_" and then variables such as "videowindow7_mode". Without a colon rfind gives
  // npos, npos + 1 wraps to 0, and the whole name is kept.
  prefix = prefix.substr(prefix.rfind(':') + 1) + "_";
  auto& vars = app_.variables();
  // Stores the full name in v_ and sets the first value. Numbers go in as text, because the boxes
  // bound to them can hold any text until a start or a save reads them.
  auto make = [&](std::string& name, const char* stem, const std::string& value) {
    name = prefix + stem;
    vars.set(name, value);
  };
  make(v_.mode_var, "mode", saved.mode);
  make(v_.model_var, "model", saved.model);
  make(v_.ratio_var, "ratio", saved.aspect_ratio);
  make(v_.duration_var, "duration", std::to_string(saved.duration));
  make(v_.resolution_var, "resolution", saved.resolution);
  make(v_.audio_var, "audio", saved.audio ? "1" : "0");
  make(v_.concurrency_var, "concurrency", std::to_string(saved.concurrency));
  make(v_.image_dir_var, "image_dir", saved.image_dir);
  make(v_.output_dir_var, "output_dir", saved.output_dir);
  make(v_.prompt_count_var, "prompt_count", std::to_string(saved.prompt_count));
  make(v_.prompt_info_var, "prompt_info", "");
  make(v_.status_var, "status", std::string(vw::IDLE_STATUS));

  build_rows(saved);

  std::weak_ptr<VideoGenerationWindow> weak = weak_from_this();
  // The trace sits in the main window's store and goes with no widget, so it captures a weak
  // pointer; a shared one would keep the window alive until the trace is removed. destroyed()
  // removes it by the id kept here.
  mode_trace_ = vars.trace(v_.mode_var, [weak](const std::string&) {
    if (auto w = weak.lock()) w->update_mode_ui();
  });
  // The mode was set before the trace existed, so the first state of the image controls and the
  // hint has to be set by hand.
  update_mode_ui();

  // Two unplaced frames carry the window-wide commands: a command goes with
  // the widget it was made for.
  const std::string closer = win + ".closer";
  tk.eval({"ttk::frame", closer});
  // A handler for this protocol replaces Tk's own reaction, which is to destroy the window, so
  // close_video_window() has to do that itself.
  tk.eval({"wm", "protocol", win, "WM_DELETE_WINDOW", handler(closer, "video_window_close", [weak](const auto&) {
             if (auto w = weak.lock()) w->close_video_window();
           })});
  // The window's end, seen from a child of its own: a binding on the
  // window's tag would run for every child that goes.
  const std::string watch = win + ".watch";
  tk.eval({"ttk::frame", watch});
  const std::string on_destroy = handler(watch, "video_window_destroyed", [weak](const auto&) {
    if (auto w = weak.lock()) w->destroyed();
  });
  // The leading "+" adds the script to what is already bound on this frame instead of replacing
  // it.
  tk.eval({"bind", watch, "<Destroy>", "+" + layout::script(on_destroy)});
}

// Lays the window out as rows 0 to 5 of one grid column and fills w_ with the widget paths that
// the other methods use. Most controls write straight into the variable store; the prompt box is a
// Tk text widget, which has no such binding, so its content is inserted here and fetched by
// read_fields().
void VideoGenerationWindow::build_rows(const vw::OpeningValues& saved) {
  ui::Tk& tk = app_.tk();
  auto& vars = app_.variables();
  const std::string& win = w_.win;
  auto var = [&](const std::string& name) { return vars.tcl_name(name); };
  std::weak_ptr<VideoGenerationWindow> weak = weak_from_this();
  // A themed button running `method`; its command is made once the button
  // exists, so that it goes with the button.
  auto button = [&](const std::string& path, const char* text, const char* stem,
                    void (VideoGenerationWindow::*method)()) {
    tk.eval({"ttk::button", path, "-text", text});
    tk.eval({path, "configure", "-command", handler(path, stem, [weak, method](const auto&) {
               if (auto w = weak.lock()) ((*w).*method)();
             })});
  };

  // Row 0: the mode.
  const std::string mode_bar = win + ".mode_bar";
  tk.eval({"ttk::labelframe", mode_bar, "-text", "生成模式"});
  tk.eval({"grid", mode_bar, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", pad(14, 7)});
  w_.text_radio = mode_bar + ".text";
  w_.image_radio = mode_bar + ".image";
  // The constant is both the label and the stored value. update_mode_ui() compares the variable
  // with it and continue_start() passes the same text on for the run log, so a change of wording
  // reaches further than the button.
  for (const auto& [radio, mode] : {std::pair{w_.text_radio, vw::TEXT_TO_VIDEO}, {w_.image_radio, vw::IMAGE_TO_VIDEO}}) {
    tk.eval({"ttk::radiobutton", radio, "-text", mode, "-value", mode, "-variable", var(v_.mode_var)});
    tk.eval({"pack", radio, "-side", "left", "-padx", 18, "-pady", 8});
  }
  tk.eval({"ttk::label", mode_bar + ".note", "-text", "异步提交 · 取得 task_id 后持续轮询并自动下载 MP4", "-foreground",
           "#0b5394"});
  tk.eval({"pack", mode_bar + ".note", "-side", "left", "-padx", 20});

  // Row 1: the prompts and the task count.
  const std::string prompt_box = win + ".prompt_box";
  tk.eval({"ttk::labelframe", prompt_box, "-text", "视频提示词 · 每段一条"});
  tk.eval({"grid", prompt_box, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 14, "-pady", 7});
  tk.eval({"grid", "columnconfigure", prompt_box, 0, "-weight", 1});
  w_.prompt_text = prompt_box + ".text";
  tk.eval({"text", w_.prompt_text, "-height", 8, "-wrap", "word", "-undo", 1});
  tk.eval({"grid", w_.prompt_text, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(8, 0), "-pady", 8});
  // The two are wired both ways: the bar moves the text through yview, and the text reports its
  // visible part back through the set command.
  widgets::AutoScrollbar prompt_scroll(tk, prompt_box,
                                       {"-orient", "vertical", "-command", ui::Obj::list({w_.prompt_text, "yview"})});
  tk.eval({"grid", prompt_scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns", "-pady", 8});
  tk.eval({w_.prompt_text, "configure", "-yscrollcommand", prompt_scroll.set_command()});
  tk.eval({w_.prompt_text, "insert", "1.0", saved.prompts});
  // Clears the undo history, so that undo cannot take away the saved prompts just inserted.
  tk.eval({w_.prompt_text, "edit", "reset"});
  const std::string side = prompt_box + ".side";
  tk.eval({"ttk::frame", side});
  tk.eval({"grid", side, "-row", 0, "-column", 2, "-sticky", "n", "-padx", 10, "-pady", 8});
  tk.eval({"ttk::label", side + ".caption", "-text", "任务数量"});
  tk.eval({"pack", side + ".caption", "-side", "top", "-anchor", "w"});
  w_.prompt_count_spin = side + ".count";
  // The limits bind the arrows only; a user can still type any text into a spinbox. That is why
  // the fields stay text until check_start() has looked at them. The duration and concurrency
  // boxes work the same way.
  tk.eval({"ttk::spinbox", w_.prompt_count_spin, "-from", 1, "-to", 10000, "-increment", 1, "-width", 10,
           "-textvariable", var(v_.prompt_count_var)});
  tk.eval({"pack", w_.prompt_count_spin, "-side", "top", "-anchor", "w", "-pady", pad(4, 8)});
  tk.eval({"ttk::label", side + ".hint", "-textvariable", var(v_.prompt_info_var), "-foreground", "#0875d1"});
  tk.eval({"pack", side + ".hint", "-side", "top", "-anchor", "w"});

  // Row 2: the video parameters.
  const std::string params = win + ".params";
  tk.eval({"ttk::labelframe", params, "-text", "视频参数"});
  tk.eval({"grid", params, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", 7});
  // The odd columns take the spare width; in the first row they hold the fields, and the even
  // columns hold their captions.
  for (int column : {1, 3, 5, 7}) tk.eval({"grid", "columnconfigure", params, column, "-weight", 1});
  auto cell = [&](const std::string& widget, int row, int column, const char* sticky, int span = 1) {
    tk.eval({"grid", widget, "-row", row, "-column", column, "-columnspan", span, "-sticky", sticky, "-padx", 8,
             "-pady", 7});
  };
  auto caption = [&](const char* stem, const char* text, int row, int column) {
    const std::string label = params + "." + stem;
    tk.eval({"ttk::label", label, "-text", text});
    cell(label, row, column, "w");
  };
  caption("model_caption", "模型", 0, 0);
  w_.model_box = params + ".model";
  // Left editable, unlike the ratio and resolution boxes, so a model name outside the list can be
  // typed.
  tk.eval({"ttk::combobox", w_.model_box, "-textvariable", var(v_.model_var), "-width", 22, "-values",
           values(vw::MODEL_CHOICES)});
  cell(w_.model_box, 0, 1, "ew");
  caption("ratio_caption", "画幅", 0, 2);
  w_.ratio_box = params + ".ratio";
  tk.eval({"ttk::combobox", w_.ratio_box, "-textvariable", var(v_.ratio_var), "-width", 12, "-state", "readonly",
           "-values", values(vw::RATIO_CHOICES)});
  cell(w_.ratio_box, 0, 3, "ew");
  caption("duration_caption", "时长", 0, 4);
  w_.duration_spin = params + ".duration";
  tk.eval({"ttk::spinbox", w_.duration_spin, "-from", vw::MIN_DURATION, "-to", vw::MAX_DURATION, "-increment", 1,
           "-width", 8, "-textvariable", var(v_.duration_var)});
  cell(w_.duration_spin, 0, 5, "w");
  caption("resolution_caption", "清晰度", 0, 6);
  w_.resolution_box = params + ".resolution";
  tk.eval({"ttk::combobox", w_.resolution_box, "-textvariable", var(v_.resolution_var), "-width", 10, "-state",
           "readonly", "-values", values(vw::RESOLUTION_CHOICES)});
  cell(w_.resolution_box, 0, 7, "ew");
  caption("image_caption", "参考图文件夹", 1, 0);
  w_.image_entry = params + ".image_dir";
  tk.eval({"ttk::entry", w_.image_entry, "-textvariable", var(v_.image_dir_var)});
  // Spans columns 1 to 4, which leaves column 5 for the button that chooses the folder.
  cell(w_.image_entry, 1, 1, "ew", 4);
  w_.image_btn = params + ".image_choose";
  button(w_.image_btn, "选择", "video_window_image_dir", &VideoGenerationWindow::choose_image_dir);
  cell(w_.image_btn, 1, 5, "w");
  w_.audio_check = params + ".audio";
  // The on and off values match the "1" and "0" that build() writes, and truthy_text() reads them
  // back.
  tk.eval({"ttk::checkbutton", w_.audio_check, "-text", "生成原生音频", "-variable", var(v_.audio_var), "-onvalue", 1,
           "-offvalue", 0});
  cell(w_.audio_check, 1, 6, "w");
  const std::string concurrent = params + ".concurrent";
  tk.eval({"ttk::frame", concurrent});
  cell(concurrent, 1, 7, "e");
  tk.eval({"ttk::label", concurrent + ".caption", "-text", "并发 "});
  tk.eval({"pack", concurrent + ".caption", "-side", "left"});
  w_.concurrency_spin = concurrent + ".spin";
  tk.eval({"ttk::spinbox", w_.concurrency_spin, "-from", 1, "-to", vw::MAX_CONCURRENCY, "-increment", 1, "-width", 5,
           "-textvariable", var(v_.concurrency_var)});
  tk.eval({"pack", w_.concurrency_spin, "-side", "left"});

  // Row 3: the output folder.
  const std::string paths = win + ".paths";
  tk.eval({"ttk::labelframe", paths, "-text", "输出"});
  tk.eval({"grid", paths, "-row", 3, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", 7});
  tk.eval({"grid", "columnconfigure", paths, 1, "-weight", 1});
  tk.eval({"ttk::label", paths + ".caption", "-text", "输出文件夹"});
  tk.eval({"grid", paths + ".caption", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 7});
  w_.output_entry = paths + ".output_dir";
  tk.eval({"ttk::entry", w_.output_entry, "-textvariable", var(v_.output_dir_var)});
  tk.eval({"grid", w_.output_entry, "-row", 0, "-column", 1, "-sticky", "ew", "-pady", 7});
  w_.output_btn = paths + ".choose";
  button(w_.output_btn, "选择", "video_window_output_dir", &VideoGenerationWindow::choose_output_dir);
  tk.eval({"grid", w_.output_btn, "-row", 0, "-column", 2, "-padx", 6});
  w_.open_btn = paths + ".open";
  button(w_.open_btn, "打开输出", "video_window_open_output", &VideoGenerationWindow::open_output);
  tk.eval({"grid", w_.open_btn, "-row", 0, "-column", 3, "-padx", 6});

  // Row 4: the log, which takes the window's extra height.
  const std::string log_box = win + ".log_box";
  tk.eval({"ttk::labelframe", log_box, "-text", "视频运行日志"});
  tk.eval({"grid", log_box, "-row", 4, "-column", 0, "-sticky", "nsew", "-padx", 14, "-pady", 7});
  tk.eval({"grid", "columnconfigure", log_box, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", log_box, 0, "-weight", 1});
  w_.log_text = log_box + ".text";
  tk.eval({"text", w_.log_text, "-height", 12, "-wrap", "word", "-state", "disabled"});
  tk.eval({"grid", w_.log_text, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(8, 0), "-pady", 8});
  widgets::AutoScrollbar log_scroll(tk, log_box,
                                    {"-orient", "vertical", "-command", ui::Obj::list({w_.log_text, "yview"})});
  tk.eval({"grid", log_scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns", "-pady", 8});
  tk.eval({w_.log_text, "configure", "-yscrollcommand", log_scroll.set_command()});

  // Row 5: progress, status and the run buttons.
  const std::string bottom = win + ".bottom";
  tk.eval({"ttk::frame", bottom});
  tk.eval({"grid", bottom, "-row", 5, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", pad(7, 14)});
  tk.eval({"grid", "columnconfigure", bottom, 0, "-weight", 1});
  w_.video_progress = bottom + ".progress";
  tk.eval({"ttk::progressbar", w_.video_progress, "-mode", "determinate", "-value", 0});
  tk.eval({"grid", w_.video_progress, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad(0, 10)});
  w_.status_label = bottom + ".status";
  tk.eval({"ttk::label", w_.status_label, "-textvariable", var(v_.status_var), "-foreground", "#0b5394"});
  tk.eval({"grid", w_.status_label, "-row", 0, "-column", 1, "-padx", 8});
  w_.start_btn = bottom + ".start";
  button(w_.start_btn, "开始生成视频", "video_window_start", &VideoGenerationWindow::start_video);
  tk.eval({"grid", w_.start_btn, "-row", 0, "-column", 2, "-padx", 5});
  w_.stop_btn = bottom + ".stop";
  button(w_.stop_btn, "停止", "video_window_stop", &VideoGenerationWindow::stop_video);
  // No run exists yet; continue_start() enables the button once there is one to stop.
  set_state(w_.stop_btn, "disabled");
  tk.eval({"grid", w_.stop_btn, "-row", 0, "-column", 3, "-padx", 5});
}

// gone_ is tested first, so once destroyed() has run the answer comes without a call into Tk.
bool VideoGenerationWindow::exists() const {
  return !gone_ && app_.tk().eval({"winfo", "exists", w_.win}) == "1";
}

ui::Dialogs& VideoGenerationWindow::dialogs() { return own_dialogs_ ? *own_dialogs_ : app_.dialogs(); }

void VideoGenerationWindow::set_state(const std::string& widget, const char* state) {
  app_.tk().eval({widget, "configure", "-state", state});
}

// A disabled text widget ignores inserts from code as well as from the keyboard, so the pane is
// opened for the insert and closed again after it. A line appears as "[14:03:09] text", and the
// pane scrolls to show it.
void VideoGenerationWindow::append_log(const std::string& line) {
  if (!exists()) return;
  ui::Tk& tk = app_.tk();
  tk.eval({w_.log_text, "configure", "-state", "normal"});
  tk.eval({w_.log_text, "insert", "end", "[" + format_local_now("%H:%M:%S") + "] " + line + "\n"});
  tk.eval({w_.log_text, "see", "end"});
  tk.eval({w_.log_text, "configure", "-state", "disabled"});
}

void VideoGenerationWindow::emit(const std::string& message) { link_->emit(message, false, weak_from_this()); }

bool VideoGenerationWindow::busy() const { return link_->busy.load() > 0; }

std::optional<fs::path> VideoGenerationWindow::run_log_file() const { return link_->current_run_log(); }

// Runs once from build() and then on each change of the mode variable. In text mode the folder
// controls are only disabled; the folder stays in its variable and is there again when the mode
// changes back.
void VideoGenerationWindow::update_mode_ui() {
  if (!exists()) return;
  const bool image_mode = app_.variables().get(v_.mode_var) == vw::IMAGE_TO_VIDEO;
  set_state(w_.image_entry, image_mode ? "normal" : "disabled");
  set_state(w_.image_btn, image_mode ? "normal" : "disabled");
  app_.variables().set(v_.prompt_info_var, vw::mode_hint(image_mode));
}

void VideoGenerationWindow::choose_image_dir() {
  // A dialog that returns no folder leaves the variable as it was.
  if (auto chosen = dialogs().choose_folder("选择视频参考图文件夹")) app_.variables().set(v_.image_dir_var, chosen->string());
}

void VideoGenerationWindow::choose_output_dir() {
  if (auto chosen = dialogs().choose_folder("选择视频输出文件夹")) app_.variables().set(v_.output_dir_var, chosen->string());
}

void VideoGenerationWindow::open_output() {
  const std::string text = app_.variables().get(v_.output_dir_var);
  if (text.empty()) return;
  // The report comes through the window's own mailbox, which closes with it.
  ui::open_folder_reporting(fs::path(text), link_->mailbox.sender(), ui::open_failure_box(dialogs()), open_folder);
}

// Takes one snapshot of the controls for a start or a save. Numbers are passed on as typed, since
// judging them is left to the rules; only the audio box is turned into a bool here.
vw::Fields VideoGenerationWindow::read_fields() {
  auto& vars = app_.variables();
  vw::Fields f;
  f.mode = vars.get(v_.mode_var);
  f.model = vars.get(v_.model_var);
  f.aspect_ratio = vars.get(v_.ratio_var);
  f.duration = vars.get(v_.duration_var);
  f.resolution = vars.get(v_.resolution_var);
  f.audio = truthy_text(vars.get(v_.audio_var));
  f.concurrency = vars.get(v_.concurrency_var);
  f.image_dir = vars.get(v_.image_dir_var);
  f.output_dir = vars.get(v_.output_dir_var);
  f.prompt_count = vars.get(v_.prompt_count_var);
  // Tk keeps a newline of its own at the end of a text widget; "end-1c" leaves it out.
  f.prompts = app_.tk().eval({w_.prompt_text, "get", "1.0", "end-1c"});
  return f;
}

void VideoGenerationWindow::save_video_settings() {
  // The record is made before replace_settings() is called, so when it throws, the main window
  // keeps the settings it had.
  app_.window_settings().replace_settings(vw::save_window_record(read_fields(), app_.runtime_dir()));
}

// Saving has to come before the destroy, because read_fields() takes the prompts from the live
// text widget. The destroy also removes the watch frame, whose binding calls destroyed().
void VideoGenerationWindow::close_video_window() {
  try {
    save_video_settings();
  } catch (...) {
    // Closing asks nothing: a box that holds no number keeps the file as it was.
  }
  stop_event_->set();
  app_.tk().eval({"destroy", w_.win});
}

// Also the path for a window that goes without close_video_window(), for example together with its
// parent; nothing is saved then. gone_ is set first, so exists() is already false for whatever
// follows.
void VideoGenerationWindow::destroyed() {
  if (gone_) return;
  gone_ = true;
  // A run still going hands over nothing more and no longer reaches the
  // window; its lines still reach its run log.
  stop_event_->set();
  link_->mailbox.close();
  app_.variables().untrace(mode_trace_);
}

// ---- start and stop --------------------------------------------------------

void VideoGenerationWindow::start_video() {
  // The first half of a start. A refusal shows its warning and leaves the controls as they were.
  // Text to video goes on at once in continue_start(), while image to video gets there through the
  // scan thread and the UI queue.
  const vw::Fields fields = read_fields();
  auto checked = vw::check_start(fields);
  if (const auto* refusal = std::get_if<vw::Refusal>(&checked)) {
    dialogs().warning(refusal->title, refusal->message);
    return;
  }
  vw::RunValues values = std::move(std::get<vw::RunValues>(checked));
  // Made before the reference checks, and kept when one of them refuses.
  fs::create_directories(values.output_dir);
  note_used_folders({}, values.output_dir);
  if (!values.image_mode) return continue_start(values, {});

  if (auto refusal = vw::reference_folder_refusal(values.image_dir)) {
    dialogs().warning(refusal->title, refusal->message);
    return;
  }
  // A deep folder is read off the Tk thread; Start stays disabled meanwhile.
  set_state(w_.start_btn, "disabled");
  std::weak_ptr<VideoGenerationWindow> weak = weak_from_this();
  auto link = link_;
  // Counted before the thread exists, so busy() shows no gap between the click and the scan. The
  // catch below takes it back when the thread cannot be made.
  ++link->busy;
  try {
    platform::spawn_daemon("VideoReferenceScan", [link, weak, values] {
      std::vector<fs::path> images;
      std::exception_ptr failure;
      try {
        images = vw::scan_reference_images(values.image_dir, values.limit);
      } catch (...) {
        // An exception cannot leave the thread it was thrown on, so it is kept here and thrown
        // again on the UI queue.
        failure = std::current_exception();
      }
      link->mailbox.sender().post([weak, values, images = std::move(images), failure] {
        auto w = weak.lock();
        // The window may have gone during the scan; its result is then dropped and no run starts.
        if (!w || !w->exists()) return;
        // The rest of the start runs from the UI queue, not from the button:
        // its failures go where the button's would have gone.
        try {
          if (failure) {
            // Start was disabled for the scan and has to come back before the error is passed on.
            // On the other branch continue_start() sees to the button itself.
            w->set_state(w->w_.start_btn, "normal");
            std::rethrow_exception(failure);
          }
          w->continue_start(values, images);
        } catch (...) {
          w->app_.report_callback_exception(std::current_exception());
        }
      });
      --link->busy;
    });
  } catch (...) {
    // No scan thread will count itself out or enable the button, so both steps are undone here
    // before the error goes to the command's caller.
    --link->busy;
    set_state(w_.start_btn, "normal");
    throw;
  }
}

// The second half of a start, on the Tk thread. Up to the end of the first try block a failure
// enables Start again and is rethrown. After it the window shows a run, so a failure puts the
// window back to idle and becomes a log line instead.
void VideoGenerationWindow::continue_start(const vw::RunValues& values, const std::vector<fs::path>& images) {
  auto run = std::make_shared<vw::Run>();
  try {
    if (values.image_mode) {
      if (images.empty()) {
        set_state(w_.start_btn, "normal");
        const vw::Refusal refusal = vw::no_images_refusal();
        dialogs().warning(refusal.title, refusal.message);
        return;
      }
      // The scan was already given the limit, so only the text branch below passes it on.
      run->tasks = vw::image_video_tasks(images, values.prompts);
    } else {
      run->tasks = vw::text_video_tasks(values.prompts, values.limit);
    }
    run->values = values;
    // The relay may have made these already: sent again only when the seller
    // says so, asked once; the answer settles their records.
    for (const std::size_t i : vw::held_by_earlier_answer(values, run->tasks)) run->tasks[i].unconfirmed = true;
    // One question covers all such tasks: with 3 of 10 unsure it is asked once, about 3. "No"
    // records a hold for those 3 and marks them unconfirmed, "Yes" leaves them unmarked, and the
    // run goes on with all 10 in its list either way.
    if (const std::vector<std::size_t> unsure = vw::sent_without_reply(values, run->tasks); !unsure.empty()) {
      const bool resend = dialogs().ask_yes_no_default_no(std::string(video_run::UNCONFIRMED_VIDEOS_TITLE),
                                                          video_run::unconfirmed_videos_question(unsure.size()));
      if (!resend)
        for (const std::size_t i : unsure) {
          hold_sent_videos(vw::task_key(values, run->tasks[i]));
          run->tasks[i].unconfirmed = true;
        }
    }
    // Done before anything shows as running, so a failed write ends the start here.
    save_video_settings();
    // Each run gets a fresh event. The former one may still be set from an earlier stop and would
    // stop the new run too. The window and the run share the new one, which is how stop_video()
    // reaches the worker.
    stop_event_ = std::make_shared<platform::StopEvent>();
    run->stop_event = stop_event_;
    // From here on emitted lines go to the new run's file, including the failure line at the end
    // of this method.
    link_->set_run_log(app_.new_run_log_file(app_.variables().get(v_.mode_var)));
  } catch (...) {
    set_state(w_.start_btn, "normal");
    throw;
  }

  ui::Tk& tk = app_.tk();
  const std::size_t total = run->tasks.size();
  // The maximum is the number of tasks, and the sink's progress call sets the value to the count
  // done: 3 of 12 fills a quarter of the bar.
  tk.eval({w_.video_progress, "configure", "-maximum", static_cast<long long>(total), "-value", 0});
  app_.variables().set(v_.status_var, vw::start_status(total));
  set_state(w_.start_btn, "disabled");
  set_state(w_.stop_btn, "normal");
  tk.eval({w_.log_text, "configure", "-state", "normal"});
  tk.eval({w_.log_text, "delete", "1.0", "end"});
  tk.eval({w_.log_text, "configure", "-state", "disabled"});
  try {
    // The run owns the lease, so it lasts as long as the worker's copy of the run, or goes with
    // the run when the launch fails.
    run->names = std::make_shared<OutputReservations::Lease>();
    vw::assign_outputs(run->tasks, run->values.output_dir, *run->names);
    launch(std::move(run));
  } catch (...) {
    // The window already shows "running", yet no worker exists to end it.
    show_idle();
    // Sent as one of the window's own lines because the exception text has already been put into
    // public wording here.
    link_->emit("视频任务未能开始：" + public_display_text(std::current_exception()), true, weak_from_this());
  }
}

// Hands the run to a worker thread. The thread's closure owns the run, the link and the sink but
// holds the window only weakly through the sink, so a running worker does not keep a closed window
// alive.
void VideoGenerationWindow::launch(std::shared_ptr<vw::Run> run) {
  auto link = link_;
  ++link->busy;
  try {
    platform::spawn_daemon("VideoGenerationWorker", [link, run, sink = sink()] {
      // The count goes down in a destructor, so it is also taken back when run_worker() leaves by
      // an exception.
      struct Done {
        std::shared_ptr<Link> link;
        ~Done() { --link->busy; }
      } done{link};
      vw::run_worker(*run, sink);
    });
  } catch (...) {
    // The thread's body did not run, so no Done object exists to lower the count. The error goes
    // on to continue_start(), which shows the window as idle again.
    --link->busy;
    throw;
  }
}

// For a start that failed after the window showed a run. A run that did start ends through the
// sink's `finished`, which shows the status it is given in place of the idle text.
void VideoGenerationWindow::show_idle() {
  set_state(w_.start_btn, "normal");
  set_state(w_.stop_btn, "disabled");
  app_.variables().set(v_.status_var, std::string(vw::IDLE_STATUS));
}

// Makes the callbacks the worker uses. Each holds the link firmly and the window weakly. Log lines
// go through Link::emit(), which also writes the file; progress and the end are only posted, so
// they are dropped once the window has gone.
vw::RunSink VideoGenerationWindow::sink() {
  std::weak_ptr<VideoGenerationWindow> weak = weak_from_this();
  std::shared_ptr<Link> link = link_;
  vw::RunSink s;
  s.emit_own = [link, weak](const std::string& line) { link->emit(line, true, weak); };
  s.emit = [link, weak](const std::string& line) { link->emit(line, false, weak); };
  s.progress = [link, weak](long long done, const std::string& status) {
    link->mailbox.sender().post([weak, done, status] {
      auto w = weak.lock();
      // Tested when the posted call runs, not when it was posted, since the window can go while
      // the call waits in the queue.
      if (!w || !w->exists()) return;
      w->app_.tk().eval({w->w_.video_progress, "configure", "-value", done});
      w->app_.variables().set(w->v_.status_var, status);
    });
  };
  s.finished = [link, weak](const std::string& status) {
    link->mailbox.sender().post([weak, status] {
      auto w = weak.lock();
      if (!w || !w->exists()) return;
      w->app_.variables().set(w->v_.status_var, status);
      w->set_state(w->w_.start_btn, "normal");
      w->set_state(w->w_.stop_btn, "disabled");
    });
  };
  return s;
}

// Only asks for the stop and returns without waiting. Start stays disabled until the worker
// reports its end through `finished`, so a second run cannot be started from this window while the
// first winds down.
void VideoGenerationWindow::stop_video() {
  stop_event_->set();
  set_state(w_.stop_btn, "disabled");
  app_.variables().set(v_.status_var, std::string(vw::STOPPING_STATUS));
  link_->emit(std::string(vw::STOP_LINE), true, weak_from_this());
}

}  // namespace kestrune
