/*
 * Builds a Tk page for batch picture jobs and switches between its views: a home grid of cards, a
 * task view with folders, settings, log and previews, and a name-search page made on demand. The
 * views share one grid cell, and switching removes some and grids another. The widgets, Tcl
 * variable names and current mode live in a shared State, to which the public object forwards its
 * calls. Button callbacks hold that State weakly, while Tk bindings and the variable trace come
 * back through one command that dispatch sorts by verb. Building runs in a fixed order: log queue,
 * command, home, task, then the first show_home.
 */
#include "tools/batch_page/batch_image_tool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "imaging/picture_workers.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "tools/batch_page/batch_image_state.h"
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

// --- Construction -------------------------------------------------------------

void BatchImageTool::State::build(const std::weak_ptr<State>& self) {
  // Kept weakly, so the state does not keep itself alive. It has to be set before build_home,
  // whose card buttons copy it into their callbacks.
  self_ = self;
  log_queue = std::make_shared<LogQueue>();
  log_queue->self = log_queue;
  log_queue->post = host.post;
  // The writer may be called after the page has gone, so it locks the state and checks that the
  // text widget still exists before touching it.
  log_queue->write = [self](const std::string& lines) {
    auto st = self.lock();
    if (!st || !st->exists(st->w.log)) return;
    // A disabled Tk text widget ignores inserts, even those made by the program, so it is opened
    // for the insert and closed again to keep the user from typing into the log.
    st->tk.eval({st->w.log, "configure", "-state", "normal"});
    st->tk.eval({st->w.log, "insert", "end", lines});
    st->tk.eval({st->w.log, "configure", "-state", "disabled"});
    st->tk.eval({st->w.log, "see", "end"});
  };
  tk.eval({"frame", path, "-background", BG, "-borderwidth", 0, "-highlightthickness", 0});
  // Created before the views because build_task puts this command's name into a variable trace.
  // The returned empty string is the Tcl result, as no verb has an answer to give.
  command = widgets::widget_command(tk, path, "batch_page", [self](const std::vector<std::string>& a) {
    if (auto st = self.lock()) st->dispatch(a);
    return std::string();
  });
  // Row 0, column 0 is the one cell that home, task and search page take turns in; its weight lets
  // the view on show fill the window.
  tk.eval({"grid", "rowconfigure", path, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
  build_home();
  build_task(self);
  // Must follow both builders, since it removes the task frame from the grid and raises the home
  // frame.
  show_home();
  // What a renaming cut short by a kill left behind is settled by the
  // program's start; once the page exists it looks again, off the Tk thread,
  // so that its own log says what was restored (the start's sweep and this
  // one take turns on the journal folder's lock).
  if (host.post)
    platform::spawn_daemon("重命名恢复", [queue = log_queue] {
      // The thread holds the queue, not the state, so the page may be destroyed while recovery is
      // still running without leaving this loop a dangling pointer.
      for (const std::string& line : recover_interrupted_renames_report()) queue->append_own(line);
    });
}

void BatchImageTool::State::fit_card(const std::string& inner, const std::string& button, int width, int height) {
  const std::string icon = inner + ".icon", title = inner + ".title", sub = inner + ".sub";
  // The line wraps inside the card, however narrow the window makes it.
  const int wrap = std::clamp(width - 16, 1, 260);
  // Set only when it differs, as this runs on every resize of the card. It comes before the
  // measuring below because a new wrap length changes how many lines the text needs, and so its
  // requested height.
  if (tk.eval({sub, "cget", "-wraplength"}) != std::to_string(wrap)) tk.eval({sub, "configure", "-wraplength", wrap});
  // The requested height does not depend on being packed, so a letter that was hidden can still be
  // measured and brought back when the card grows.
  auto asks = [&](const std::string& child) { return std::stoi(tk.eval({"winfo", "reqheight", child})); };
  // With their pads as packed: the button's 12 each way, the line's 10, the
  // letter's 28 above and 16 below.
  const int rest = asks(title) + asks(sub) + 2 * 10 + asks(button) + 2 * 12;
  const int letter = asks(icon) + 28 + 16;
  // Tk answers "pack" while the letter is packed and an empty string after pack forget, so the
  // widget itself records whether it is shown and no separate flag can drift from it.
  const bool shown = tk.eval({"winfo", "manager", icon}) == "pack";
  if (height >= rest + letter) {
    // Without -before the letter would join the end of the packing order and come back under the
    // text line instead of above the title.
    if (!shown) tk.eval({"pack", icon, "-pady", Obj::list({28, 16}), "-before", title});
  } else if (shown) {
    tk.eval({"pack", "forget", icon});
  }
}

void BatchImageTool::State::dispatch(const std::vector<std::string>& a) {
  // Verbs that read arguments check the exact count first, so a call of the wrong length falls
  // through and does nothing. An unknown verb is ignored the same way.
  if (a.empty()) return;
  const std::string& verb = a[0];
  if (verb == "group_kind") {
    // The theme comes second because it colours whatever children the parameter area holds at that
    // moment; widgets made after it would miss the palette.
    render_params();
    apply_theme(light());
  } else if (verb == "size_mode") {
    sync_size_controls();
  } else if (verb == "text_mode") {
    sync_runner_text_controls();
  } else if (verb == "preview_canvas" && a.size() == 2) {
    // A window item on a canvas does not follow the canvas width by itself, so the embedded frame
    // is given the new width before the previews are laid out for it.
    tk.eval({w.preview_canvas, "itemconfigure", w.preview_window, "-width", a[1]});
    render_runner_previews();
  } else if (verb == "preview_open" && a.size() == 2) {
    // The number is a position in runner_preview_paths. It is checked against the present size, so
    // a click on an entry past the end opens nothing.
    const std::size_t at = std::stoul(a[1]);
    if (at < runner_preview_paths.size() && host.open_media_preview) host.open_media_preview(runner_preview_paths[at]);
  } else if (verb == "preview_wheel" && a.size() == 2) {
    // A positive wheel value scrolls one unit up; zero or a negative one scrolls one unit down.
    // The size of the value plays no part.
    tk.eval({w.preview_canvas, "yview", "scroll", std::stoi(a[1]) > 0 ? -1 : 1, "units"});
  } else if (verb == "card_fit" && a.size() == 5) {
    fit_card(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
  } else if (verb == "status_wrap" && a.size() == 2) {
    auto pixels = [&](const char* option) {
      // The label's options are screen distances that may carry units, so Tk converts them to
      // whole pixels before they are used in sums.
      return std::stoi(tk.eval({"winfo", "pixels", w.status_label, tk.eval({w.status_label, "cget", option})}));
    };
    // The event's width includes padding and border on both sides, but the text has only what lies
    // between. With a padding of 1 and a border of 2 the inset is 6, so a label 300 wide wraps at
    // 294.
    const int inset = 2 * (pixels("-padx") + pixels("-borderwidth"));
    // The floor of 1 keeps a very narrow label from reaching 0, which would switch wrapping off.
    tk.eval({w.status_label, "configure", "-wraplength", std::max(1, std::stoi(a[1]) - inset)});
  } else if (verb == "preview_host") {
    // The scroll region is a fixed rectangle, so it is measured again whenever the embedded frame
    // changes size; otherwise newly added previews could not be scrolled to.
    tk.eval({w.preview_canvas, "configure", "-scrollregion", tk.eval({w.preview_canvas, "bbox", "all"})});
  }
}

void BatchImageTool::State::build_home() {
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
    // Three cards to a row, filled from the left: index 4 lands in row 1, column 1.
    const int row = static_cast<int>(i / 3), col = static_cast<int>(i % 3);
    widgets::RoundedPanel card(tk, w.card_grid, {270, PANEL, "#414141", 18, 14});
    tk.eval({"grid", card.path(), "-row", row, "-column", col, "-sticky", "nsew", "-padx", 8, "-pady", 8});
    // Repeated for each card so that every row and column in use gets weight 1, however many
    // entries MODES has. Setting the same weight again changes nothing.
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
          // The card's index is what open_mode takes, so the order of MODES has to agree with the
          // card numbers that mode_of_card and NAME_SEARCH_CARD use.
          if (auto st = self.lock()) st->open_mode(i);
        },
        {.width = 130, .height = 38, .bg = "#1473e6", .active = "#0d66d0", .radius = 9});
    // Packed ahead of the rest: a card too low for all of it never loses the
    // way in.
    tk.eval({"pack", button.path(), "-side", "bottom", "-pady", 12, "-before", inner + ".icon"});
    // The packer drops what comes last when a card is too low (a window of
    // 700 pixels): the title and its line would go and leave the letter, so
    // the letter steps aside first.
    tk.eval({"bind", inner, "<Configure>", call({"card_fit", inner, button.path(), "%w", "%h"})});
    // The vector keeps the card and button objects for as long as the state lives. `inner` refers
    // into the card, so it must not be used after this move.
    cards.emplace_back(std::move(card), std::move(button));
  }
}

