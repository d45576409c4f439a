#include "tools/batch_page/batch_image_tool.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "generation/imaging/picture_workers.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "tools/batch_page/batch_tables.h"
#include "tools/fileops/batch_convert.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/batch_runs.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/namesearch/image_name_search_page.h"
#include "tools/runner/runner_batch.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "ui/fonts.h"
#include "ui/photo.h"
#include "widgets/widget_support.h"

namespace kestrune::tools {

namespace fs = std::filesystem;
using batch_page::MODES;
using ui::Obj;
using ui::Words;

namespace {

constexpr const char* BG = "#1b1b1b";
constexpr const char* PANEL = "#292929";

}  // namespace

// Log lines from any thread, written on the Tk thread: the wording is made on
// the calling thread, and the lines that gather before the Tk thread gets to
// them go into the log in one insertion.
struct LogQueue {
  std::function<void(std::function<void()>)> post;
  std::function<void(const std::string&)> write;  // Tk thread; set once the log exists
  std::mutex mutex;
  std::string pending;

  // A line whose text may come from outside (a failure's own message): in
  // public wording, which reduces any failure to its code. Worded once: a
  // second pass would see the names a line marks as its own without their
  // marks.
  void append(const std::string& text) { put(public_display_text(text)); }
  // One of the page's own lines about the seller's files, made from what the
  // program wrote itself (its folders and file names, its own reasons): shown
  // as it is. Public wording would reduce it to a code for a word that reads
  // like a failure ("中断") and cut a folder such as "my.shop" out as a host.
  void append_own(const std::string& own_line) { put(without_own_marks(own_line)); }

  void put(const std::string& line) {
    if (line.empty() || !post) return;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = pending.empty();
      pending += line + "\n";
    }
    if (first) post([queue = shared_from_this_weak()] {
      auto q = queue.lock();
      if (!q) return;
      std::string lines;
      {
        std::lock_guard lock(q->mutex);
        lines.swap(q->pending);
      }
      if (q->write && !lines.empty()) q->write(lines);
    });
  }
  std::weak_ptr<LogQueue> self;
  std::weak_ptr<LogQueue> shared_from_this_weak() const { return self; }
};

// What a start hands to its worker: the form as it stood at the press, so
// that a card opened or a format chosen during the batch changes nothing of it.
struct BatchJob {
  std::string mode, group_kind, group_count;
  fs::path source, output;
  BatchSnapshot snapshot;
  std::string resize_mode, width, height, percent;
  RenameSettings rename;
  std::string runner_level, runner_text_mode, runner_text, runner_text_layout;
  int runner_concurrency = 20;
  std::shared_ptr<platform::StopEvent> stop;
  std::function<void(std::string_view)> main_log;  // the main window's log
};

// The worker's way to the page: every change of a widget is a call posted to
// the Tk thread, in order, which finds the page only if it still exists.
struct PageLink {
  std::function<void(std::function<void()>)> post;
  std::weak_ptr<BatchImageTool::State> page;
  std::shared_ptr<LogQueue> log;

  void on_page(std::function<void(BatchImageTool::State&)> change) const {
    if (!post) return;
    post([page = page, change = std::move(change)] {
      if (auto st = page.lock()) change(*st);
    });
  }
};

struct BatchImageTool::State {
  ui::Tk& tk;
  std::string path;
  BatchToolHost host;
  std::string command;  // the page's one Tcl command: a verb, then its words
  std::weak_ptr<State> self_;
  std::string mode = "rename";
  // The stop order of the current batch; each start makes a new one.
  std::shared_ptr<platform::StopEvent> stop_event = std::make_shared<platform::StopEvent>();
  bool running = false;  // Tk thread only
  std::shared_ptr<LogQueue> log_queue;
  BatchPageWidgets w;
  BatchPageVariables v;
  std::vector<std::pair<widgets::RoundedPanel, widgets::RoundedButton>> cards;
  std::vector<widgets::RoundedButton> folder_buttons;
  std::optional<BatchFolderCard> source_panel, output_panel;
  std::optional<widgets::RoundedEntry> source_entry, output_entry;
  std::optional<widgets::RoundedPanel> params, log_panel, preview_panel;
  std::optional<widgets::RoundedButton> back, start_btn, stop_btn;
  std::unique_ptr<namesearch::ImageNameSearchPage> search_page;
  std::vector<fs::path> runner_preview_paths;
  // Thumbnails by file, size and modification time; null for a file that
  // cannot be shown. Decoded on the picture workers, used on the Tk thread.
  std::map<std::string, std::shared_ptr<ui::Photo>> thumbnails;
  std::set<std::string> thumbnails_pending;
  std::vector<std::shared_ptr<ui::Photo>> runner_preview_refs;  // by tile
  std::vector<std::string> shown_tiles;  // what each tile shows; empty for none
  bool preview_render_posted = false;
  std::unique_ptr<imaging::PictureWorkers> pictures;
  int param_rows_built = 0;  // names each rebuild's widgets apart

  State(ui::Tk& tk, std::string path, BatchToolHost host) : tk(tk), path(std::move(path)), host(std::move(host)) {}

  Obj font(int size, bool bold = false) const { return ui::interface_font(tk, size, bold); }
  std::string get(const std::string& var) const { return tk.eval({"set", var}); }
  void set(const std::string& var, const std::string& text) { tk.eval({"set", var, text}); }
  bool exists(const std::string& widget) const {
    return !widget.empty() && tk.eval({"winfo", "exists", widget}) == "1";
  }
  bool light() const { return host.ui_theme && host.ui_theme() == "light"; }
  // The page's command with a verb, for a widget option or a binding.
  Obj call(std::initializer_list<Obj> words) const {
    std::vector<Obj> all = {command};
    all.insert(all.end(), words.begin(), words.end());
    return Obj::list(all);
  }

  void build(const std::weak_ptr<State>& self);
  void _build_home();
  void _build_task(const std::weak_ptr<State>& self);
  std::pair<BatchFolderCard, widgets::RoundedEntry> _folder_card(const std::string& parent, int col,
                                                               const std::string& title, const std::string& hint,
                                                               const std::string& var,
                                                               std::function<void()> browse,
                                                               const std::weak_ptr<State>& self);
  void dispatch(const std::vector<std::string>& a);
  // A panel's bold title, packed at its top left; returns the label.
  std::string panel_title(const widgets::RoundedPanel& panel, const std::string& title, int below) {
    const std::string label = panel.inner() + ".title";
    tk.eval({"label", label, "-text", title, "-background", PANEL, "-foreground", "#f1f1f1", "-font", font(12, true)});
    tk.eval({"pack", label, "-anchor", "w", "-pady", Obj::list({0, below})});
    return label;
  }

