#pragma once
// The customer-service card of a button: a borderless card that opens just
// below the button when the pointer enters it (or the button is pressed),
// showing "扫码联系客服" and the QR picture of a contact, with a chooser when
// there are several. It closes 350 ms after the pointer has left both the
// button and the card, at once on Escape inside the card, and with the
// button. Tk thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune::widgets {

// The label a contact shows: its `name`, or "联系客服" when that is missing
// or not set (null, empty); a name of blanks stays as it is.
std::string support_item_label(const ojson& item);

// The side of the box a contact's QR picture is fitted into.
inline constexpr int SUPPORT_QR_BOX = 248;

// Where a card of `card_width` x `card_height` opens for a button whose
// top-left screen corner is (button_x, button_y): 3 px below it, left edges
// aligned, moved left or up to stay 8 px inside the screen (over the button
// if need be), never past the screen's left or top edge.
struct CardPosition {
  int x = 0;
  int y = 0;
  bool operator==(const CardPosition&) const = default;
};
CardPosition support_card_position(int button_x, int button_y, int button_height, int screen_width, int screen_height,
                                   int card_width, int card_height);

class SupportHover {
 public:
  // The contacts to show, fetched anew for every card opened.
  using Loader = std::function<std::vector<ojson>()>;
  // The file of a contact's `image` text, exactly as stored.
  using Resolver = std::function<std::filesystem::path(const std::string& image)>;
  // The QR picture of a file, fitted into 248 x 248; throws when the file
  // cannot be shown.
  using Picture = std::function<ui::Photo(const std::filesystem::path& file)>;
  // The card's colours, read when a card is built.
  struct Colours {
    std::string panel;
    std::string text;
    std::string border;
  };

  struct Sources {
    Loader loader;
    Resolver resolver;
    Picture picture;
    std::function<Colours()> colours;
  };

  // Adds its handlers beside the button's own: <Enter> shows the card,
  // <Leave> arms the hide check, <Destroy> closes the card.
  SupportHover(ui::Tk& tk, std::string button, Sources sources);

  // Opens the card, or raises the open one (nothing is reloaded then). A
  // failing loader leaves before any window exists.
  void show();
  void cancel_hide();
  // Arms the hide check 350 ms ahead, replacing a pending one.
  void schedule_hide();
  void close();

  // The open card window; empty while closed.
  std::string popup() const;
  // The open card's chooser; empty without one.
  std::string chooser() const;
  // The label that shows the QR picture or a message.
  std::string preview() const;
  bool hide_pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