void BatchImageTool::State::build_task(const std::weak_ptr<State>& self) {
  // Turns a State method into a button callback with only a weak hold. A strong one would form a
  // ring, with the state owning the button and the button's callback owning the state, and neither
  // would ever be freed.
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
  // Weights share out the spare width 3 to 2: of 500 spare pixels the left column gets 300 and the
  // log column 200.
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
    // A unique name keeps two pages in one interpreter from sharing a variable. The fields of `v`
    // therefore hold Tcl variable names, not values; reading a setting means passing the name to
    // get.
    const std::string name = tk.unique_name(stem);
    set(name, initial);
    return name;
  };
  v.source = variable("batch_source", "");
  v.output = variable("batch_output", "");
  // The variable must already exist here, since the card's entry and its open button are both tied
  // to it by name.
  auto source = folder_card(w.folders_frame, 0, "选择图片文件夹", "只读取当前文件夹中的图片", v.source,
                            run(&State::choose_source), self);
  source_panel.emplace(std::move(source.first));
  source_entry.emplace(std::move(source.second));
  auto output = folder_card(w.folders_frame, 1, "保存图片文件夹", "处理结果统一保存到新文件夹", v.output,
                            run(&State::choose_output), self);
  output_panel.emplace(std::move(output.first));
  output_entry.emplace(std::move(output.second));

  params.emplace(tk, w.task_left, widgets::RoundedPanel::Options{220, PANEL, "#414141", 14, 12});
  tk.eval({"pack", params->path(), "-fill", "x", "-pady", 12});
  w.params_title = panel_title(*params, "任务参数", 10);
  w.param_host = params->inner() + ".host";
  tk.eval({"frame", w.param_host, "-background", PANEL});
  tk.eval({"pack", w.param_host, "-fill", "both", "-expand", 1});

  // Numbers are kept as text, like the other settings, and width and height start out empty, so
  // code that reads them has to parse them and cope with a blank.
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
  // Given its first value before the write trace is added at the end of this method, so this
  // assignment does not call dispatch while the page is half built.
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
                     // Only raises the stop flag and changes no widget. Work in progress ends when
                     // it next looks at the flag, not at the click.
                     if (auto st = self.lock()) st->stop_event->set();
                   },
                   widgets::RoundedButton::Options{.width = 90, .height = 38, .bg = "#353a40", .active = "#484f57",
                                                   .radius = 8});
  tk.eval({"pack", stop_btn->path(), "-side", "left", "-padx", 8});
  // The label is tied to this variable, so writing the variable is enough to change the text on
  // screen.
  v.status = variable("batch_status", "请选择图片文件夹。");
  w.status_label = w.actions_frame + ".status";
  // A run's end line names its counts and its main reason: it takes the room
  // between the buttons and the bar and wraps there, instead of asking for
  // its whole length, which widened this column and narrowed the run's log.
  tk.eval({"label", w.status_label, "-textvariable", v.status, "-background", BG, "-foreground", "#eeeeee", "-width",
           1, "-anchor", "w", "-justify", "left"});
  tk.eval({"pack", w.status_label, "-side", "left", "-fill", "x", "-expand", 1, "-padx", 12});
  tk.eval({"bind", w.status_label, "<Configure>", call({"status_wrap", "%w"})});
  w.progress = w.actions_frame + ".progress";
  tk.eval({"ttk::progressbar", w.progress, "-length", 300, "-orient", "horizontal", "-mode", "determinate"});
  tk.eval({"pack", w.progress, "-side", "right"});

  preview_panel.emplace(tk, w.task_left, widgets::RoundedPanel::Options{300, BG, BG, 0, 0});
  tk.eval({"pack", preview_panel->path(), "-fill", "both", "-expand", 1, "-pady", Obj::list({8, 0})});
  w.preview_title = panel_title(*preview_panel, "图片预览", 8);
  w.preview_canvas = preview_panel->inner() + ".canvas";
  tk.eval({"canvas", w.preview_canvas, "-background", "#232323", "-highlightthickness", 0});
  tk.eval({"pack", w.preview_canvas, "-fill", "both", "-expand", 1});
  // Tk frames cannot scroll, so the previews go into a frame that the canvas carries as a window
  // item and scrolls for them.
  w.preview_host = w.preview_canvas + ".host";
  tk.eval({"frame", w.preview_host, "-background", "#232323"});
  // The item's id is kept because dispatch needs it to widen the frame whenever the canvas is
  // resized.
  w.preview_window =
      tk.eval({w.preview_canvas, "create", "window", 0, 0, "-window", w.preview_host, "-anchor", "nw"});
  // The two bindings work in opposite directions: the canvas's width is passed down to the frame,
  // and the frame's resulting size comes back as the scroll region.
  tk.eval({"bind", w.preview_canvas, "<Configure>", call({"preview_canvas", "%w"})});
  tk.eval({"bind", w.preview_host, "<Configure>", call({"preview_host"})});
  // Fires on every write to the variable, whether from a widget or from code, so the text controls
  // follow the mode without each writer having to call the sync.
  tk.eval({"trace", "add", "variable", v.runner_text_mode, "write", Obj::list({command, "text_mode"})});
}