  void open_mode(std::size_t index);
  void show_home();
  void open_name_search();
  void render_params();
  std::string row_label(const std::string& title, int col, int row);
  std::string next_name(const std::string& stem) { return w.param_host + "." + stem + std::to_string(param_rows_built); }
  std::pair<std::string, std::string> _field(const std::string& title, const std::string& var, int col, int row = 0);
  void _spin(const std::string& title, const std::string& var, int col, int row = 0, int maximum = 999999);
  std::pair<std::string, std::string> _combo(const std::string& title, const std::string& var, const Words& values,
                                            int col, int row = 0);
  void sync_size_controls();
  void sync_runner_text_controls();
  void choose_source();
  void choose_output();
  void open_folder(const std::string& value, const std::weak_ptr<State>& self);
  void start();
  static void run_batch(const BatchJob& job, const PageLink& link);
  void render_runner_previews();
  void add_runner_preview(const fs::path& file);
  void post_preview_render();
  void thumbnail_ready(const std::string& key, std::optional<imaging::RgbaPicture> picture);
  void apply_theme(bool light);
  void report_open_failure(const std::string& message);
  std::string width_box, height_box, percent_box;
};

// --- Construction -------------------------------------------------------------

void BatchImageTool::State::build(const std::weak_ptr<State>& self) {
  self_ = self;
  log_queue = std::make_shared<LogQueue>();
  log_queue->self = log_queue;
  log_queue->post = host.post;
  log_queue->write = [self](const std::string& lines) {
    auto st = self.lock();
    if (!st || !st->exists(st->w.log)) return;
    st->tk.eval({st->w.log, "configure", "-state", "normal"});
    st->tk.eval({st->w.log, "insert", "end", lines});
    st->tk.eval({st->w.log, "configure", "-state", "disabled"});
    st->tk.eval({st->w.log, "see", "end"});
  };
  tk.eval({"frame", path, "-background", BG, "-borderwidth", 0, "-highlightthickness", 0});
  command = widgets::widget_command(tk, path, "batch_page", [self](const std::vector<std::string>& a) {
    if (auto st = self.lock()) st->dispatch(a);
    return std::string();
  });
  tk.eval({"grid", "rowconfigure", path, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
  _build_home();
  _build_task(self);
  show_home();
  // What a renaming cut short by a kill left behind is settled by the
  // program's start; once the page exists it looks again, off the Tk thread,
  // so that its own log says what was restored (the start's sweep and this
  // one take turns on the journal folder's lock).
  if (host.post)
    platform::spawn_daemon("重命名恢复", [queue = log_queue] {
      for (const std::string& line : recover_interrupted_renames_report()) queue->append_own(line);
    });
}

void BatchImageTool::State::dispatch(const std::vector<std::string>& a) {
  if (a.empty()) return;
  const std::string& verb = a[0];
  if (verb == "group_kind") {
    render_params();
    apply_theme(light());
  } else if (verb == "size_mode") {
    sync_size_controls();
  } else if (verb == "text_mode") {
    sync_runner_text_controls();
  } else if (verb == "preview_canvas" && a.size() == 2) {
    tk.eval({w.preview_canvas, "itemconfigure", w.preview_window, "-width", a[1]});
    render_runner_previews();
  } else if (verb == "preview_open" && a.size() == 2) {
    const std::size_t at = std::stoul(a[1]);
    if (at < runner_preview_paths.size() && host.open_media_preview) host.open_media_preview(runner_preview_paths[at]);
  } else if (verb == "preview_wheel" && a.size() == 2) {
    tk.eval({w.preview_canvas, "yview", "scroll", std::stoi(a[1]) > 0 ? -1 : 1, "units"});
  } else if (verb == "preview_host") {
    tk.eval({w.preview_canvas, "configure", "-scrollregion", tk.eval({w.preview_canvas, "bbox", "all"})});
  }
}

void BatchImageTool::State::_build_home() {
  w.home = path + ".home";
  w.home_title = w.home + ".title";
  w.home_subtitle = w.home + ".subtitle";
  w.card_grid = w.home + ".cards";
  tk.eval({"frame", w.home, "-background", BG});
  tk.eval({"grid", w.home, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"label", w.home_title, "-text", "批量图片处理", "-background", BG, "-foreground", "#eeeeee", "-font",
           font(20, true)});
  tk.eval({"pack", w.home_title, "-anchor", "w", "-padx", 24, "-pady", Obj::list({34, 5})});
  tk.eval({"label", w.home_subtitle, "-text", "选择需要执行的图片处理任务", "-background", BG, "-foreground", "#929292",
           "-font", font(10)});
  tk.eval({"pack", w.home_subtitle, "-anchor", "w", "-padx", 24});
  tk.eval({"frame", w.card_grid, "-background", BG});
  tk.eval({"pack", w.card_grid, "-fill", "both", "-expand", 1, "-padx", 24, "-pady", 22});
  for (std::size_t i = 0; i < MODES.size(); ++i) {
    const int row = static_cast<int>(i / 3), col = static_cast<int>(i % 3);
    widgets::RoundedPanel card(tk, w.card_grid, {270, PANEL, "#414141", 18, 14});
    tk.eval({"grid", card.path(), "-row", row, "-column", col, "-sticky", "nsew", "-padx", 8, "-pady", 8});
    tk.eval({"grid", "columnconfigure", w.card_grid, col, "-weight", 1});
    tk.eval({"grid", "rowconfigure", w.card_grid, row, "-weight", 1});
    const std::string& inner = card.inner();
    tk.eval({"label", inner + ".icon", "-text", MODES[i].icon, "-background", PANEL, "-foreground", "#1473e6", "-font",
             font(38, true)});
    tk.eval({"pack", inner + ".icon", "-pady", Obj::list({28, 16})});
    tk.eval({"label", inner + ".title", "-text", MODES[i].title, "-background", PANEL, "-foreground", "#f2f2f2",
             "-font", font(15, true)});
    tk.eval({"pack", inner + ".title"});
    tk.eval({"label", inner + ".sub", "-text", MODES[i].sub, "-background", PANEL, "-foreground", "#a2a2a2", "-font",
             font(10), "-wraplength", 260});
    tk.eval({"pack", inner + ".sub", "-pady", 10});
    widgets::RoundedButton button(
        tk, inner, "进入任务",
        [self = self_, i] {
          if (auto st = self.lock()) st->open_mode(i);
        },
        {.width = 130, .height = 38, .bg = "#1473e6", .active = "#0d66d0", .radius = 9});
    // Packed ahead of the rest: a card too low for all of it (a window of
    // 768 pixels) shortens its letter, never loses the way in.
    tk.eval({"pack", button.path(), "-side", "bottom", "-pady", 12, "-before", inner + ".icon"});
    cards.emplace_back(std::move(card), std::move(button));
  }
}

void BatchImageTool::State::_build_task(const std::weak_ptr<State>& self) {
  auto run = [self](void (State::*fn)()) {
    return [self, fn] {
      if (auto st = self.lock()) ((*st).*fn)();
    };
  };
  w.task = path + ".task";
  w.header = w.task + ".header";
  w.body = w.task + ".body";
  tk.eval({"frame", w.task, "-background", BG});
  tk.eval({"grid", w.task, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"frame", w.header, "-background", BG});
  tk.eval({"pack", w.header, "-fill", "x", "-padx", 24, "-pady", Obj::list({30, 10})});
  back.emplace(tk, w.header, "← 返回上级目录", run(&State::show_home),
               widgets::RoundedButton::Options{.width = 145, .height = 38, .bg = "#30343a", .active = "#414851",
                                               .radius = 8});
  tk.eval({"pack", back->path(), "-side", "left"});
  w.task_title = w.header + ".title";
  tk.eval({"label", w.task_title, "-text", MODES[0].title, "-background", BG, "-foreground", "#eeeeee", "-font",
           font(20, true)});
  tk.eval({"pack", w.task_title, "-side", "left", "-padx", 18});

  tk.eval({"frame", w.body, "-background", BG});
  tk.eval({"pack", w.body, "-fill", "both", "-expand", 1, "-padx", 24, "-pady", Obj::list({0, 12})});
  tk.eval({"grid", "columnconfigure", w.body, 0, "-weight", 3});
  tk.eval({"grid", "columnconfigure", w.body, 1, "-weight", 2});
  tk.eval({"grid", "rowconfigure", w.body, 0, "-weight", 1});
  w.task_left = w.body + ".left";
  w.task_right = w.body + ".right";
  tk.eval({"frame", w.task_left, "-background", BG});
  tk.eval({"grid", w.task_left, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({0, 8})});
  tk.eval({"frame", w.task_right, "-background", BG});
  tk.eval({"grid", w.task_right, "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", Obj::list({8, 0})});
  w.folders_frame = w.task_left + ".folders";
  tk.eval({"frame", w.folders_frame, "-background", BG});
  tk.eval({"pack", w.folders_frame, "-fill", "x"});
  tk.eval({"grid", "columnconfigure", w.folders_frame, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", w.folders_frame, 1, "-weight", 1});

  auto variable = [this](const char* stem, const std::string& initial) {
    const std::string name = tk.unique_name(stem);
    set(name, initial);
    return name;
  };
  v.source = variable("batch_source", "");
  v.output = variable("batch_output", "");
  auto source = _folder_card(w.folders_frame, 0, "选择图片文件夹", "只读取当前文件夹中的图片", v.source,
                            run(&State::choose_source), self);
  source_panel.emplace(std::move(source.first));
  source_entry.emplace(std::move(source.second));
  auto output = _folder_card(w.folders_frame, 1, "保存图片文件夹", "处理结果统一保存到新文件夹", v.output,
                            run(&State::choose_output), self);
  output_panel.emplace(std::move(output.first));
  output_entry.emplace(std::move(output.second));

  params.emplace(tk, w.task_left, widgets::RoundedPanel::Options{220, PANEL, "#414141", 14, 12});
  tk.eval({"pack", params->path(), "-fill", "x", "-pady", 12});
  w.params_title = panel_title(*params, "任务参数", 10);
  w.param_host = params->inner() + ".host";
  tk.eval({"frame", w.param_host, "-background", PANEL});
  tk.eval({"pack", w.param_host, "-fill", "both", "-expand", 1});

  v.group_count = variable("batch_group_count", "100");
  v.group_kind = variable("batch_group_kind", "图片");
  v.rename_mode = variable("batch_rename_mode", "按顺序命名");
  v.prefix = variable("batch_prefix", "图片");
  v.start = variable("batch_start", "1");
  v.digits = variable("batch_digits", "4");
  v.format = variable("batch_format", "JPG");
  v.resize_mode = variable("batch_resize_mode", "指定宽高");
  v.width = variable("batch_width", "");
  v.height = variable("batch_height", "");
  v.percent = variable("batch_percent", "100");
  v.ratio = variable("batch_ratio", "0");
  v.runner_level = variable("batch_runner_level", "1K");
  v.runner_text_mode = variable("batch_runner_text_mode", "自动生成");
  v.runner_text = variable("batch_runner_text", "");
  v.runner_text_layout = variable("batch_runner_text_layout", "自动多样");
  v.runner_concurrency = variable("batch_runner_concurrency", "20");

  log_panel.emplace(tk, w.task_right, widgets::RoundedPanel::Options{560, PANEL, "#414141", 12, 10});
  tk.eval({"pack", log_panel->path(), "-fill", "both", "-expand", 1});
  w.log_title = panel_title(*log_panel, "任务详情", 8);
  w.log = log_panel->inner() + ".log";
  tk.eval({"text", w.log, "-state", "disabled", "-wrap", "word", "-background", "#232323", "-foreground", "#eeeeee",
           "-insertbackground", "#ffffff", "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0, "-padx", 10,
           "-pady", 8});
  tk.eval({"pack", w.log, "-fill", "both", "-expand", 1});

  w.actions_frame = w.task_left + ".actions";
  tk.eval({"frame", w.actions_frame, "-background", BG});
  tk.eval({"pack", w.actions_frame, "-fill", "x", "-pady", Obj::list({0, 6})});
  start_btn.emplace(tk, w.actions_frame, "开始处理", run(&State::start),
                    widgets::RoundedButton::Options{.width = 110, .height = 38, .bg = "#1473e6",
                                                    .active = "#0d66d0", .radius = 8});
  tk.eval({"pack", start_btn->path(), "-side", "left"});
  stop_btn.emplace(tk, w.actions_frame, "停止",
                   [self] {
                     if (auto st = self.lock()) st->stop_event->set();
                   },
                   widgets::RoundedButton::Options{.width = 90, .height = 38, .bg = "#353a40", .active = "#484f57",
                                                   .radius = 8});
  tk.eval({"pack", stop_btn->path(), "-side", "left", "-padx", 8});
  v.status = variable("batch_status", "请选择图片文件夹。");
  w.status_label = w.actions_frame + ".status";
  tk.eval({"label", w.status_label, "-textvariable", v.status, "-background", BG, "-foreground", "#eeeeee"});
  tk.eval({"pack", w.status_label, "-side", "left", "-padx", 12});
  w.progress = w.actions_frame + ".progress";
  tk.eval({"ttk::progressbar", w.progress, "-length", 300, "-orient", "horizontal", "-mode", "determinate"});
  tk.eval({"pack", w.progress, "-side", "right"});

  preview_panel.emplace(tk, w.task_left, widgets::RoundedPanel::Options{300, BG, BG, 0, 0});
  tk.eval({"pack", preview_panel->path(), "-fill", "both", "-expand", 1, "-pady", Obj::list({8, 0})});
  w.preview_title = panel_title(*preview_panel, "图片预览", 8);
  w.preview_canvas = preview_panel->inner() + ".canvas";
  tk.eval({"canvas", w.preview_canvas, "-background", "#232323", "-highlightthickness", 0});
  tk.eval({"pack", w.preview_canvas, "-fill", "both", "-expand", 1});
  w.preview_host = w.preview_canvas + ".host";
  tk.eval({"frame", w.preview_host, "-background", "#232323"});
  w.preview_window =
      tk.eval({w.preview_canvas, "create", "window", 0, 0, "-window", w.preview_host, "-anchor", "nw"});
  tk.eval({"bind", w.preview_canvas, "<Configure>", call({"preview_canvas", "%w"})});
  tk.eval({"bind", w.preview_host, "<Configure>", call({"preview_host"})});
  tk.eval({"trace", "add", "variable", v.runner_text_mode, "write", Obj::list({command, "text_mode"})});
}

std::pair<BatchFolderCard, widgets::RoundedEntry> BatchImageTool::State::_folder_card(
    const std::string& parent, int col, const std::string& title, const std::string& hint, const std::string& var,
    std::function<void()> browse, const std::weak_ptr<State>& self) {
  widgets::RoundedPanel card(tk, parent, {190, PANEL, "#414141", 14, 10});
  tk.eval({"grid", card.path(), "-row", 0, "-column", col, "-sticky", "nsew", "-padx",
           col == 0 ? Obj::list({0, 6}) : Obj::list({6, 0})});
  const std::string& inner = card.inner();
  const std::string title_label = inner + ".title";
  const std::string hint_label = inner + ".hint";
  tk.eval({"label", title_label, "-text", "▰  " + title, "-background", PANEL, "-foreground", "#d96f3f", "-font",
           font(11, true)});
  tk.eval({"pack", title_label, "-anchor", "w"});
  tk.eval({"label", hint_label, "-text", hint, "-background", PANEL, "-foreground", "#929292"});
  tk.eval({"pack", hint_label, "-anchor", "w", "-pady", Obj::list({4, 8})});
  widgets::RoundedEntry field(tk, inner, var, {.height = 36});
  tk.eval({"pack", field.path(), "-fill", "x"});
  const std::string row = inner + ".buttons";
  tk.eval({"frame", row, "-background", PANEL});
  tk.eval({"pack", row, "-anchor", "w", "-pady", 8});
  widgets::RoundedButton choose(tk, row, "浏览", std::move(browse),
                                {.width = 90, .height = 34, .bg = "#1473e6", .active = "#0d66d0", .radius = 7});
  tk.eval({"pack", choose.path(), "-side", "left"});
  // The field's text as it stands at the click.
  widgets::RoundedButton open(
      tk, row, "打开文件夹",
      [self, var] {
        if (auto st = self.lock()) st->open_folder(st->get(var), self);
      },
      {.width = 110, .height = 34, .bg = "#1473e6", .active = "#0d66d0", .radius = 7});
  tk.eval({"pack", open.path(), "-side", "left", "-padx", 8});
  folder_buttons.push_back(std::move(choose));
  folder_buttons.push_back(std::move(open));
  return {BatchFolderCard{std::move(card), title_label, hint_label}, std::move(field)};
}

// --- Views --------------------------------------------------------------------

void BatchImageTool::State::show_home() {
  if (!w.image_search_page.empty()) tk.eval({"grid", "remove", w.image_search_page});
  tk.eval({"grid", "remove", w.task});
  tk.eval({"grid", w.home});
  tk.eval({"raise", w.home});
}

void BatchImageTool::State::open_mode(std::size_t index) {
  if (index == batch_page::NAME_SEARCH_CARD) {
    open_name_search();
    return;
  }
  const std::string_view next = batch_page::mode_of_card(index);
  if (next.empty()) return;
  if (!w.image_search_page.empty()) tk.eval({"grid", "remove", w.image_search_page});
  mode = std::string(next);
  tk.eval({w.task_title, "configure", "-text", MODES[index].title});
  const batch_page::FolderLayout layout = batch_page::folder_layout(mode);
  if (layout.output_card) {
    tk.eval({"grid", output_panel->card.path()});
    tk.eval({"grid", "configure", source_panel->card.path(), "-columnspan", 1, "-padx", Obj::list({0, 6})});
  } else {
    tk.eval({"grid", "remove", output_panel->card.path()});
    tk.eval({"grid", "configure", source_panel->card.path(), "-columnspan", 2, "-padx", 0});
  }
  tk.eval({source_panel->hint_label, "configure", "-text", layout.hint});
  render_params();
  apply_theme(light());
  tk.eval({"grid", "remove", w.home});
  tk.eval({"grid", w.task});
  tk.eval({"raise", w.task});
}

// The name-search page, built at its first opening and then only shown and
// hidden, so its list, record and a running search survive leaving it.
void BatchImageTool::State::open_name_search() {
  if (!search_page) {
    search_page = std::make_unique<namesearch::ImageNameSearchPage>(tk, path + ".image_search", host, [self = self_] {
      if (auto st = self.lock()) st->show_home();
    });
    w.image_search_page = search_page->path();
  }
  tk.eval({"grid", "remove", w.home});
  tk.eval({"grid", "remove", w.task});
  tk.eval({"grid", w.image_search_page, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"raise", w.image_search_page});
  apply_theme(light());
}

// --- Parameter panel ----------------------------------------------------------

std::string BatchImageTool::State::row_label(const std::string& title, int col, int row) {
  const std::string label = next_name("label") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"label", label, "-text", title, "-background", PANEL, "-foreground", "#eeeeee"});
  tk.eval({"grid", label, "-row", row, "-column", 2 * col, "-sticky", "w", "-padx", Obj::list({0, 5}), "-pady", 5});
  return label;
}

std::pair<std::string, std::string> BatchImageTool::State::_field(const std::string& title, const std::string& var,
                                                                 int col, int row) {
  const std::string label = row_label(title, col, row);
  const std::string entry = next_name("field") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::entry", entry, "-textvariable", var, "-width", 18});
  tk.eval({"grid", entry, "-row", row, "-column", 2 * col + 1, "-sticky", "ew", "-padx", Obj::list({0, 18}), "-pady",
           5});
  return {label, entry};
}

void BatchImageTool::State::_spin(const std::string& title, const std::string& var, int col, int row, int maximum) {
  row_label(title, col, row);
  const std::string box = next_name("spin") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::spinbox", box, "-from", 1, "-to", maximum, "-textvariable", var, "-width", 12});
  tk.eval({"grid", box, "-row", row, "-column", 2 * col + 1, "-padx", Obj::list({0, 18}), "-pady", 5});
}

std::pair<std::string, std::string> BatchImageTool::State::_combo(const std::string& title, const std::string& var,
                                                                 const Words& values, int col, int row) {
  const std::string label = row_label(title, col, row);
  const std::string box = next_name("combo") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::combobox", box, "-textvariable", var, "-values", Obj::list(values), "-state", "readonly", "-width",
           16});
  tk.eval({"grid", box, "-row", row, "-column", 2 * col + 1, "-padx", Obj::list({0, 18}), "-pady", 5});
  return {label, box};
}

