/*
 * Shows one prompt row's text in a floating editor beside that row, and copies edits back as they
 * are typed. Entering a row starts a delayed opening in the scheduler, which then has the Tk state
 * build, measure and place the window. The scheduler reaches Tk only through a set of window hooks
 * and allows one pop-up at a time. Clicks elsewhere and loss of application focus close it.
 * Timers, hooks and Tcl commands hold weak references, so one that arrives after its owner is gone
 * has no effect.
 */
#include "workspace/task_page/prompt_popup.h"

#include <algorithm>

#include "core/text.h"
#include "ui/fonts.h"
#include "ui/tk.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"
#include "workspace/shell/shell_rules.h"

namespace kestrune::workspace {

// ---- sizing and placement ----

WindowEdges window_edges(int root_x, int root_y, int width, int height) {
  // A size of zero or less counts as 1, so the right and bottom edges stay beyond the left and top
  // ones.
  return {root_x, root_y, root_x + std::max(1, width), root_y + std::max(1, height)};
}

int prompt_popup_width(size_t characters, int app_width, int screen_width) {
  // The length picks a preferred width, which the application and then the screen may reduce. For
  // 200 characters, an application 700 wide and a screen 1920 wide, the candidates are 740, 660
  // and 1860, giving 660. The 420 floor applies to the application limit only, so a narrow screen
  // can still force less.
  int by_length = 860;
  if (characters <= 80) {
    by_length = 500;
  } else if (characters <= 180) {
    by_length = 620;
  } else if (characters <= 360) {
    by_length = 740;
  }
  return std::min({by_length, std::max(420, app_width - 40), screen_width - 60});
}

PromptPopupHeight prompt_popup_height(std::u32string_view content, int width,
                                      const std::function<int(char32_t)>& char_width, int line_height,
                                      int app_height, int screen_height) {
  // Wraps greedily, character by character, to estimate the line count; the editor itself wraps by
  // word, so its real count can differ. At width 500 there are 448 pixels, so with 14-pixel
  // characters the 33rd starts line two.
  const int available = std::max(220, width - 52);
  int lines = 1;
  int current = 0;
  for (char32_t c : content) {
    if (c == U'\n') {
      ++lines;
      current = 0;
      continue;
    }
    const int w = std::max(1, char_width(c));
    // The test for a non-empty line keeps a character wider than the whole line from leaving an
    // empty line before it.
    if (current != 0 && current + w > available) {
      ++lines;
      current = w;
    } else {
      current += w;
    }
  }
  PromptPopupHeight out;
  out.visual_lines = lines;
  // With a line height of 20, two lines need 118 and are raised to 135, while ten lines need 278.
  // The next step then caps the result by the application and screen heights.
  out.height = std::max(135, 78 + lines * line_height);
  out.height = std::min({out.height, std::max(220, app_height - 80), screen_height - 40});
  // Follows the text rather than the capped window height, so it can ask for more lines than the
  // window shows.
  out.editor_lines = std::max(3, lines);
  return out;
}

PopupPosition place_prompt_popup(const PopupPlacementInput& in) {
  const WindowEdges& app = in.app;
  // Each axis falls back to the pointer on its own when the row's origin lies outside the
  // application, as it can for a row scrolled out of view.
  const int anchor_x = app.left <= in.source_x && in.source_x <= app.right ? in.source_x : in.pointer_x;
  const int anchor_y = app.top <= in.source_y && in.source_y <= app.bottom ? in.source_y : in.pointer_y;
  const int left_x = anchor_x - in.width - 12;
  const int right_x = anchor_x + std::max(1, in.source_width) + 12;
  PopupPosition at;
  // The left side is preferred. With the application spanning 0 to 1200 and a pop-up 500 wide, a
  // row at 700 gives x = 188. A row at 300 that is 200 wide leaves no room on the left, so the
  // pop-up goes right, at 512.
  if (left_x >= app.left + 10) {
    at.x = left_x;
  } else if (right_x + in.width <= app.right - 10) {
    at.x = right_x;
  } else {
    // Neither side fits, so x follows the pointer within a 10-pixel margin. The outer max makes
    // the left margin win when the pop-up is wider than the application.
    at.x = std::max(app.left + 10, std::min(in.pointer_x - in.width - 18, app.right - in.width - 10));
  }
  // With the application spanning 0 to 800 and a height of 300, an anchor at 650 is pulled up to
  // 490. The top margin wins if the pop-up is too tall.
  at.y = std::max(app.top + 10, std::min(anchor_y, app.bottom - in.height - 10));
  return at;
}

std::string popup_geometry(int width, int height, PopupPosition at) {
  // The plus sign stays even before a negative coordinate: Tk reads "+-20" as 20 pixels left of
  // the screen's left edge, whereas "-20" would count from the right edge.
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(at.x) + "+" +
         std::to_string(at.y);
}

std::string prompt_popup_header(size_t index, bool editable) {
  // The index counts from zero and the label from one, padded to two digits: 0 gives 01, 11 gives
  // 12 and 99 gives 100.
  std::string number = std::to_string(index + 1);
  if (number.size() < 2) number = "0" + number;
  return "提示词 " + number + (editable ? "（可直接修改）" : "（当前风格只读）");
}

int CharWidthCache::width(const std::string& font, char32_t c) {
  auto it = fonts_.find(font);
  if (it == fonts_.end()) it = fonts_.emplace(font, std::unordered_map<char32_t, int>{}).first;
  auto& widths = it->second;
  if (auto found = widths.find(c); found != widths.end()) return found->second;
  // Only a miss reaches the measuring function and raises the counter. Results below 1 are stored
  // as 1, so each character advances the wrapping.
  const int w = std::max(1, measure_(font, c));
  ++measured_;
  widths.emplace(c, w);
  return w;
}

// ---- scheduling and dismissal ----

PromptPopupScheduler::PromptPopupScheduler(ui::Timers& timers, PopupWindowSystem windows)
    : timers_(timers), windows_(std::move(windows)), alive_(std::make_shared<PromptPopupScheduler*>(this)) {}

// A timer that fires later finds the token expired or null and returns without touching the
// scheduler.
PromptPopupScheduler::~PromptPopupScheduler() { *alive_ = nullptr; }

// Asks the window system as well, so a pop-up destroyed from elsewhere no longer counts as
// showing.
bool PromptPopupScheduler::showing() const { return popup_ && windows_.exists(*popup_); }

void PromptPopupScheduler::schedule(size_t index, const std::string& widget) {
  // Without this return, entering the same row again would destroy and rebuild its pop-up, losing
  // the cursor position and undo history.
  if (showing() && index_ == index) return;
  // One opening is pending at a time, so moving quickly across several rows opens only the last
  // one.
  if (after_) timers_.cancel(after_);
  std::weak_ptr<PromptPopupScheduler*> weak = alive_;
  pending_index_ = index;
  after_ = timers_.after(PROMPT_POPUP_OPEN_DELAY, [weak, index, widget] {
    if (auto alive = weak.lock(); alive && *alive) (*alive)->open(index, widget);
  });
}

void PromptPopupScheduler::schedule_hide() {
  // Leaving a row withdraws only an opening that is still pending; a visible pop-up stays, so the
  // pointer can move into it.
  if (showing()) return;
  if (after_) {
    timers_.cancel(after_);
    after_ = 0;
    pending_index_.reset();
  }
}

void PromptPopupScheduler::hide() {
  if (after_) timers_.cancel(after_);
  after_ = 0;
  pending_index_.reset();
  // The fields are cleared before the window is destroyed, so a handler run by the destruction
  // finds nothing showing. A moved-from optional still holds a value, hence the explicit reset.
  std::optional<std::string> window = std::move(popup_);
  popup_.reset();
  index_.reset();
  source_.reset();
  if (window && windows_.exists(*window)) windows_.destroy(*window);
}

void PromptPopupScheduler::dismiss_on_click(const std::optional<std::string>& widget) {
  if (!showing()) return;
  // Clicks in the pop-up or in its source row keep it open; a click with no known widget counts as
  // outside.
  if (widget && windows_.inside(*widget, *popup_)) return;
  if (widget && source_ && windows_.inside(*widget, *source_)) return;
  hide();
}

void PromptPopupScheduler::dismiss_on_deactivate() {
  std::weak_ptr<PromptPopupScheduler*> weak = alive_;
  // Focus also leaves a widget when it merely moves within the application, so the decision waits
  // until the new focus has settled.
  timers_.after(PROMPT_POPUP_FOCUS_CHECK_DELAY, [weak] {
    if (auto alive = weak.lock(); alive && *alive) (*alive)->close_if_app_inactive();
  });
}

void PromptPopupScheduler::close_if_app_inactive() {
  if (showing() && !windows_.focus()) hide();
}

void PromptPopupScheduler::open(size_t index, const std::string& source) {
  after_ = 0;
  pending_index_.reset();
  // The row may have been destroyed during the delay; in that case a pop-up already open is left
  // as it is.
  if (!windows_.exists(source)) return;
  // The old pop-up goes first, which also clears the fields, so a build that returns nothing
  // leaves a consistent closed state.
  hide();
  std::optional<std::string> window = windows_.build(index, source);
  if (!window) return;
  popup_ = *window;
  index_ = index;
  source_ = source;
  // Called after the fields are set, so the hook already sees this pop-up as showing.
  if (windows_.opened) windows_.opened(*window, source);
}

// ---- rows over Tk text widgets ----

bool TextPromptRows::editable() { return hooks_.editable ? hooks_.editable() : true; }

std::string TextPromptRows::row_value(const std::string& text_widget) {
  // Tk keeps a final newline of its own in each text widget; end-1c leaves it out of the value.
  return tk_.eval({text_widget, "get", "1.0", "end-1c"});
}

void TextPromptRows::set_row_value(const std::string& text_widget, const std::string& value) {
  // Without the delete, the new value would be put in front of the old one. Tk ignores both calls
  // while the widget is disabled.
  tk_.eval({text_widget, "delete", "1.0", "end"});
  tk_.eval({text_widget, "insert", "1.0", value});
}

void TextPromptRows::refresh_custom_prompt_cache() {
  // Both notification hooks are optional; an unset one is skipped.
  if (hooks_.refresh_custom_prompt_cache) hooks_.refresh_custom_prompt_cache();
}

void TextPromptRows::update_prompt_summary() {
  if (hooks_.update_prompt_summary) hooks_.update_prompt_summary();
}

// ---- the Tk pop-up ----

namespace {

// The editor's colours: background, text, insertion cursor.
struct EditorLook {
  const char* background;
  const char* text;
  const char* insert;
};
constexpr EditorLook kEditableLight{"#f4f5f6", "#20252b", "#20252b"};
constexpr EditorLook kEditableDark{"#202020", "#ffffff", "#ffffff"};
// The same dark grey pair in both looks.
constexpr EditorLook kReadOnly{"#34363a", "#92979d", "#92979d"};

}  // namespace

// Owned through a shared pointer so that callbacks can hold weak ones and notice when it is gone.
struct PromptPopup::State {
  ui::Tk& tk;
  ui::Timers& timers;
  PromptRows& rows;
  Options options;
  CharWidthCache widths;
  std::unique_ptr<PromptPopupScheduler> scheduler;
  // Weak because a strong pointer to itself would keep the state alive for good.
  std::weak_ptr<State> self;
  // Gives each pop-up a new window path, so a late callback for an old one cannot act on its
  // successor.
  unsigned serial = 0;
  std::string schedule_command, leave_command;

