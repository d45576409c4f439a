#pragma once
// The prompt pop-up: a prompt row of the task page shows two lines of its
// prompt; resting the pointer on a row opens a borderless window beside it
// with the whole prompt in a larger editor. While the first style of the
// playbook is selected, every key release in the editor writes the text back
// into the row; for any other style the editor is read-only.
//
// Three layers: the pure rules (size and place of the window from injected
// measurements), the state machine that decides when the window opens and
// closes (timers and the focus query injected, no Tk), and PromptPopup, the
// Tk window over both. Tk thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ui/timers.h"

namespace kestrune::ui {
class Tk;
}

namespace kestrune::workspace {

// ---- sizing and placement (pure) ----

inline constexpr std::chrono::milliseconds PROMPT_POPUP_OPEN_DELAY{320};
inline constexpr std::chrono::milliseconds PROMPT_POPUP_FOCUS_CHECK_DELAY{100};
inline constexpr std::chrono::milliseconds PROMPT_POPUP_SECOND_PLACEMENT{80};

// The screen edges of the main window's interior as measured when the pop-up
// is built; right and bottom are left/top plus at least 1.
struct WindowEdges {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
WindowEdges window_edges(int root_x, int root_y, int width, int height);

// The pop-up's width for a prompt of `characters` code points: 500, 620,
// 740 or 860 by length, capped by the main window (at least 420) and by the
// screen less 60.
int prompt_popup_width(size_t characters, int app_width, int screen_width);

// The estimated wrapped size of a prompt (breaking between characters).
struct PromptPopupHeight {
  int visual_lines = 1;
  int height = 0;        // the pop-up's outer height
  int editor_lines = 3;  // the editor's height in lines
};
// `char_width` gives a character's width in the editor's font;
// `line_height` is that font's line spacing.
PromptPopupHeight prompt_popup_height(std::u32string_view content, int width,
                                      const std::function<int(char32_t)>& char_width, int line_height,
                                      int app_height, int screen_height);

struct PopupPlacementInput {
  int pointer_x = 0, pointer_y = 0;
  int source_x = 0, source_y = 0;  // the row's text widget on screen
  int source_width = 1;            // its current width
  WindowEdges app;
  int width = 0, height = 0;  // the pop-up's size
};
struct PopupPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PopupPosition&) const = default;
};
// Left of the row 12 px away when there is room, else right of it, else
// 18 px left of the pointer kept 10 px inside the window; the top level with
// the row (or the pointer, for a row scrolled out of the window), kept
// 10 px inside the window's bottom and top.
PopupPosition place_prompt_popup(const PopupPlacementInput& in);

// Tk's geometry text "WxH+X+Y".
std::string popup_geometry(int width, int height, PopupPosition at);

// "提示词 NN（可直接修改）" or "…（当前风格只读）"; NN has at least two digits.
std::string prompt_popup_header(size_t index, bool editable);

// Character widths per font, measured once each: `width` equals `measure`
// for every character of every font, however often asked.
class CharWidthCache {
 public:
  using Measure = std::function<int(const std::string& font, char32_t c)>;
  explicit CharWidthCache(Measure measure) : measure_(std::move(measure)) {}
  // At least 1.
  int width(const std::string& font, char32_t c);
  size_t measured() const { return measured_; }

 private:
  Measure measure_;
  std::map<std::string, std::unordered_map<char32_t, int>, std::less<>> fonts_;
  size_t measured_ = 0;
};

// ---- scheduling and dismissal (no Tk) ----

// What the state machine needs of the window system.
struct PopupWindowSystem {
  // Whether a window still exists.
  std::function<bool(const std::string& window)> exists;
  std::function<void(const std::string& window)> destroy;
  // Whether `widget` is `ancestor` or lies inside it.
  std::function<bool(const std::string& widget, const std::string& ancestor)> inside;
  // The widget of the application holding the keyboard focus on the main
  // window's display, or none. Every focus test goes through it.
  std::function<std::optional<std::string>()> focus;
  // Builds and places the pop-up of row `index` beside `source` (the
  // opening after its first checks); returns its window.
  std::function<std::optional<std::string>(size_t index, const std::string& source)> build;
  // Runs after the pop-up is recorded (its later placements).
  std::function<void(const std::string& window, const std::string& source)> opened;
};

class PromptPopupScheduler {
 public:
  PromptPopupScheduler(ui::Timers& timers, PopupWindowSystem windows);
  ~PromptPopupScheduler();
  PromptPopupScheduler(const PromptPopupScheduler&) = delete;
  PromptPopupScheduler& operator=(const PromptPopupScheduler&) = delete;

