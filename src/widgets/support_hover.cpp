/*
 * Shows a small contact card while the pointer rests on a button or on the card itself. Entering
 * the button builds the card from freshly loaded items; leaving either one starts a delayed check,
 * which closes the card only if the pointer is really outside. Button and card share one Tcl
 * command that holds the state weakly, so events arriving after the state is gone do nothing.
 * Pending timers are never removed but outdated by a serial number.
 */
#include "widgets/support_hover.h"

#include <algorithm>
#include <optional>

#include "core/json_truth.h"
#include "core/settings_values.h"
#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace {

// Long enough for the pointer to cross the gap between button and card, whose <Enter> then cancels
// the hide.
constexpr std::chrono::milliseconds kHideDelay{350};
constexpr const char* kNoItems = "暂未配置客服二维码";
constexpr const char* kCodeUnavailable = "二维码暂不可用，请稍后重试";

}  // namespace

// A name that is missing or not truthy gets the default label; other values are shown in their
// text form.
std::string support_item_label(const ojson& item) {
  auto it = item.find("name");
  if (it == item.end() || !json_truthy(*it)) return "联系客服";
  return json_text_form(*it);
}

// Places the card 3 pixels below the button, but at least 8 from the right and bottom screen
// edges. A 300 x 400 card for a button at (1800, 1000), 30 high, on a 1920 x 1080 screen goes to x
// = min(1800, 1612) = 1612 and y = min(1033, 672) = 672. A card larger than the screen starts at
// 0, so its top left stays visible.
CardPosition support_card_position(int button_x, int button_y, int button_height, int screen_width, int screen_height,
                                   int card_width, int card_height) {
  const int x = std::min(button_x, screen_width - card_width - 8);
  const int y = std::min(button_y + button_height + 3, screen_height - card_height - 8);
  return {std::max(0, x), std::max(0, y)};
}

struct SupportHover::State {
  ui::Tk& tk;
  std::string button;
  Sources sources;
  std::string command;  // the one Tcl command of the button's and the card's handlers
  std::string popup;
  std::string chooser;
  std::string preview;
  std::string selected;  // the Tcl variable of the one contact's name label
  std::vector<ojson> items;
  std::optional<ui::Photo> photo;
  bool hide_pending = false;
  // Grows with each cancel or new schedule; a timer acts only if its own number is still the
  // current one.
  unsigned long hide_serial = 0;

  // The stored path alone proves nothing, since Tk may have destroyed the window without close
  // having run.
  bool popup_exists() { return !popup.empty() && tk.eval({"winfo", "exists", popup}) == "1"; }

  void cancel_hide() {
    hide_pending = false;
    ++hide_serial;
  }

  // Cancelling first gives this timer a new serial: if it gets 5 and an <Enter> raises the count
  // to 6, it finds the mismatch and does nothing. The weak pointer keeps a waiting timer from
  // prolonging the state's life.
  void schedule_hide(const std::shared_ptr<State>& self) {
    cancel_hide();
    hide_pending = true;
    tk.after(kHideDelay, [weak = std::weak_ptr<State>(self), serial = hide_serial] {
      auto s = weak.lock();
      if (s && s->hide_pending && s->hide_serial == serial) s->hide_if_outside(s);
    });
  }

  // A <Leave> is no proof that the pointer has left, because moving between the card's inner
  // widgets sends one too. So the real position is checked, and the check repeats every 350 ms
  // while the pointer is on the button or card or the chooser's list is open.
  void hide_if_outside(const std::shared_ptr<State>& self) {
    hide_pending = false;
    if (!chooser.empty()) {
      try {
        // The chooser's list is open: the pointer is busy in the card.
        std::string dropdown = tk.eval({"ttk::combobox::PopdownWindow", chooser});
        if (tk.eval({"winfo", "ismapped", dropdown}) == "1") return schedule_hide(self);
      } catch (const ui::TclError&) {
      }
    }
    auto pointer = split_words(tk.eval({"winfo", "pointerxy", "."}));
    std::string widget = pointer.size() == 2 ? tk.eval({"winfo", "containing", pointer[0], pointer[1]}) : "";
    // Climbs from the widget under the pointer to its ancestors, so a label deep in the card
    // counts as the card. The parent of "." is empty, which ends the loop; so does a pointer over
    // no window of this application.
    while (!widget.empty()) {
      if (widget == button || widget == popup) return schedule_hide(self);
      widget = tk.eval({"winfo", "parent", widget});
    }
    close();
  }