  // The open pop-up, fixed when it is built.
  struct Open {
    // Size and application edges stay as measured at build time; later placements read only the
    // row and pointer positions afresh.
    std::string window, editor, source;
    int width = 0, height = 0;
    WindowEdges app;
  };
  // Stays set after the pop-up is hidden, until the next build replaces it, so callers check that
  // a window is showing first.
  std::shared_ptr<Open> current;

  State(ui::Tk& t, ui::Timers& tm, PromptRows& r, Options o)
      : tk(t), timers(tm), rows(r), options(std::move(o)), widths([&t](const std::string& font, char32_t c) {
          std::string one;
          text::append_utf8(one, c);
          ui::hold_font(t, font);
          return std::stoi(t.eval({"font", "measure", font, one}));
        }) {}

  bool exists(const std::string& w) { return tk.eval({"winfo", "exists", w}) == "1"; }
  int winfo(const char* what, const std::string& w) { return widgets::winfo_int(tk, what, w); }

  bool inside(const std::string& widget, const std::string& ancestor) {
    // Tk raises an error when asked for the parent of a missing widget, so only a direct name
    // match is tried then.
    if (!exists(widget)) return widget == ancestor;
    const WidgetTree tree{
        [this](const std::string& w) { return tk.eval({"winfo", "parent", w}); },
        [this](const std::string& w) { return tk.eval({"winfo", "toplevel", w}) == w; },
    };
    return widget_inside(widget, ancestor, tree);
  }