  // <Enter> of row `index`'s text `widget`: opens its pop-up 320 ms later
  // unless the pointer leaves first; entering the shown row changes nothing.
  void schedule(size_t index, const std::string& widget);
  // <Leave> of a row: cancels a pending opening while no pop-up shows.
  void schedule_hide();
  // Cancels a pending opening and destroys the pop-up.
  void hide();
  // A press anywhere (bind-all <Button-1>), on `widget` (none when the event
  // names none): closes the pop-up unless the press is in it or in its row.
  void dismiss_on_click(const std::optional<std::string>& widget);
  // <FocusOut> in the main window: 100 ms later, closes the pop-up when no
  // widget of the application has the focus.
  void dismiss_on_deactivate();
  void close_if_app_inactive();
  // The opening timer's body: row `index` with text `source`.
  void open(size_t index, const std::string& source);

  bool showing() const;
  const std::optional<std::string>& popup() const { return popup_; }
  std::optional<size_t> popup_index() const { return index_; }
  const std::optional<std::string>& popup_source() const { return source_; }
  ui::TimerId popup_after() const { return after_; }
  // The row of the pending opening, if any.
  std::optional<size_t> pending_index() const { return pending_index_; }

 private:
  ui::Timers& timers_;
  PopupWindowSystem windows_;
  std::optional<std::string> popup_;
  std::optional<size_t> index_;
  std::optional<std::string> source_;
  ui::TimerId after_ = 0;
  std::optional<size_t> pending_index_;
  // Ends with the scheduler, so that no timer of its own runs into it.
  std::shared_ptr<PromptPopupScheduler*> alive_;
};

// ---- the Tk pop-up ----

// What the pop-up needs of the task page's prompt rows. The task page
// implements it over its rows; a row is known by its text widget.
class PromptRows {
 public:
  virtual ~PromptRows() = default;
  // Whether the prompts may be edited (the playbook's first style is selected).
  virtual bool editable() = 0;
  // The row's text, "1.0" to "end-1c".
  virtual std::string row_value(const std::string& text_widget) = 0;
  // Replaces the row's whole text (without running the row's own bindings).
  virtual void set_row_value(const std::string& text_widget, const std::string& value) = 0;
  // The held list of the first style's prompts, taken again from every row.
  virtual void refresh_custom_prompt_cache() = 0;
  // The prompt panel's summary line.
  virtual void update_prompt_summary() = 0;
};

// The rows as plain Tk text widgets: value read and written through the
// widget, the rest left to the caller's functions.
class TextPromptRows : public PromptRows {
 public:
  struct Hooks {
    std::function<bool()> editable;
    std::function<void()> refresh_custom_prompt_cache;
    std::function<void()> update_prompt_summary;
  };
  TextPromptRows(ui::Tk& tk, Hooks hooks) : tk_(tk), hooks_(std::move(hooks)) {}
  bool editable() override;
  std::string row_value(const std::string& text_widget) override;
  void set_row_value(const std::string& text_widget, const std::string& value) override;
  void refresh_custom_prompt_cache() override;
  void update_prompt_summary() override;

 private:
  ui::Tk& tk_;
  Hooks hooks_;
};

class PromptPopup {
 public:
  struct Options {
    // The look, read once when a pop-up opens: true for the light look.
    std::function<bool()> light;
    // The focus query; empty: Tk's focus on the main window's display.
    std::function<std::optional<std::string>()> focus;
    // Binds the press and focus dismissals (bind-all <Button-1>, <FocusOut>
    // of "."); tests that drive them directly may leave them out.
    bool bind_dismissals = true;
  };

  // The pop-up's windows are children of "."; its timers are `timers`.
  PromptPopup(ui::Tk& tk, ui::Timers& timers, PromptRows& rows, Options options);
  ~PromptPopup();
  PromptPopup(const PromptPopup&) = delete;
  PromptPopup& operator=(const PromptPopup&) = delete;

  // Binds <Enter> and <Leave> of a row's text widget to the scheduling.
  void bind_row(size_t index, const std::string& text_widget);

  PromptPopupScheduler& scheduler();
  // Operations of the workspace.
  void schedule(size_t index, const std::string& widget);
  void schedule_hide();
  void hide();
  // The opening itself (the timer's body).
  void show(size_t index, const std::string& source);

  // The open pop-up's window and editor ("" when none shows).
  std::string window() const;
  std::string editor() const;
  // Places the open pop-up again (what its two later placements do).
  void place();
  // The editor's text back into the row (what each key release does).
  void sync();

  // Character widths measured so far (all fonts).
  size_t widths_measured() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::workspace
