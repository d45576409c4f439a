/*
 * Builds a Tk page that takes a folder and a list of file names, runs the search and copy on a
 * detached thread and shows progress and outcome. Button actions and the poll timer reach the
 * shared State through weak references, while the worker holds only the event queue, its flags and
 * copied inputs. The worker reports by queueing events, and a timer on the interface side takes
 * them out and passes them to one handler. Searching and importing a list share one running flag,
 * so a second job is refused until the first has ended.
 */
#include "tools/namesearch/image_name_search_page.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "platform/platform_error.h"
#include "tools/documents/name_document.h"
#include "tools/documents/name_list.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "ui/fonts.h"
#include "ui/timers.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune::tools::namesearch {

namespace fs = std::filesystem;
using ui::Obj;

namespace {

constexpr std::chrono::milliseconds POLL_PERIOD{100};
constexpr const char* BLUE = "#1473e6";
constexpr const char* BLUE_ACTIVE = "#0d66d0";

// Rethrows the captured exception to learn its type; anything not derived from std::exception has
// no text to show and gets a fixed one.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

// Everything the page owns, held by shared_ptr so that callbacks can keep a weak_ptr and find out
// whether it still exists. The Tk widgets can be destroyed before this object is, which is what
// gone records.
struct ImageNameSearchPage::State {
  ui::Tk& tk;
  std::string path;
  BatchToolHost host;
  std::function<void()> on_back;
  std::string command;
  // Set at the start of build, because act and arm_poll copy it into their callbacks; a copy taken
  // earlier would be empty and its callback would do nothing.
  std::weak_ptr<State> self;
  // Shared with the worker thread, which may outlive the page.
  std::shared_ptr<SearchEvents> events = std::make_shared<SearchEvents>();
  std::shared_ptr<std::atomic<bool>> stop_event = std::make_shared<std::atomic<bool>>(false);
  // True from just before a thread starts until its closing event is queued, for searches and list
  // imports alike.
  std::shared_ptr<std::atomic<bool>> worker = std::make_shared<std::atomic<bool>>(false);
  // Changed only by a search result, so a failed run leaves the previous folder available to open.
  std::optional<std::string> last_folder;
  NameSearchWidgets w;
  // Kept in creation order, and other methods use the positions: 0 back, 1 choose folder, 2
  // import, 3 start, 4 stop, 5 open result. Adding a button earlier in build shifts these numbers,
  // so busy, handle and the accessors must change with it.
  std::vector<widgets::RoundedButton> buttons;
  std::vector<widgets::AutoScrollbar> scrollbars;
  std::unique_ptr<ui::TclTimers> own_timers;  // when the host gives none
  // Zero means that no timer is waiting, and destroyed then has nothing to cancel.
  ui::TimerId poll_timer = 0;
  bool gone = false;

  State(ui::Tk& tk, std::string path, BatchToolHost host, std::function<void()> on_back)
      : tk(tk), path(std::move(path)), host(std::move(host)), on_back(std::move(on_back)) {}

  // Prefers the host's timers and otherwise makes its own on first use, keeping them for the life
  // of the State.
  ui::Timers& timers() {
    if (host.timers) return *host.timers;
    if (!own_timers) own_timers = std::make_unique<ui::TclTimers>(tk);
    return *own_timers;
  }
  std::string get(const std::string& var) const { return tk.eval({"set", var}); }
  void set(const std::string& var, std::string_view text) { tk.eval({"set", var, std::string(text)}); }
  widgets::RoundedButton& button_at(std::size_t i) { return buttons.at(i); }

  void build(const std::weak_ptr<State>& weak);
  std::string frame(const std::string& name) {
    tk.eval({"frame", name, "-borderwidth", 0, "-highlightthickness", 0});
    return name;
  }
  std::string label(const std::string& name, std::string_view text, std::optional<Obj> font = std::nullopt) {
    if (font) {
      tk.eval({"label", name, "-text", std::string(text), "-font", *font});
    } else {
      tk.eval({"label", name, "-text", std::string(text)});
    }
    return name;
  }
  // Returns a reference into the vector, which the next call may invalidate when the vector grows.
  // Use it at once, or be done with it before adding another button.
  widgets::RoundedButton& button(const std::string& parent, const std::string& title, std::function<void()> action) {
    buttons.emplace_back(tk, parent, title, std::move(action),
                         widgets::RoundedButton::Options{.width = 135, .height = 36, .bg = BLUE,
                                                         .active = BLUE_ACTIVE, .radius = 8});
    return buttons.back();
  }
  std::string text_box(const std::string& parent, int row, int column);
  template <typename F>
  std::function<void()> act(F f) {
    // The buttons live inside State and hold these actions, so a strong pointer here would form a
    // cycle and State would not be freed. The locked pointer also keeps State alive while the
    // action runs, even if going back destroys the page.
    return [weak = self, f] {
      if (auto st = weak.lock()) f(*st);
    };
  }