void BatchImageTool::State::render_params() {
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", w.param_host})))
    tk.eval({"destroy", child});
  ++param_rows_built;
  w.runner_layout_box.clear();
  w.runner_layout_label.clear();
  w.runner_manual_entry.clear();
  w.runner_manual_label.clear();
  width_box.clear();
  height_box.clear();
  percent_box.clear();
  const std::string kind = get(v.group_kind);
  tk.eval({source_panel->title_label, "configure", "-text", batch_page::source_title(mode, kind)});
  std::string title;
  if (mode == "rename") {
    _combo("命名方式", v.rename_mode, {"按顺序命名", "随机命名"}, 0);
    _field("名称前缀", v.prefix, 1);
    _spin("起始数字", v.start, 0, 1);
    _spin("数字位数", v.digits, 1, 1);
    title = "重命名参数";
  } else if (mode == "group") {
    const std::string kind_box = _combo("归类对象", v.group_kind, {"图片", "文件夹"}, 0).second;
    tk.eval({"bind", kind_box, "<<ComboboxSelected>>", call({"group_kind"})});
    _field(std::string(batch_page::group_count_label(kind)), v.group_count, 1);
    title = "分组参数（剪切归类）";
    tk.eval({w.params_title, "configure", "-text", title});
    tk.eval({source_panel->hint_label, "configure", "-text", batch_page::group_hint(kind)});
    return;
  } else if (mode == "format") {
    _combo("输出格式", v.format, {"JPG", "PNG", "WEBP", "BMP", "TIFF"}, 0);
    title = "格式转换参数";
  } else if (mode == "resize") {
    const std::string mode_box = _combo("尺寸方式", v.resize_mode, {"指定宽高", "按百分比"}, 0).second;
    width_box = _field("宽度（像素）", v.width, 1).second;
    height_box = _field("高度（像素）", v.height, 2).second;
    // The percentage and the ratio switch take a second line: five fields
    // in one line run past the card's edge in a window of ordinary size.
    percent_box = _field("缩放百分比", v.percent, 0, 1).second;
    tk.eval({"bind", mode_box, "<<ComboboxSelected>>", call({"size_mode"})});
    sync_size_controls();
    const std::string check = next_name("ratio");
    tk.eval({"checkbutton", check, "-text", "保持原图比例", "-variable", v.ratio, "-background", PANEL,
             "-foreground", "#eeeeee", "-activebackground", PANEL, "-activeforeground", "#ffffff", "-selectcolor",
             "#171b20"});
    tk.eval({"grid", check, "-row", 1, "-column", 2, "-columnspan", 2, "-sticky", "w", "-pady", 8});
    title = "尺寸修改参数";
  } else if (mode == "circle") {
    const std::string note = next_name("note");
    tk.eval({"label", note, "-text", "自动识别圆形主体、修正偏移并放大至上下左右顶格；结果保存为透明背景 PNG。",
             "-background", PANEL, "-foreground", "#eeeeee", "-font", font(10)});
    tk.eval({"grid", note, "-row", 0, "-column", 0, "-columnspan", 8, "-sticky", "w", "-padx", Obj::list({0, 8}),
             "-pady", 8});
    title = "圆形顶格调整参数";
  } else {
    _combo("分辨率", v.runner_level, {"1K", "2K", "4K"}, 0);
    _combo("文字方式", v.runner_text_mode, {"自动生成", "手动输入", "不添加文字"}, 1);
    std::tie(w.runner_manual_label, w.runner_manual_entry) = _field("手动文字", v.runner_text, 2);
    std::tie(w.runner_layout_label, w.runner_layout_box) =
        _combo("文字布局", v.runner_text_layout, {"自动多样", "单行", "两行"}, 0, 1);
    _spin("并发数", v.runner_concurrency, 1, 1, 20);
    tk.eval({w.params_title, "configure", "-text", "桌旗爆款生成参数"});
    sync_runner_text_controls();
    return;
  }
  tk.eval({w.params_title, "configure", "-text", title});
}