// Builds one folder card and hands back the panel and entry for the caller to store, while its two
// buttons go into folder_buttons. Called for source and then output, it leaves the order browse,
// open, browse, open.
std::pair<BatchFolderCard, widgets::RoundedEntry> BatchImageTool::State::folder_card(
    const std::string& parent, int col, const std::string& title, const std::string& hint, const std::string& var,
    std::function<void()> browse, const std::weak_ptr<State>& self) {
  widgets::RoundedPanel card(tk, parent, {190, PANEL, "#414141", 14, 10});
  // The padding is on the inner side only: 6 right of the first card and 6 left of the second make
  // a gap of 12 while the outer edges stay flush.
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
        // `var` is captured by copy because the parameter is a reference that ends with this call,
        // while the button lives on.
        if (auto st = self.lock()) st->open_folder(st->get(var), self);
      },
      {.width = 110, .height = 34, .bg = "#1473e6", .active = "#0d66d0", .radius = 7});
  tk.eval({"pack", open.path(), "-side", "left", "-padx", 8});
  // The wrappers are moved into the state so that they outlast this function and apply_theme can
  // recolour them later.
  folder_buttons.push_back(std::move(choose));
  folder_buttons.push_back(std::move(open));
  return {BatchFolderCard{std::move(card), title_label, hint_label}, std::move(field)};
}

