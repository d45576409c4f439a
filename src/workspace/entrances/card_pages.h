#pragma once
// What the two card pages of the entrances share: a scrolling card area, the
// ending of a layout, the wheel on their widgets and the cards' pictures.
// Private to the workspace library.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ui/photo.h"
#include "ui/tk.h"
#include "workspace/shell/shell_rules.h"
#include "workspace/shell/workspace_part.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

struct CardPage : WorkspacePart {
  using WorkspacePart::WorkspacePart;

  // A card page's scrolling area at `row` of `page`: a holder with the
  // canvas and its auto-hiding scrollbar, and the cards' frame embedded in
  // the canvas at its top-left.
  struct CardArea {
    std::string canvas, scroll, frame, window;
  };
  CardArea build_card_area(const std::string& page, int row);

  // The scroll region after a layout, the view at the top, and the
  // scrollbar only while the cards overflow.
  void finish_card_layout(const std::string& canvas, const std::string& scroll, int width, int content_height);

  // The wheel joins the widget's other wheel bindings; its "break" keeps
  // the window-wide router from scrolling a second time.
  void bind_page_wheel(const std::string& widget, const std::string& command);
  std::string scroll_page_canvas(const std::string& canvas, const workspace::WheelTurn& turn);

  // Asks for the picture of card `index` of `list` of the page `Part` and
  // shows it at (x, y): at once when cached, else when it arrives, unless
  // the card was painted again or its page rebuilt meanwhile. The card keeps
  // the photo.
  template <class Part, class CardT>
  void request_card_picture(std::vector<CardT> Part::*list, unsigned Part::*generation, size_t index,
                            const std::filesystem::path& file, int side, workspace::Rgba letterbox, int x, int y,
                            const std::weak_ptr<State>& self) {
    Part* page = static_cast<Part*>(this);
    CardT& card = (page->*list)[index];
    const unsigned serial = ++card.serial;
    const unsigned made = page->*generation;
    auto show = [x, y](ui::Tk& tk, CardT& shown, const workspace::SharedPhoto& photo) {
      shown.photo = photo;
      tk.eval({shown.path, "create", "image", x, y, "-image", photo->name(), "-anchor", "nw"});
    };
    // The page lives inside the state: while the state can be locked, the
    // page is there.
    auto lookup = pictures().request(
        file, workspace::PictureFit{{side, side}, false, letterbox},
        [self, page, list, generation, index, serial, made, show](workspace::SharedPhoto photo) {
          auto st = self.lock();
          if (!st || !photo || page->*generation != made) return;
          auto& cards = page->*list;
          if (index >= cards.size() || cards[index].serial != serial) return;
          show(page->tk, cards[index], photo);
        });
    if (lookup.status == workspace::PictureCache::Status::ready) show(tk, card, lookup.photo);
  }
};

}  // namespace kestrune::workspace