void BatchImageTool::State::sync_size_controls() {
  if (!exists(width_box)) return;
  const batch_page::SizeControls states = batch_page::size_controls(get(v.resize_mode));
  tk.eval({width_box, "configure", "-state", states.width});
  tk.eval({height_box, "configure", "-state", states.height});
  tk.eval({percent_box, "configure", "-state", states.percent});
}

void BatchImageTool::State::sync_runner_text_controls() {
  if (mode != "table_runner" || !exists(w.runner_layout_box)) return;
  const batch_page::RunnerTextControls c = batch_page::runner_text_controls(get(v.runner_text_mode), light());
  tk.eval({w.runner_layout_box, "configure", "-state", c.layout_state});
  tk.eval({w.runner_manual_entry, "configure", "-state", c.manual_state});
  tk.eval({w.runner_layout_label, "configure", "-foreground", c.layout_fg});
  tk.eval({w.runner_manual_label, "configure", "-foreground", c.manual_fg});
}

// --- Folder cards -------------------------------------------------------------

void BatchImageTool::State::choose_source() {
  if (!host.dialogs) return;
  const auto chosen = host.dialogs->choose_folder("选择图片文件夹");
  if (!chosen || chosen->empty()) return;
  const std::string folder = chosen->string();
  set(v.source, folder);
  set(v.output, batch_page::propose_output(mode, folder));
}

