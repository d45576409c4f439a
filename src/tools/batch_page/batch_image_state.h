#pragma once
// The batch page's state, shared by the sources of its parts: the page, its
// forms, its runs and its previews. Only those sources include it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imaging/picture_workers.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "tools/batch_page/batch_image_tool.h"
#include "tools/batch_page/batch_tables.h"
#include "tools/batch_page/batch_tools.h"
#include "tools/fileops/batch_convert.h"
#include "tools/fileops/batch_runs.h"
#include "tools/namesearch/image_name_search_page.h"
#include "ui/fonts.h"
#include "ui/photo.h"

namespace kestrune::tools {

namespace fs = std::filesystem;
using batch_page::MODES;
using ui::Obj;
using ui::Words;

inline constexpr const char* BG = "#1b1b1b";
inline constexpr const char* PANEL = "#292929";

// Log lines from any thread, written on the Tk thread: the wording is made on
// the calling thread, and the lines that gather before the Tk thread gets to
// them go into the log in one insertion.
struct LogQueue {
  std::function<void(std::function<void()>)> post;
  std::function<void(const std::string&)> write;  // Tk thread; set once the log exists
  std::mutex mutex;
  std::string pending;

  // A line whose text may come from outside (a failure's own message): in
  // public wording, which reduces any failure to its code. A line built as a
  // SellerLine passes as it was built.
  void append(const std::string& text) { put(public_display_text(text)); }
  // One of the page's own lines about the seller's files, made from what the
  // program wrote itself (its folders and file names, its own reasons): shown
  // as it is. Public wording would reduce it to a code for a word that reads
  // like a failure ("中断") and cut a folder such as "my.shop" out as a host.
  void append_own(const std::string& own_line) { put(line_text(own_line)); }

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
  long long groups = 0;  // the items per group folder, once checked
  BatchListing listing = BatchListing::images_here;
  fs::path source, output;
  OutputFormat output_format = OutputFormat::jpg;
  std::string resize_mode, width, height, percent;
  ResizeSettings resize;  // its ratio switch at the press; the whole rule once checked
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
  void build_home();
  void build_task(const std::weak_ptr<State>& self);
  std::pair<BatchFolderCard, widgets::RoundedEntry> folder_card(const std::string& parent, int col,
                                                                const std::string& title, const std::string& hint,
                                                                const std::string& var, std::function<void()> browse,
                                                                const std::weak_ptr<State>& self);
  void dispatch(const std::vector<std::string>& a);
  // Wraps a card's line to its width and shows its letter only while the card
  // has room for it beside its title, its line and its button; the heights
  // asked for do not change with the letter, so showing and hiding it never
  // feed back into the next size.
  void fit_card(const std::string& inner, const std::string& button, int width, int height);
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
  std::pair<std::string, std::string> add_field(const std::string& title, const std::string& var, int col, int row = 0);
  void add_spin(const std::string& title, const std::string& var, int col, int row = 0, int maximum = 999999);
  std::pair<std::string, std::string> add_combo(const std::string& title, const std::string& var, const Words& values,
                                                int col, int row = 0);
  void sync_size_controls();
  void sync_runner_text_controls();
  void choose_source();
  void choose_output();
  void open_folder(const std::string& value, const std::weak_ptr<State>& self);
  void start();
  static void run_batch(const batch_page::BatchTool& tool, const BatchJob& job, const PageLink& link);
  void render_runner_previews();
  void add_runner_preview(const fs::path& file);
  void post_preview_render();
  void thumbnail_ready(const std::string& key, std::optional<imaging::RgbaPicture> picture);
  void apply_theme(bool light);
  void report_open_failure(const std::string& message);
  std::string width_box, height_box, percent_box;
};

}  // namespace kestrune::tools