// --- Views --------------------------------------------------------------------

void BatchImageTool::State::show_home() {
  // The search page's path is empty until it is first opened, and there is nothing to remove
  // before then.
  if (!w.image_search_page.empty()) tk.eval({"grid", "remove", w.image_search_page});
  tk.eval({"grid", "remove", w.task});
  // A bare grid is enough because grid remove, unlike grid forget, remembers the row, column and
  // stickiness for the next time.
  tk.eval({"grid", w.home});
  tk.eval({"raise", w.home});
}

void BatchImageTool::State::open_mode(std::size_t index) {
  // The name search has its own page and no task mode, so it leaves `mode` as it was.
  if (index == batch_page::NAME_SEARCH_CARD) {
    open_name_search();
    return;
  }
  const std::string_view next = batch_page::mode_of_card(index);
  // A card with no mode behind it leaves the current view untouched, as nothing has been changed
  // up to this point.
  if (next.empty()) return;
  if (!w.image_search_page.empty()) tk.eval({"grid", "remove", w.image_search_page});
  // Set before the layout is looked up and the parameters are rendered, so that both are made for
  // the new mode and not the one left behind.
  mode = std::string(next);
  tk.eval({w.task_title, "configure", "-text", MODES[index].title});
  const batch_page::FolderLayout layout = batch_page::folder_layout(mode);
  if (layout.output_card) {
    tk.eval({"grid", output_panel->card.path()});
    // Undoes the two-column span that a mode without an output folder leaves on the source card;
    // both branches set span and padding in full, so modes can be opened in any order.
    tk.eval({"grid", "configure", source_panel->card.path(), "-columnspan", 1, "-padx", Obj::list({0, 6})});
  } else {
    tk.eval({"grid", "remove", output_panel->card.path()});
    // With the output card gone the source card takes both columns and drops the gap, so it
    // reaches the full width.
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
    // The state owns this page, so its way back to home holds the state weakly to avoid an
    // ownership ring.
    search_page = std::make_unique<namesearch::ImageNameSearchPage>(tk, path + ".image_search", host, [self = self_] {
      if (auto st = self.lock()) st->show_home();
    });
    w.image_search_page = search_page->path();
  }
  tk.eval({"grid", "remove", w.home});
  tk.eval({"grid", "remove", w.task});
  // Row and column are given in full because on the first opening the page has not been gridded by
  // this code yet and there are no remembered options to restore.
  tk.eval({"grid", w.image_search_page, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"raise", w.image_search_page});
  // Needed even when the look has not changed: a page built just now was not there when the theme
  // was last applied.
  apply_theme(light());
}