  std::optional<std::string> focus() {
    if (options.focus) return options.focus();
    // Tk answers with an empty string when none of the application's windows has the focus.
    std::string f = tk.eval({"focus", "-displayof", "."});
    if (f.empty()) return std::nullopt;
    return f;
  }

  void place(const Open& open) {
    // This also runs from delayed callbacks, by which time either widget may have been destroyed.
    if (!exists(open.window) || !exists(open.source)) return;
    PopupPlacementInput in;
    in.pointer_x = winfo("pointerx", ".");
    in.pointer_y = winfo("pointery", ".");
    in.source_x = winfo("rootx", open.source);
    in.source_y = winfo("rooty", open.source);
    in.source_width = winfo("width", open.source);
    in.app = open.app;
    in.width = open.width;
    in.height = open.height;
    tk.eval({"wm", "geometry", open.window, popup_geometry(open.width, open.height, place_prompt_popup(in))});
    tk.eval({"raise", open.window});
  }

  void sync(const Open& open) {
    if (!exists(open.editor) || !exists(open.source)) return;
    // Copies in one direction, from editor to row. The row is written before the two notifications
    // so that they find the new text there.
    rows.set_row_value(open.source, tk.eval({open.editor, "get", "1.0", "end-1c"}));
    rows.refresh_custom_prompt_cache();
    rows.update_prompt_summary();
  }