  // Also works with no card open. The window goes before the photo, so no label still shows the
  // image when it is released, and the cleared paths let the next show start anew.
  void close() {
    cancel_hide();
    if (!popup.empty()) {
      try {
        tk.eval({"destroy", popup});
      } catch (const ui::TclError&) {
      }
      popup.clear();
    }
    chooser.clear();
    preview.clear();
    photo.reset();
  }

  // An index out of range, a bad entry or a failed picture all end in the fallback text; nothing
  // is thrown to Tk.
  void render(size_t index) {
    try {
      const ojson& item = items.at(index);
      const std::filesystem::path file = sources.resolver(item.at("image").get<std::string>());
      ui::Photo next = sources.picture(file);
      // A label measures -width and -height in pixels with an image and in characters and lines
      // with text. Zero lets the picture set the size, and the fallback below needs 29 by 6.
      tk.eval({preview, "configure", "-image", next.name(), "-text", "", "-width", 0, "-height", 0});
      photo = std::move(next);
    } catch (...) {
      tk.eval({preview, "configure", "-image", "", "-text", kCodeUnavailable, "-width", 29, "-height", 6});
      photo.reset();
    }
  }

  // An open card is only raised, so changed items or colours appear the next time it is built.
  void show() {
    cancel_hide();
    if (popup_exists()) {
      tk.eval({"raise", popup});
      return;
    }
    items = sources.loader ? sources.loader() : std::vector<ojson>{};
    const Colours c = sources.colours ? sources.colours() : Colours{"#2b2b2b", "#d6d6d6", "#343434"};

    popup = child_path(".", "support_card");
    tk.eval({"toplevel", popup});
    // Kept hidden until it is filled and placed; otherwise it would flash up at a default
    // position.
    tk.eval({"wm", "withdraw", popup});
    tk.eval({"wm", "overrideredirect", popup, 1});
    tk.eval({"wm", "transient", popup, "."});
    tk.eval({"wm", "attributes", popup, "-topmost", 1});

    const std::string frame = popup + ".frame";
    tk.eval({"frame", frame, "-background", c.panel, "-highlightthickness", 1, "-highlightbackground", c.border,
             "-highlightcolor", c.border, "-padx", 12, "-pady", 12});
    tk.eval({"pack", frame, "-fill", "both", "-expand", 1});
    const std::string heading = frame + ".heading";
    tk.eval({"label", heading, "-text", "扫码联系客服", "-background", c.panel, "-foreground", c.text, "-font",
             ui::Obj::list({tk.ui_font_family(), 11, "bold"})});
    tk.eval({"pack", heading, "-pady", ui::Obj::list({0, 8})});
    preview = frame + ".preview";
    tk.eval({"label", preview, "-background", c.panel, "-foreground", c.text});

    if (!items.empty()) {
      if (items.size() > 1) {
        std::vector<ui::Obj> lines;
        // The numbers keep contacts of the same name apart, and the selection is read back as an
        // index, not from this text.
        for (size_t i = 0; i < items.size(); ++i)
          lines.emplace_back(std::to_string(i + 1) + ". " + support_item_label(items[i]));
        chooser = frame + ".chooser";
        tk.eval({"ttk::combobox", chooser, "-state", "readonly", "-width", 25, "-values", ui::Obj::list(lines)});
        tk.eval({"pack", chooser, "-pady", ui::Obj::list({0, 8})});
        tk.eval({chooser, "current", 0});
      } else {
        const std::string name = frame + ".name";
        // Made once and used again by later cards, so repeated shows do not pile up Tcl variables.
        if (selected.empty()) selected = tk.unique_name("support_selected");
        tk.eval({"set", selected, support_item_label(items[0])});
        tk.eval({"label", name, "-textvariable", selected, "-background", c.panel, "-foreground", c.text});
        tk.eval({"pack", name, "-pady", ui::Obj::list({0, 6})});
      }
      tk.eval({"pack", preview});
      if (!chooser.empty()) tk.eval({"bind", chooser, "<<ComboboxSelected>>", ui::Obj::list({command, "select"})});
      // Setting the chooser by command sends no <<ComboboxSelected>>, so the first picture is
      // drawn explicitly.
      render(0);
    } else {
      tk.eval({preview, "configure", "-text", kNoItems, "-width", 27, "-height", 5});
      tk.eval({"pack", preview});
    }

    tk.eval({"bind", popup, "<Enter>", "+" + ui::Obj::list({command, "enter"}).str()});
    tk.eval({"bind", popup, "<Leave>", "+" + ui::Obj::list({command, "leave"}).str()});
    tk.eval({"bind", popup, "<Escape>", "+" + ui::Obj::list({command, "close"}).str()});

    // Runs the pending geometry work, without which place would read a requested size that does
    // not yet cover the contents.
    tk.eval({"update", "idletasks"});
    place();
    tk.eval({"wm", "deiconify", popup});
  }