// --- Look ---------------------------------------------------------------------

void BatchImageTool::State::apply_theme(bool light_look) {
  // The palette's colours are string views; those used most are copied into strings once here, and
  // the rest are converted where they are passed on.
  const batch_page::BatchPalette& p = batch_page::batch_palette(light_look);
  const std::string page(p.page), panel(p.panel), field_bg(p.field), border(p.border), text_fg(p.text);
  for (const std::string& frame : {path, w.home, w.task, w.task_left, w.task_right, w.folders_frame,
                                   w.actions_frame})
    tk.eval({frame, "configure", "-background", page});
  for (const std::string& view : {w.home, w.task}) {
    // Covers direct children only, picked by widget class. Labels deeper down, such as those in
    // the cards, sit on panel colour and are handled separately below.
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
      // Labels are told apart by their text: one that matches an icon gets the accent colour, one
      // that matches a title the normal text colour, and the rest stay muted. Text changed on a
      // card but not in MODES would thus turn muted.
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
  // Panel and border get the same colour, so the preview area shows no outline.
  preview_panel->set_palette(page, preview_bg, preview_bg);
  tk.eval({w.preview_title, "configure", "-background", preview_bg, "-foreground", text_fg});
  tk.eval({w.preview_canvas, "configure", "-background", preview_bg});
  tk.eval({w.preview_host, "configure", "-background", preview_bg});
  render_runner_previews();
  tk.eval({w.param_host, "configure", "-background", panel});
  tk.eval({w.params_title, "configure", "-background", panel, "-foreground", text_fg});
  // The parameter widgets are found by asking Tk at each call, since the set changes with the
  // mode. Only direct children that are labels or checkbuttons are coloured here, so one nested in
  // a further frame would be passed over.
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", w.param_host}))) {
    const std::string kind = tk.eval({"winfo", "class", child});
    if (kind == "Label") {
      tk.eval({child, "configure", "-background", panel, "-foreground", text_fg});
    } else if (kind == "Checkbutton") {
      // The select colour fills the box behind the tick. It takes the field colour so that the
      // tick, drawn in the text colour, stands out in either look.
      tk.eval({child, "configure", "-background", panel, "-foreground", text_fg, "-activebackground", panel,
               "-activeforeground", text_fg, "-selectcolor", field_bg});
    }
  }
  back->set_palette(std::string(p.back), std::string(p.back_active), page, std::string(p.back_text));
  start_btn->set_palette(std::string(p.accent), std::string(p.accent_active), page, std::string(p.on_accent));
  stop_btn->set_palette(std::string(p.stop), std::string(p.stop_active), page, std::string(p.stop_text));
  sync_runner_text_controls();
  // The search page wants a yes or no for the light look, which is worked out by comparing the
  // chosen page colour with that of the light palette.
  if (search_page) search_page->apply_theme(p.page == batch_page::batch_palette(true).page);
}