void BatchImageTool::State::choose_output() {
  if (!host.dialogs) return;
  const auto chosen = host.dialogs->choose_folder("选择保存文件夹");
  if (!chosen || chosen->empty()) return;
  set(v.output, chosen->string());
}

void BatchImageTool::State::open_folder(const std::string& value, const std::weak_ptr<State>& self) {
  // Only a folder is handed on, never a file the desktop would run or open.
  ui::open_folder_reporting(
      fs::u8path(text::strip(value)), host.post,
      [self](const std::string& message) {
        if (auto st = self.lock()) st->report_open_failure(message);
      },
      host.open_folder);
}

void BatchImageTool::State::report_open_failure(const std::string& message) {
  if (host.dialogs) host.dialogs->error("打开失败", message);
}

// --- Actions ------------------------------------------------------------------

namespace {

long long integer_of(const std::string& text, const char* what) {
  const std::optional<long long> value = parse_whole_number(text);
  if (!value) throw Error(fmt::format("{}不是整数：{}", what, text));
  return *value;
}

}  // namespace

void BatchImageTool::State::start() {
  if (running) return;
  const std::string source_text = get(v.source);
  std::error_code ec;
  const fs::path source = fs::u8path(source_text);
  if (source_text.empty() || !fs::is_directory(source, ec)) {
    if (host.dialogs) host.dialogs->warning("提示", "请选择有效的图片文件夹。");
    return;
  }
  BatchJob job;
  job.mode = mode;
  job.source = source;
  if (mode == "rename" || mode == "group") {
    job.output = source;
  } else {
    // An empty or relative entry would name the program's working folder.
    const std::string output_text = get(v.output);
    if (text::is_blank(output_text) || !fs::u8path(output_text).is_absolute()) {
      if (host.dialogs) host.dialogs->warning("提示", "请选择有效的保存文件夹。");
      return;
    }
    job.output = fs::u8path(output_text);
  }
  job.group_kind = get(v.group_kind);
  job.group_count = get(v.group_count);
  job.snapshot.mode = mode;
  job.snapshot.format_choice = get(v.format);
  job.resize_mode = get(v.resize_mode);
  job.width = get(v.width);
  job.height = get(v.height);
  job.percent = get(v.percent);
  job.snapshot.resize.ratio = tk.eval({"expr", "bool($" + v.ratio + ")"}) == "1";
  if (mode == "rename") {
    job.rename = {get(v.prefix), integer_of(get(v.start), "起始数字"), integer_of(get(v.digits), "数字位数"),
                  get(v.rename_mode) == "随机命名"};
  }
  if (mode == "table_runner") {
    job.runner_level = get(v.runner_level);
    job.runner_text_mode = get(v.runner_text_mode);
    job.runner_text = text::strip(get(v.runner_text));
    job.runner_text_layout = get(v.runner_text_layout);
    job.runner_concurrency = runner_concurrency(integer_of(get(v.runner_concurrency), "并发数"));
  }
  stop_event = std::make_shared<platform::StopEvent>();
  job.stop = stop_event;
  job.main_log = host.log;
  running = true;
  start_btn->set_enabled(false);
  PageLink link{host.post, self_, log_queue};
  platform::spawn_daemon("批量处理", [job = std::move(job), link] { run_batch(job, link); });
}