  std::optional<std::string> build(size_t index, const std::string& source) {
    const bool editable = rows.editable();
    const bool light = options.light && options.light();
    const char* frame_bg = light ? "#ffffff" : "#292929";
    const std::string family = tk.ui_font_family();
    auto open = std::make_shared<Open>();
    open->source = source;
    open->window = ".prompt_popup" + std::to_string(++serial);
    const std::string& popup = open->window;
    // This colour shows as a one-pixel border, because the inner frame is packed with a one-pixel
    // margin on each side.
    tk.eval({"toplevel", popup, "-background", "#1473e6"});
    tk.eval({"wm", "overrideredirect", popup, 1});
    tk.eval({"wm", "transient", popup, "."});
    const std::string frame = popup + ".frame";
    tk.eval({"frame", frame, "-background", frame_bg, "-padx", 12, "-pady", 10});
    tk.eval({"pack", frame, "-fill", "both", "-expand", 1, "-padx", 1, "-pady", 1});
    const std::string header = frame + ".header";
    tk.eval({"label", header, "-text", prompt_popup_header(index, editable), "-background", frame_bg, "-foreground",
             light ? "#20252b" : "#f4f6f8", "-font", ui::Obj::list({family, 10, "bold"})});
    tk.eval({"pack", header, "-anchor", "w", "-pady", ui::Obj::list({0, 7})});
    const std::string editor_frame = frame + ".editor_frame";
    tk.eval({"frame", editor_frame, "-background", frame_bg});
    tk.eval({"pack", editor_frame, "-fill", "both", "-expand", 1});
    // The same font string serves the editor, the width cache and the line height, so the
    // measurements match what is drawn.
    const std::string font = ui::Obj::list({family, 11}).str();
    open->editor = editor_frame + ".editor";
    const std::string& editor = open->editor;
    const EditorLook& look = light ? kEditableLight : kEditableDark;
    tk.eval({"text", editor, "-wrap", "word", "-undo", 1, "-height", 8, "-relief", "flat", "-borderwidth", 0, "-padx",
             10, "-pady", 8, "-font", font, "-background", look.background, "-foreground", look.text,
             "-insertbackground", look.insert});
    widgets::AutoScrollbar scroll(tk, editor_frame, {"-orient", "vertical", "-command", ui::Obj::list({editor, "yview"})});
    tk.eval({editor, "configure", "-yscrollcommand", scroll.set_command()});
    // The scrollbar is packed first so that the editor's own width request
    // never pushes it out of the frame.
    tk.eval({"pack", scroll.path(), "-side", "right", "-fill", "y"});
    tk.eval({"pack", editor, "-side", "left", "-fill", "both", "-expand", 1});

    const std::string content = rows.row_value(source);
    // Must come before the read-only branch disables the editor, since a disabled text widget
    // refuses insertions.
    tk.eval({editor, "insert", "1.0", content});
    if (editable) {
      std::weak_ptr<State> weak = self;
      // The binding does not keep the pop-up's record alive; once another pop-up has replaced it,
      // a late key event does nothing.
      std::weak_ptr<Open> weak_open = open;
      const std::string sync_command =
          widgets::widget_command(tk, editor, "prompt_popup_sync", [weak, weak_open](const std::vector<std::string>&) {
            auto st = weak.lock();
            auto o = weak_open.lock();
            if (st && o) st->sync(*o);
            return std::string();
          });
      // Tk inserts a character on key press, so at release the editor already holds the new text.
      tk.eval({"bind", editor, "<KeyRelease>", sync_command});
    } else {
      tk.eval({editor, "configure", "-background", kReadOnly.background, "-foreground", kReadOnly.text,
               "-insertbackground", kReadOnly.insert, "-state", "disabled"});
    }

    // Converted to code points so that limits count characters rather than bytes; a Chinese
    // character usually takes three bytes in UTF-8.
    const std::u32string chars = text::to_u32(content);
    const int screen_w = winfo("screenwidth", ".");
    const int screen_h = winfo("screenheight", ".");
    const int app_w = winfo("width", ".");
    const int app_h = winfo("height", ".");
    open->app = window_edges(winfo("rootx", "."), winfo("rooty", "."), app_w, app_h);
    open->width = prompt_popup_width(chars.size(), app_w, screen_w);
    const int line_height = std::stoi(tk.eval({"font", "metrics", font, "-linespace"}));
    const PromptPopupHeight size = prompt_popup_height(
        chars, open->width, [this, &font](char32_t c) { return widths.width(font, c); }, line_height, app_h,
        screen_h);
    open->height = size.height;
    tk.eval({editor, "configure", "-height", size.editor_lines});
    // Lets Tk finish pending layout work before the window is placed.
    tk.eval({"update", "idletasks"});
    place(*open);
    // Drops the previous record, which makes weak pointers to it expire.
    current = open;
    return popup;
  }