// --- The page object ----------------------------------------------------------

BatchImageTool::BatchImageTool(ui::Tk& tk, const std::string& path, BatchToolHost host)
    : state_(std::make_shared<State>(tk, path, std::move(host))) {
  // Building is a second step because the callbacks need a weak pointer to the state, and that can
  // only be had once a shared pointer owns it.
  state_->build(state_);
}

// Gives up this object's share of the state. Once the last share is gone, callbacks still held
// elsewhere fail to lock it and do nothing.
BatchImageTool::~BatchImageTool() = default;

// The accessors that return references point into the state, so what they return must not be kept
// longer than this object. `value` returns a copy and takes a variable's name, as found in
// variables().
const std::string& BatchImageTool::path() const { return state_->path; }
const BatchPageWidgets& BatchImageTool::widgets() const { return state_->w; }
const BatchPageVariables& BatchImageTool::variables() const { return state_->v; }
std::string BatchImageTool::value(const std::string& variable) const { return state_->get(variable); }
const std::string& BatchImageTool::mode() const { return state_->mode; }
// Changes only the stored mode. Title, folder cards and parameters stay as they are until
// render_params or open_mode is called.
void BatchImageTool::set_mode(const std::string& mode) { state_->mode = mode; }
const std::vector<std::pair<widgets::RoundedPanel, widgets::RoundedButton>>& BatchImageTool::cards() const {
  return state_->cards;
}
const std::vector<widgets::RoundedButton>& BatchImageTool::folder_buttons() const { return state_->folder_buttons; }
// These optionals are filled during build, which has finished by the time the constructor returns,
// so they can be dereferenced here without a check.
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
void BatchImageTool::sync_runner_text_controls() { state_->sync_runner_text_controls(); }
void BatchImageTool::choose_source() { state_->choose_source(); }
void BatchImageTool::choose_output() { state_->choose_output(); }
void BatchImageTool::open_folder(const std::string& value) { state_->open_folder(value, state_); }
void BatchImageTool::start() { state_->start(); }
// Raises the same flag as the stop button, so stopping from code and from the page take the same
// path.
void BatchImageTool::stop() { state_->stop_event->set(); }
void BatchImageTool::render_runner_previews() { state_->render_runner_previews(); }
void BatchImageTool::add_runner_preview(const std::filesystem::path& file) { state_->add_runner_preview(file); }
const std::vector<std::filesystem::path>& BatchImageTool::runner_preview_paths() const {
  return state_->runner_preview_paths;
}
void BatchImageTool::apply_theme(bool light) { state_->apply_theme(light); }

// Goes through the queue rather than straight to the text widget, so the check for a vanished page
// and the unlocking of the widget stay in the queue's one writer.
void BatchImageTool::append(const std::string& text) { state_->log_queue->append(text); }

}  // namespace kestrune::tools