// Ends a batch: the status first, then the start button, both on the Tk thread.
static void finish_batch(const PageLink& link, const std::string& status) {
  link.on_page([status](BatchImageTool::State& st) {
    st.set(st.v.status, status);
    st.running = false;
    st.start_btn->set_enabled(true);
  });
}

static void refuse_batch(const PageLink& link, const std::string& title, const std::string& message) {
  link.on_page([title, message](BatchImageTool::State& st) {
    if (st.host.dialogs) st.host.dialogs->warning(title, message);
    st.running = false;
    st.start_btn->set_enabled(true);
  });
}

void BatchImageTool::State::run_batch(const BatchJob& job, const PageLink& link) {
  const auto log = [&link](const std::string& line) { link.log->append(line); };
  std::size_t listed = 0;  // the files the batch was to handle, once known
  try {
    if (job.mode == "rename") {
      // What a batch cut short by a kill left behind is settled before the
      // next renaming lists the folder.
      for (const std::string& line : recover_interrupted_renames_report()) link.log->append_own(line);
    }
    const std::vector<fs::path> items = collect_batch_items(job.mode, job.group_kind, job.source, job.output);
    if (items.empty()) return refuse_batch(link, "提示", std::string(empty_collection_text(job.mode, job.group_kind)));
    listed = items.size();
    std::optional<long long> group_count;
    if (job.mode == "group" && !(group_count = group_count_setting(job.group_count)))
      return refuse_batch(link, "分组参数", "请输入大于0的整数。");
    BatchSnapshot snapshot = job.snapshot;
    if (job.mode == "resize") {
      const auto settings = read_resize_settings(job.resize_mode, job.width, job.height, job.percent,
                                                 snapshot.resize.ratio);
      if (!settings || !resize_settings_valid(*settings))
        return refuse_batch(link, "尺寸无效", "请输入大于0的宽高或有效百分比。");
      snapshot.resize = *settings;
    }
    fs::path output = job.output;
    if (job.mode == "circle") output = circle_output(job.source, job.output);
    if (job.mode == "table_runner") output = runner_task_folder(job.output, runner_stamp(std::chrono::system_clock::now()));
    const std::size_t total = items.size();
    link.on_page([output, changed = output != job.output, runner = job.mode == "table_runner",
                  total](BatchImageTool::State& st) {
      if (changed) st.set(st.v.output, output.string());
      if (runner) {
        st.runner_preview_paths.clear();
        st.render_runner_previews();
      }
      st.tk.eval({st.w.progress, "configure", "-maximum", static_cast<long long>(total),
                  "-value", 0});
    });
    // A renaming's lines are the program's own about the seller's files (the
    // file, then why it kept its name): they are shown whole.
    const std::function<void(const std::string&)> run_log =
        job.mode == "rename" ? std::function<void(const std::string&)>(
                                   [&link](const std::string& line) { link.log->append_own(line); })
                             : std::function<void(const std::string&)>(log);
    const RunReport report{run_log,
                           [&link](std::size_t n) {
                             link.on_page([n](BatchImageTool::State& st) {
                               st.tk.eval({st.w.progress, "configure", "-value", static_cast<long long>(n)});
                             });
                           },
                           [&link](const std::string& text) {
                             link.on_page([text](BatchImageTool::State& st) { st.set(st.v.status, text); });
                           }};
    std::string summary;
    if (job.mode == "group") {
      summary = run_grouping(items, output, *group_count, job.group_kind, *job.stop, report);
    } else if (job.mode == "rename") {
      summary = run_renaming(items, output, job.rename, *job.stop, report);
    } else if (job.mode == "table_runner") {
      table_runner::RunnerBatchSettings settings{job.runner_level, job.runner_text_mode, job.runner_text,
                                                 job.runner_text_layout, job.runner_concurrency};
      table_runner::RunnerBatchPage page;
      page.append = log;
      if (job.main_log) page.main_log = [main_log = job.main_log](const std::string& line) { main_log(line); };
      page.add_preview = [&link](const fs::path& file) {
        link.on_page([file](BatchImageTool::State& st) { st.add_runner_preview(file); });
      };
      page.progress = report.progress;
      table_runner::TableRunnerBatch batch(settings, job.stop, job.source, page);
      summary = batch._run_table_runner_parallel(items, output);
    } else {
      summary = run_per_file(items, output, snapshot, *job.stop, {log, report.progress});
    }
    finish_batch(link, summary);
  } catch (...) {
    // Creating the output folder or listing the source failed: nothing was
    // handled, and every listed file is still to be done. The failure's
    // sentence names the folder; a code alone would not.
    const std::exception_ptr failure = std::current_exception();
    log("失败：" + failure_reason(failure_text(failure), error_code(failure)));
    finish_batch(link, counted_end_line("任务结束", 0, listed, "张", error_code(failure)));
  }
}