  void opened() {
    std::weak_ptr<State> weak = self;
    // Both repeat placements belong to this pop-up alone: once its record is replaced they do
    // nothing, and if it was merely closed, place() finds no window.
    std::weak_ptr<Open> open = current;
    auto again = [weak, open] {
      auto st = weak.lock();
      auto o = open.lock();
      if (st && o) st->place(*o);
    };
    timers.after_idle(again);
    timers.after(PROMPT_POPUP_SECOND_PLACEMENT, again);
  }
};

PromptPopup::PromptPopup(ui::Tk& tk, ui::Timers& timers, PromptRows& rows, Options options)
    : state_(std::make_shared<State>(tk, timers, rows, std::move(options))) {
  State& s = *state_;
  // Set here because a constructor cannot yet see the shared pointer that will own its object.
  // Building and reopening placements both depend on it.
  s.self = state_;
  std::weak_ptr<State> weak = state_;
  PopupWindowSystem windows;
  // The state owns the scheduler, which owns these hooks, so a strong pointer in them would form a
  // cycle that never frees.
  windows.exists = [weak](const std::string& w) {
    auto st = weak.lock();
    return st && st->exists(w);
  };
  windows.destroy = [weak](const std::string& w) {
    if (auto st = weak.lock()) st->tk.eval({"destroy", w});
  };
  windows.inside = [weak](const std::string& w, const std::string& a) {
    auto st = weak.lock();
    return st && st->inside(w, a);
  };
  windows.focus = [weak]() -> std::optional<std::string> {
    auto st = weak.lock();
    return st ? st->focus() : std::nullopt;
  };
  windows.build = [weak](size_t index, const std::string& source) -> std::optional<std::string> {
    auto st = weak.lock();
    return st ? st->build(index, source) : std::nullopt;
  };
  windows.opened = [weak](const std::string&, const std::string&) {
    if (auto st = weak.lock()) st->opened();
  };
  s.scheduler = std::make_unique<PromptPopupScheduler>(timers, std::move(windows));

  // Commands shared by every row and binding; once the pop-up object is gone
  // they do nothing.
  auto command = [&tk, weak](const std::string& stem, std::function<void(State&, const std::vector<std::string>&)> fn) {
    const std::string name = tk.unique_name(stem);
    tk.create_command(name, [weak, fn = std::move(fn)](const std::vector<std::string>& args) {
      if (auto st = weak.lock()) fn(*st, args);
      return std::string();
    });
    return name;
  };
  s.schedule_command = command("prompt_popup_schedule", [](State& st, const std::vector<std::string>& a) {
    // The arguments are the row index and widget path that bind_row() puts into the binding; other
    // argument counts are ignored.
    if (a.size() == 2) st.scheduler->schedule(static_cast<size_t>(std::stoul(a[0])), a[1]);
  });
  s.leave_command = command("prompt_popup_leave", [](State& st, const std::vector<std::string>&) {
    st.scheduler->schedule_hide();
  });
  if (s.options.bind_dismissals) {
    const std::string click = command("prompt_popup_click", [](State& st, const std::vector<std::string>& a) {
      std::optional<std::string> widget;
      if (!a.empty() && !a[0].empty() && a[0] != "??") widget = a[0];
      st.scheduler->dismiss_on_click(widget);
    });
    // Added to the bindings already there; runs after the pressed widget's own.
    tk.eval({"bind", "all", "<Button-1>", "+" + click + " %W"});
    const std::string focus_out = command("prompt_popup_focus_out", [](State& st, const std::vector<std::string>&) {
      st.scheduler->dismiss_on_deactivate();
    });
    // Widgets inside the main window normally carry it among their binding tags, so this also runs
    // when one of them loses focus.
    tk.eval({"bind", ".", "<FocusOut>", "+" + focus_out});
  }
}

PromptPopup::~PromptPopup() = default;

void PromptPopup::bind_row(size_t index, const std::string& text_widget) {
  State& s = *state_;
  // Building the script as a list quotes the path, so Tcl passes it as one argument. With no
  // leading plus, this replaces an earlier Enter binding on the widget, and the Leave binding
  // below does likewise.
  s.tk.eval({"bind", text_widget, "<Enter>",
             ui::Obj::list({s.schedule_command, static_cast<long long>(index), text_widget})});
  s.tk.eval({"bind", text_widget, "<Leave>", s.leave_command});
}

PromptPopupScheduler& PromptPopup::scheduler() { return *state_->scheduler; }
void PromptPopup::schedule(size_t index, const std::string& widget) { state_->scheduler->schedule(index, widget); }
void PromptPopup::schedule_hide() { state_->scheduler->schedule_hide(); }
void PromptPopup::hide() { state_->scheduler->hide(); }
// Opens at once, without the hover delay.
void PromptPopup::show(size_t index, const std::string& source) { state_->scheduler->open(index, source); }

std::string PromptPopup::window() const {
  return state_->scheduler->showing() ? state_->scheduler->popup().value_or("") : "";
}

std::string PromptPopup::editor() const {
  // The window check matters because the record outlives a closed pop-up and would still name its
  // destroyed editor.
  if (window().empty() || !state_->current) return "";
  return state_->current->editor;
}

void PromptPopup::place() {
  if (!window().empty() && state_->current) state_->place(*state_->current);
}

void PromptPopup::sync() {
  if (!window().empty() && state_->current) state_->sync(*state_->current);
}

// Counts distinct font and character pairs measured so far, not lookups, so reopening the same
// text in the same font leaves it unchanged.
size_t PromptPopup::widths_measured() const { return state_->widths.measured(); }

}  // namespace kestrune::workspace