  void apply_theme(bool light);
  void choose_source();
  void append(const std::string& text);
  void open_result();
  void start();
  void import_file();
  void busy(bool flag);
  void poll();
  void handle(SearchEvent& event);
  void arm_poll();
  void destroyed(const std::string& widget);
};

// --- Construction -------------------------------------------------------------

void ImageNameSearchPage::State::build(const std::weak_ptr<State>& weak) {
  self = weak;
  tk.eval({"frame", path});
  // Tcl calls this command from the <Destroy> binding made at the end of build, with the word
  // destroy and the widget's path as its two arguments; other calls are ignored.
  command = widgets::widget_command(tk, path, "name_search", [weak](const std::vector<std::string>& a) {
    if (auto st = weak.lock(); st && a.size() == 2 && a[0] == "destroy") st->destroyed(a[1]);
    return std::string();
  });
  w.page = path;
  tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
  // Only row 2, which holds the list and the log, grows with the window's height.
  tk.eval({"grid", "rowconfigure", path, 2, "-weight", 1});
  // The frames, labels and texts lists are what apply_theme recolours, so a new plain Tk widget
  // must be added to one of them to follow the theme.
  w.frames = {path};
  // A unique stem gives each page its own Tcl variables, so two pages in one interpreter do not
  // share folder, mode or status.
  const std::string stem = tk.unique_name("name_search");
  w.source = stem + "_source";
  w.mode = stem + "_mode";
  w.status = stem + "_status";
  set(w.source, "");
  set(w.mode, MODE_EXACT);
  set(w.status, IDLE_STATUS);

  const std::string top = frame(path + ".top");
  tk.eval({"grid", top, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 24, "-pady", Obj::list({26, 10})});
  w.frames.push_back(top);
  tk.eval({"pack", button(top, "← 返回上级目录", act([](State& s) {
                           if (s.on_back) s.on_back();
                         })).path(),
           "-side", "left"});
  w.labels.push_back(label(top + ".title", PAGE_TITLE, ui::interface_font(tk, 20, true)));
  tk.eval({"pack", top + ".title", "-side", "left", "-padx", 18});

  const std::string row = frame(path + ".folder");
  tk.eval({"grid", row, "-row", 1, "-column", 0, "-sticky", "ew", "-padx", 24, "-pady", Obj::list({0, 12})});
  w.frames.push_back(row);
  tk.eval({"grid", "columnconfigure", row, 1, "-weight", 1});
  w.labels.push_back(label(row + ".caption", "图片搜索文件夹（包含全部子文件夹）"));
  tk.eval({"grid", row + ".caption", "-row", 0, "-column", 0, "-sticky", "w", "-padx", Obj::list({0, 10})});
  w.source_entry = row + ".entry";
  tk.eval({"ttk::entry", w.source_entry, "-textvariable", w.source});
  tk.eval({"grid", w.source_entry, "-row", 0, "-column", 1, "-sticky", "ew"});
  tk.eval({"grid", button(row, "选择文件夹", act([](State& s) { s.choose_source(); })).path(), "-row", 0, "-column",
           2, "-padx", Obj::list({10, 0})});

  const std::string body = frame(path + ".body");
  tk.eval({"grid", body, "-row", 2, "-column", 0, "-sticky", "nsew", "-padx", 24});
  w.frames.push_back(body);
  // The weights split spare width 3 to 2: of 100 extra pixels, the list column gets 60 and the log
  // column 40.
  tk.eval({"grid", "columnconfigure", body, 0, "-weight", 3});
  tk.eval({"grid", "columnconfigure", body, 1, "-weight", 2});
  tk.eval({"grid", "rowconfigure", body, 1, "-weight", 1});
  const std::string head = frame(body + ".head");
  tk.eval({"grid", head, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", Obj::list({0, 10})});
  w.frames.push_back(head);
  w.labels.push_back(label(head + ".caption", "文件名清单：每行一个，可带图片后缀或路径"));
  tk.eval({"pack", head + ".caption", "-side", "left"});
  tk.eval({"pack", button(head, "导入文字文件", act([](State& s) { s.import_file(); })).path(), "-side", "right"});
  w.labels.push_back(label(body + ".record", "查找记录", ui::interface_font(tk, 12, true)));
  tk.eval({"grid", body + ".record", "-row", 0, "-column", 1, "-sticky", "w", "-padx", 10});
  w.query = text_box(body, 1, 0);
  w.log = text_box(body, 1, 1);
  // Makes the log read-only for the user; append lifts this for the moment of its own insertion.
  tk.eval({w.log, "configure", "-state", "disabled"});

  const std::string options = frame(path + ".options");
  tk.eval({"grid", options, "-row", 3, "-column", 0, "-sticky", "ew", "-padx", 24, "-pady", 10});
  w.frames.push_back(options);
  w.labels.push_back(label(options + ".caption", "匹配方式"));
  tk.eval({"pack", options + ".caption", "-side", "left"});
  w.mode_box = options + ".mode";
  tk.eval({"ttk::combobox", w.mode_box, "-textvariable", w.mode, "-state", "readonly", "-width", 25, "-values",
           Obj::list({std::string(MODE_EXACT), std::string(MODE_CONTAINS)})});
  tk.eval({"pack", w.mode_box, "-side", "left", "-padx", 10});
  w.labels.push_back(label(options + ".note", "支持 Word .docx、TXT、CSV、RTF、Excel .xlsx；原图片保留。"));
  tk.eval({"pack", options + ".note", "-side", "left", "-padx", 10});

  const std::string actions = frame(path + ".actions");
  tk.eval({"grid", actions, "-row", 4, "-column", 0, "-sticky", "ew", "-padx", 24, "-pady", Obj::list({0, 20})});
  w.frames.push_back(actions);
  tk.eval({"pack", button(actions, "开始查找并复制", act([](State& s) { s.start(); })).path(), "-side", "left"});
  // Stopping only raises the flag. The buttons stay in their busy state until the worker's closing
  // event has been handled.
  widgets::RoundedButton& stop = button(actions, "停止", act([](State& s) { s.stop_event->store(true); }));
  tk.eval({"pack", stop.path(), "-side", "left", "-padx", 8});
  stop.set_enabled(false);
  widgets::RoundedButton& open = button(actions, "打开结果文件夹", act([](State& s) { s.open_result(); }));
  tk.eval({"pack", open.path(), "-side", "left"});
  open.set_enabled(false);
  w.status_label = actions + ".status";
  tk.eval({"label", w.status_label, "-textvariable", w.status, "-anchor", "w", "-justify", "left", "-wraplength",
           360});
  tk.eval({"pack", w.status_label, "-side", "left", "-padx", 14});
  // The status label is created directly because it shows a variable instead of fixed text, so it
  // is added here for the theme.
  w.labels.push_back(w.status_label);

  // Without a theme callback, or with any answer other than "light", the page starts dark.
  apply_theme(host.ui_theme && host.ui_theme() == "light");
  arm_poll();
  // The leading "+" appends to whatever <Destroy> script the frame already has instead of
  // replacing it, and Tk puts the path of the destroyed widget in place of %W.
  tk.eval({"bind", path, "<Destroy>", "+" + Obj::list({command, "destroy", "%W"}).str()});
}

// Makes a text area with its scrollbar in a holder frame. Column 0 yields the ".list" holder with
// its gap on the right; any other column yields ".log" with the gap on the left, so a second call
// for the same side would clash on the widget name.
std::string ImageNameSearchPage::State::text_box(const std::string& parent, int row, int column) {
  const std::string holder = frame(parent + (column == 0 ? ".list" : ".log"));
  tk.eval({"grid", holder, "-row", row, "-column", column, "-sticky", "nsew", "-padx",
           column == 0 ? Obj::list({0, 10}) : Obj::list({10, 0}), "-pady", 8});
  tk.eval({"grid", "rowconfigure", holder, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", holder, 0, "-weight", 1});
  w.frames.push_back(holder);
  const std::string box = holder + ".text";
  tk.eval({"text", box, "-wrap", "word", "-font", ui::interface_font(tk, 11), "-relief", "flat", "-borderwidth", 0,
           "-padx", 12, "-pady", 10, "-undo", 1});
  tk.eval({"grid", box, "-row", 0, "-column", 0, "-sticky", "nsew"});
  scrollbars.emplace_back(tk, holder, ui::Words{"-orient", "vertical", "-command", Obj::list({box, "yview"})});
  tk.eval({"grid", scrollbars.back().path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  // The link runs both ways: the scrollbar moves the text through yview, and the text reports its
  // visible range back through this command.
  tk.eval({box, "configure", "-yscrollcommand", scrollbars.back().set_command()});
  w.texts.push_back(box);
  return box;
}

// Can be called again at any time to switch themes, as it sets every colour anew. The ttk entry
// and combobox are in none of the lists and keep their ttk style.
void ImageNameSearchPage::State::apply_theme(bool light) {
  const std::string page = light ? "#ffffff" : "#1b1b1b";
  const std::string panel = light ? "#f2f4f6" : "#232323";
  const std::string fg = light ? "#20252b" : "#eeeeee";
  for (const std::string& f : w.frames) tk.eval({f, "configure", "-background", page});
  for (const std::string& l : w.labels) tk.eval({l, "configure", "-background", page, "-foreground", fg});
  for (const std::string& t : w.texts)
    tk.eval({t, "configure", "-background", panel, "-foreground", fg, "-insertbackground", fg, "-selectbackground",
             BLUE, "-selectforeground", "#ffffff"});
  for (widgets::RoundedButton& b : buttons) b.set_palette(BLUE, BLUE_ACTIVE, page, std::string("#ffffff"));
}

// --- Small actions ------------------------------------------------------------

void ImageNameSearchPage::State::choose_source() {
  if (!host.dialogs) return;
  const auto chosen = host.dialogs->choose_folder("选择图片搜索文件夹（递归搜索子文件夹）");
  // A cancelled dialog leaves the folder already entered as it was.
  if (chosen && !chosen->empty()) set(w.source, chosen->string());
}

void ImageNameSearchPage::State::append(const std::string& text) {
  // A disabled Tk text widget ignores insertions from code as well as from the keyboard, so it
  // must be normal while the line goes in.
  tk.eval({w.log, "configure", "-state", "normal"});
  tk.eval({w.log, "insert", "end", text + "\n"});
  tk.eval({w.log, "see", "end"});
  tk.eval({w.log, "configure", "-state", "disabled"});
}

void ImageNameSearchPage::State::open_result() {
  if (!last_folder) return;
  // The error callback captures the dialogs pointer and not the State, so it does not depend on
  // the page still existing when it is called.
  ui::Dialogs* dialogs = host.dialogs;
  ui::open_folder_reporting(
      fs::path(*last_folder), host.post,
      [dialogs](const std::string& message) {
        if (dialogs) dialogs->error("打开失败", message);
      },
      host.open_folder);
}

// --- Runs ---------------------------------------------------------------------

void ImageNameSearchPage::State::busy(bool flag) {
  // Start, import and choose folder are locked together while a job runs, and stop takes the
  // opposite state. Back (0) and open result (5) are left alone.
  for (std::size_t i : {3u, 2u, 1u}) buttons[i].set_enabled(!flag);
  buttons[4].set_enabled(flag);
  tk.eval({w.mode_box, "configure", "-state", flag ? "disabled" : "readonly"});
  tk.eval({w.source_entry, "configure", "-state", flag ? "disabled" : "normal"});
  tk.eval({w.query, "configure", "-state", flag ? "disabled" : "normal"});
}

// Checks the input on the interface thread, then starts the search on a detached one. Each refusal
// returns before busy is set, so the page stays usable and nothing has to be undone.
void ImageNameSearchPage::State::start() {
  if (worker->load()) return;
  const std::string folder = text::strip(get(w.source));
  // "end-1c" leaves out the newline that Tk keeps at the end of every text widget.
  const std::string list = tk.eval({w.query, "get", "1.0", "end-1c"});
  // The text shown in the combobox doubles as the setting; anything but the contains label means
  // an exact search.
  const bool contains = get(w.mode) == MODE_CONTAINS;
  std::size_t count = 0;
  try {
    // Parsing here serves to reject a bad list early and to get the count for the log; the worker
    // is given the raw text.
    count = documents::parse_names(list).size();
    std::error_code ec;
    // With an error code the check does not throw, so an unreadable path counts as no folder and
    // ends in the same warning as a bad list.
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec))
      throw documents::NameListError(std::string(BAD_SOURCE));
  } catch (const documents::NameListError& e) {
    if (host.dialogs) host.dialogs->warning(std::string(PAGE_TITLE), e.what());
    return;
  }
  // Said before the scan: without a folder to put results in, none starts.
  fs::path desktop;
  try {
    desktop = desktop_directory();
  } catch (const platform::PlatformError& e) {
    append(e.what());
    if (host.dialogs) host.dialogs->warning(std::string(PAGE_TITLE), e.what());
    return;
  }
  // The flag may still be set from an earlier stop and would be seen by the new run, so it is
  // cleared before the thread starts.
  stop_event->store(false);
  busy(true);
  set(w.status, SEARCHING_STATUS);
  append(start_line(count));
  // Raised before the thread exists, so that a second call is already turned away and the thread's
  // own reset cannot be overwritten.
  worker->store(true);
  // Captures shared pointers and copies, not this, so the thread can finish after the page is
  // gone.
  std::thread([events = events, stop = stop_event, running = worker, folder, list, contains, desktop] {
    try {
      NameSearchOptions o;
      o.contains = contains;
      o.desktop = desktop;
      // A plain pointer is enough because the lambda's own shared pointer keeps the flag alive for
      // the whole search.
      o.stop = stop.get();
      o.progress = [events](const NameSearchProgress& p) { events->put({"progress", p}); };
      events->put({"result", find_and_copy(folder, list, o)});
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is caught here and
      // sent to the page as text.
      events->put({"error", failure_text(std::current_exception())});
    }
    // Lowered after the closing event is queued, so whoever sees false can already find the
    // outcome in the queue.
    running->store(false);
  }).detach();
}

// Reads a list file on its own thread and ends with a document or an error event. It uses the same
// running flag as start, so a search and an import cannot overlap.
void ImageNameSearchPage::State::import_file() {
  if (worker->load() || !host.dialogs) return;
  const auto chosen = host.dialogs->choose_file(
      "导入文件名清单", {},
      {{"文字文档", {"*.docx", "*.txt", "*.csv", "*.tsv", "*.rtf", "*.xlsx", "*.md", "*.log"}}, {"所有文件", {"*.*"}}});
  if (!chosen || chosen->empty()) return;
  busy(true);
  // busy has just enabled the stop button, but reading a document is given no stop flag, so the
  // button is switched off again.
  buttons[4].set_enabled(false);
  set(w.status, READING_STATUS);
  worker->store(true);
  std::thread([events = events, running = worker, file = *chosen] {
    try {
      events->put({"document", documents::read_name_document(file)});
    } catch (...) {
      events->put({"error", failure_text(std::current_exception())});
    }
    running->store(false);
  }).detach();
}

// Checks the kind and the type of the value together, so an event whose parts do not match is
// dropped instead of throwing from std::get. Progress changes only the status; the other three
// kinds end a job and release the controls.
void ImageNameSearchPage::State::handle(SearchEvent& event) {
  if (event.kind == "progress" && std::holds_alternative<NameSearchProgress>(event.value)) {
    set(w.status, progress_status(std::get<NameSearchProgress>(event.value)));
  } else if (event.kind == "document" && std::holds_alternative<std::string>(event.value)) {
    // Must come before the text is replaced: busy disabled the query box, and a disabled text
    // widget would ignore both the delete and the insert.
    busy(false);
    tk.eval({w.query, "delete", "1.0", "end"});
    tk.eval({w.query, "insert", "1.0", std::get<std::string>(event.value)});
    set(w.status, DOCUMENT_READ_STATUS);
  } else if (event.kind == "error" && std::holds_alternative<std::string>(event.value)) {
    const std::string& text = std::get<std::string>(event.value);
    busy(false);
    set(w.status, FAILED_STATUS);
    append(text);
    if (host.dialogs) host.dialogs->error(std::string(PAGE_TITLE), text);
  } else if (event.kind == "result" && std::holds_alternative<NameSearchResult>(event.value)) {
    busy(false);
    const ResultView view = result_view(std::get<NameSearchResult>(event.value));
    last_folder = view.last_folder;
    // Follows the newest result: a run that reports no folder switches the button off, even if an
    // earlier run had one.
    buttons[5].set_enabled(last_folder.has_value());
    set(w.status, view.status);
    for (const std::string& line : view.lines) append(line);
  }
}

void ImageNameSearchPage::State::poll() {
  // The timer that led here has fired, so its id is spent and must not be cancelled later.
  poll_timer = 0;
  if (gone) return;
  // Armed first, so that a failing message leaves the polling running.
  arm_poll();
  for (SearchEvent& event : events->take(100)) handle(event);
}

void ImageNameSearchPage::State::arm_poll() {
  if (gone) return;
  // Each timer fires once, so poll arms the next one. If State is gone by then, the weak reference
  // makes the callback do nothing.
  poll_timer = timers().after(POLL_PERIOD, [weak = self] {
    if (auto st = weak.lock()) st->poll();
  });
}

void ImageNameSearchPage::State::destroyed(const std::string& widget) {
  // Acts only when the destroyed widget is the page's own frame, so a report about another widget
  // does not end the page.
  if (widget != path) return;
  stop_event->store(true);
  // From here on poll and arm_poll return at once, which keeps them away from widgets that no
  // longer exist.
  gone = true;
  if (poll_timer) timers().cancel(poll_timer);
  poll_timer = 0;
}

// --- The page object ----------------------------------------------------------

ImageNameSearchPage::ImageNameSearchPage(ui::Tk& tk, const std::string& path, BatchToolHost host,
                                         std::function<void()> on_back)
    : state_(std::make_shared<State>(tk, path, std::move(host), std::move(on_back))) {
  // A separate step, since the weak reference that build hands out can only be taken once
  // make_shared has returned.
  state_->build(state_);
}

// A search still running sees its stop flag; its thread keeps only the queue
// and the flag, never the page.
ImageNameSearchPage::~ImageNameSearchPage() { state_->stop_event->store(true); }

const std::string& ImageNameSearchPage::path() const { return state_->path; }
const NameSearchWidgets& ImageNameSearchPage::widgets() const { return state_->w; }
const std::vector<widgets::RoundedButton>& ImageNameSearchPage::buttons() const { return state_->buttons; }
const widgets::RoundedButton& ImageNameSearchPage::start_btn() const { return state_->buttons[3]; }
const widgets::RoundedButton& ImageNameSearchPage::stop_btn() const { return state_->buttons[4]; }
const widgets::RoundedButton& ImageNameSearchPage::open_btn() const { return state_->buttons[5]; }
const std::optional<std::string>& ImageNameSearchPage::last_folder() const { return state_->last_folder; }
bool ImageNameSearchPage::stop_requested() const { return state_->stop_event->load(); }
// Also true while a list file is being imported, not only during a search.
bool ImageNameSearchPage::worker_alive() const { return state_->worker->load(); }
std::size_t ImageNameSearchPage::queued() const { return state_->events->size(); }
// Uses the same queue as the worker, so the event takes effect at a later poll and not during this
// call.
void ImageNameSearchPage::post_event(SearchEvent event) { state_->events->put(std::move(event)); }
void ImageNameSearchPage::apply_theme(bool light) { state_->apply_theme(light); }
void ImageNameSearchPage::choose_source() { state_->choose_source(); }
void ImageNameSearchPage::append(const std::string& text) { state_->append(text); }
void ImageNameSearchPage::open_result() { state_->open_result(); }
void ImageNameSearchPage::start() { state_->start(); }
void ImageNameSearchPage::import_file() { state_->import_file(); }
void ImageNameSearchPage::busy(bool flag) { state_->busy(flag); }
void ImageNameSearchPage::poll() { state_->poll(); }
void ImageNameSearchPage::stop() { state_->stop_event->store(true); }

}  // namespace kestrune::tools::namesearch