namespace {

constexpr std::size_t PREVIEW_TILES = 100;
// New tiles built in one pass of the event loop.
constexpr std::size_t TILES_PER_PASS = 12;
constexpr int PREVIEW_PITCH = 190, PREVIEW_MIN_WIDTH = 320, THUMB_WIDTH = 170, THUMB_HEIGHT = 110;

// The cache key of a file as it stands now; empty when it cannot be read.
std::string thumbnail_key(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return {};
  return fmt::format("{}\n{}\n{}", file.string(), size, modified.time_since_epoch().count());
}

}  // namespace

void BatchImageTool::State::render_runner_previews() {
  if (!exists(w.preview_host)) return;
  const int width = std::max(PREVIEW_MIN_WIDTH, std::stoi(tk.eval({"winfo", "width", w.preview_canvas})));
  const int columns = std::max(1, width / PREVIEW_PITCH);
  const std::size_t first = runner_preview_paths.size() > PREVIEW_TILES ? runner_preview_paths.size() - PREVIEW_TILES : 0;
  const bool light_look = light();
  const std::string bg = light_look ? "#ffffff" : "#1b1b1b", fg = light_look ? "#20252b" : "#dddddd";
  // A tile whose file, picture, cell and look are unchanged stays as it is,
  // so that a result added to a full strip does not rebuild a hundred tiles.
  std::vector<std::string> wanted(PREVIEW_TILES);
  std::vector<std::shared_ptr<ui::Photo>> refs(PREVIEW_TILES);
  for (std::size_t at = first; at < runner_preview_paths.size(); ++at) {
    const std::size_t index = at - first;
    const fs::path& file = runner_preview_paths[at];
    // A file that cannot be shown leaves its cell empty; the others keep theirs.
    const std::string key = thumbnail_key(file);
    if (key.empty()) continue;
    const auto cached = thumbnails.find(key);
    if (cached == thumbnails.end()) {
      if (thumbnails_pending.insert(key).second) {
        if (!pictures) pictures = std::make_unique<imaging::PictureWorkers>(2, "批量预览");
        pictures->submit([file, key, post = host.post, self = self_] {
          std::optional<imaging::RgbaPicture> picture;
          try {
            picture = imaging::image_thumbnail(file, THUMB_WIDTH, THUMB_HEIGHT);
          } catch (...) {
          }
          if (post) post([self, key, picture = std::move(picture)]() mutable {
            if (auto st = self.lock()) st->thumbnail_ready(key, std::move(picture));
          });
        });
      }
      continue;
    }
    if (!cached->second) continue;
    refs[index] = cached->second;
    wanted[index] = fmt::format("{}\n{}\n{}\n{}", at, key, bg, index / columns * 1000 + index % columns);
  }
  shown_tiles.resize(PREVIEW_TILES);
  std::size_t built = 0;
  for (std::size_t index = 0; index < PREVIEW_TILES; ++index) {
    const std::string card = fmt::format("{}.tile{}", w.preview_host, index);
    if (shown_tiles[index] == wanted[index]) continue;
    if (built == TILES_PER_PASS) {
      // The rest follow in the next pass, so the window keeps answering.
      post_preview_render();
      break;
    }
    ++built;
    if (!shown_tiles[index].empty()) tk.eval({"destroy", card});
    shown_tiles[index] = wanted[index];
    if (wanted[index].empty()) continue;
    const std::size_t at = first + index;
    tk.eval({"frame", card, "-background", bg});
    tk.eval({"grid", card, "-row", static_cast<long long>(index / columns), "-column",
             static_cast<long long>(index % columns), "-padx", 5, "-pady", 5, "-sticky", "n"});
    tk.eval({"label", card + ".label", "-image", refs[index]->name(), "-background", bg, "-cursor", "hand2"});
    tk.eval({"label", card + ".name", "-text", runner_preview_paths[at].filename().string(), "-background", bg,
             "-foreground", fg, "-width", 22, "-cursor", "hand2"});
    tk.eval({"pack", card + ".label"});
    tk.eval({"pack", card + ".name"});
    for (const std::string& part : {card, card + ".label", card + ".name"}) {
      tk.eval({"bind", part, "<Button-1>", call({"preview_open", static_cast<long long>(at)})});
      tk.eval({"bind", part, "<MouseWheel>", call({"preview_wheel", "%D"})});
      tk.eval({"bind", part, "<Button-4>", call({"preview_wheel", 1})});
      tk.eval({"bind", part, "<Button-5>", call({"preview_wheel", -1})});
    }
  }
  for (std::size_t index = 0; index < PREVIEW_TILES; ++index)
    if (!refs[index] && index < runner_preview_refs.size() && !shown_tiles[index].empty())
      refs[index] = runner_preview_refs[index];  // a tile not yet rebuilt keeps its picture
  runner_preview_refs = std::move(refs);
}

void BatchImageTool::State::post_preview_render() {
  if (preview_render_posted || !host.post) return;
  preview_render_posted = true;
  host.post([self = self_] {
    if (auto st = self.lock()) {
      st->preview_render_posted = false;
      st->render_runner_previews();
    }
  });
}

// Many thumbnails that finish together give one render.
void BatchImageTool::State::thumbnail_ready(const std::string& key, std::optional<imaging::RgbaPicture> picture) {
  thumbnails_pending.erase(key);
  std::shared_ptr<ui::Photo> photo;
  if (picture && picture->width > 0) {
    try {
      photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk, picture->width, picture->height, picture->rgba));
    } catch (const Error&) {
    }
  }
  thumbnails[key] = photo;
  post_preview_render();
}

void BatchImageTool::State::add_runner_preview(const fs::path& file) {
  runner_preview_paths.push_back(file);
  render_runner_previews();
  tk.eval({"after", "idle", Obj::list({w.preview_canvas, "yview", "moveto", "1.0"})});
  if (host.add_main_preview) {
    try {
      host.add_main_preview(file);
    } catch (...) {
      // The strip already shows the result.
    }
  }
}

// --- Look ---------------------------------------------------------------------