  void place() {
    const int bx = winfo_int(tk, "rootx", button);
    const int by = winfo_int(tk, "rooty", button);
    const int bh = winfo_int(tk, "height", button);
    const int sw = winfo_int(tk, "screenwidth", ".");
    const int sh = winfo_int(tk, "screenheight", ".");
    // The requested size is used because a withdrawn window has not yet taken its real one.
    const int rw = winfo_int(tk, "reqwidth", popup);
    const int rh = winfo_int(tk, "reqheight", popup);
    const CardPosition at = support_card_position(bx, by, bh, sw, sh, rw, rh);
    tk.eval({"wm", "geometry", popup, "+" + std::to_string(at.x) + "+" + std::to_string(at.y)});
  }
};

SupportHover::SupportHover(ui::Tk& tk, std::string button, Sources sources)
    : state_(std::make_shared<State>(State{.tk = tk, .button = std::move(button), .sources = std::move(sources)})) {
  State& s = *state_;
  s.command = widget_command(tk, s.button, "support_hover",
                             [weak = std::weak_ptr<State>(state_)](const std::vector<std::string>& args) {
                               auto st = weak.lock();
                               if (!st || args.empty()) return std::string();
                               const std::string& what = args[0];
                               if (what == "show") {
                                 st->show();
                               } else if (what == "enter") {
                                 st->cancel_hide();
                               } else if (what == "leave") {
                                 st->schedule_hide(st);
                               } else if (what == "close") {
                                 st->close();
                               } else if (what == "select" && !st->chooser.empty()) {
                                 // `current` gives the row from 0, which is also the position in
                                 // `items`, as the lines were made in that order.
                                 st->render(std::stoul(st->tk.eval({st->chooser, "current"})));
                               }
                               return std::string();
                             });
  tk.eval({"bind", s.button, "<Enter>", "+" + ui::Obj::list({s.command, "show"}).str()});
  tk.eval({"bind", s.button, "<Leave>", "+" + ui::Obj::list({s.command, "leave"}).str()});
  // The card is a child of "." and would outlive the button without this.
  tk.eval({"bind", s.button, "<Destroy>", "+" + ui::Obj::list({s.command, "close"}).str()});
}

void SupportHover::show() { state_->show(); }
void SupportHover::cancel_hide() { state_->cancel_hide(); }
void SupportHover::schedule_hide() { state_->schedule_hide(state_); }
void SupportHover::close() { state_->close(); }
// This and the two paths below are empty while no card is open.
std::string SupportHover::popup() const { return state_->popup; }
std::string SupportHover::chooser() const { return state_->chooser; }
std::string SupportHover::preview() const { return state_->preview; }
bool SupportHover::hide_pending() const { return state_->hide_pending; }

}  // namespace kestrune::widgets