void BatchImageTool::State::apply_theme(bool light_look) {
  const batch_page::BatchPalette& p = batch_page::batch_palette(light_look);
  const std::string page(p.page), panel(p.panel), field_bg(p.field), border(p.border), text_fg(p.text);
  for (const std::string& frame : {path, w.home, w.task, w.task_left, w.task_right, w.folders_frame,
                                   w.actions_frame})
    tk.eval({frame, "configure", "-background", page});
  for (const std::string& view : {w.home, w.task}) {
    for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", view}))) {
      const std::string kind = tk.eval({"winfo", "class", child});
      if (kind == "Label") tk.eval({child, "configure", "-background", page, "-foreground", text_fg});
      else if (kind == "Frame") tk.eval({child, "configure", "-background", page});
    }
  }
  for (auto& [card, button] : cards) {
    card.set_palette(page, panel, border);
    button.set_palette(std::string(p.accent), std::string(p.accent_active), panel, std::string(p.on_accent));
    for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", card.inner()}))) {
      if (tk.eval({"winfo", "class", child}) != "Label") continue;
      const std::string label = tk.eval({child, "cget", "-text"});
      std::string_view fg = p.muted;
      for (const auto& row : MODES) {
        if (label == row.icon) fg = p.accent;
        else if (label == row.title) fg = p.text;
      }
      tk.eval({child, "configure", "-background", panel, "-foreground", fg});
    }
  }
  for (BatchFolderCard* card : {&*source_panel, &*output_panel}) card->card.set_palette(page, panel, border);
  params->set_palette(page, panel, border);
  log_panel->set_palette(page, panel, border);
  for (BatchFolderCard* card : {&*source_panel, &*output_panel}) {
    for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", card->card.inner()}))) {
      if (tk.eval({"winfo", "class", child}) == "Frame") tk.eval({child, "configure", "-background", panel});
    }
  }
  for (auto& button : folder_buttons)
    button.set_palette(std::string(p.accent), std::string(p.accent_active), panel, std::string(p.on_accent));
  for (auto* entry : {&*source_entry, &*output_entry})
    entry->set_palette(panel, field_bg, border, text_fg, std::string(p.insert));
  tk.eval({w.log, "configure", "-background", field_bg, "-foreground", text_fg, "-insertbackground", p.insert});
  tk.eval({w.log_title, "configure", "-background", panel, "-foreground", text_fg});
  tk.eval({w.status_label, "configure", "-background", page, "-foreground", text_fg});
  tk.eval({w.task_title, "configure", "-background", page, "-foreground", text_fg});
  const std::string preview_bg(p.preview_bg);
  preview_panel->set_palette(page, preview_bg, preview_bg);
  tk.eval({w.preview_title, "configure", "-background", preview_bg, "-foreground", text_fg});
  tk.eval({w.preview_canvas, "configure", "-background", preview_bg});
  tk.eval({w.preview_host, "configure", "-background", preview_bg});
  render_runner_previews();
  tk.eval({w.param_host, "configure", "-background", panel});
  tk.eval({w.params_title, "configure", "-background", panel, "-foreground", text_fg});
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", w.param_host}))) {
    const std::string kind = tk.eval({"winfo", "class", child});
    if (kind == "Label") {
      tk.eval({child, "configure", "-background", panel, "-foreground", text_fg});
    } else if (kind == "Checkbutton") {
      tk.eval({child, "configure", "-background", panel, "-foreground", text_fg, "-activebackground", panel,
               "-activeforeground", text_fg, "-selectcolor", field_bg});
    }
  }
  back->set_palette(std::string(p.back), std::string(p.back_active), page, std::string(p.back_text));
  start_btn->set_palette(std::string(p.accent), std::string(p.accent_active), page, std::string(p.on_accent));
  stop_btn->set_palette(std::string(p.stop), std::string(p.stop_active), page, std::string(p.stop_text));
  sync_runner_text_controls();
  if (search_page) search_page->apply_theme(p.page == batch_page::batch_palette(true).page);
}

// --- The page object ----------------------------------------------------------

BatchImageTool::BatchImageTool(ui::Tk& tk, const std::string& path, BatchToolHost host)
    : state_(std::make_shared<State>(tk, path, std::move(host))) {
  state_->build(state_);
}

BatchImageTool::~BatchImageTool() = default;

const std::string& BatchImageTool::path() const { return state_->path; }
const BatchPageWidgets& BatchImageTool::widgets() const { return state_->w; }
const BatchPageVariables& BatchImageTool::variables() const { return state_->v; }
std::string BatchImageTool::value(const std::string& variable) const { return state_->get(variable); }
const std::string& BatchImageTool::mode() const { return state_->mode; }
void BatchImageTool::set_mode(const std::string& mode) { state_->mode = mode; }
const std::vector<std::pair<widgets::RoundedPanel, widgets::RoundedButton>>& BatchImageTool::cards() const {
  return state_->cards;
}
const std::vector<widgets::RoundedButton>& BatchImageTool::folder_buttons() const { return state_->folder_buttons; }
const BatchFolderCard& BatchImageTool::source_panel() const { return *state_->source_panel; }
const BatchFolderCard& BatchImageTool::output_panel() const { return *state_->output_panel; }
const widgets::RoundedEntry& BatchImageTool::source_entry() const { return *state_->source_entry; }
const widgets::RoundedEntry& BatchImageTool::output_entry() const { return *state_->output_entry; }
const widgets::RoundedPanel& BatchImageTool::params() const { return *state_->params; }
const widgets::RoundedPanel& BatchImageTool::log_panel() const { return *state_->log_panel; }
const widgets::RoundedPanel& BatchImageTool::preview_panel() const { return *state_->preview_panel; }
const widgets::RoundedButton& BatchImageTool::back() const { return *state_->back; }
const widgets::RoundedButton& BatchImageTool::start_btn() const { return *state_->start_btn; }
const widgets::RoundedButton& BatchImageTool::stop_btn() const { return *state_->stop_btn; }
bool BatchImageTool::stop_requested() const { return state_->stop_event->is_set(); }
bool BatchImageTool::running() const { return state_->running; }

void BatchImageTool::open_mode(std::size_t index) { state_->open_mode(index); }
void BatchImageTool::show_home() { state_->show_home(); }
void BatchImageTool::render_params() { state_->render_params(); }
void BatchImageTool::sync_size_controls() { state_->sync_size_controls(); }
void BatchImageTool::_sync_runner_text_controls() { state_->sync_runner_text_controls(); }
void BatchImageTool::choose_source() { state_->choose_source(); }
void BatchImageTool::choose_output() { state_->choose_output(); }
void BatchImageTool::open_folder(const std::string& value) { state_->open_folder(value, state_); }
void BatchImageTool::start() { state_->start(); }
void BatchImageTool::stop() { state_->stop_event->set(); }
void BatchImageTool::_render_runner_previews() { state_->render_runner_previews(); }
void BatchImageTool::_add_runner_preview(const std::filesystem::path& file) { state_->add_runner_preview(file); }
const std::vector<std::filesystem::path>& BatchImageTool::runner_preview_paths() const {
  return state_->runner_preview_paths;
}
void BatchImageTool::apply_theme(bool light) { state_->apply_theme(light); }

void BatchImageTool::append(const std::string& text) { state_->log_queue->append(text); }

}  // namespace kestrune::tools
