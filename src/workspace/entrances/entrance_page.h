#pragma once
// The entrance page "图生图": one card per entrance of the catalogue, laid out
// by the page's width in a scrolling area; a card opens the entrance's
// playbook page. Private to the workspace library.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workspace/entrances/card_pages.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

struct EntrancePage : CardPage {
  using CardPage::CardPage;

  struct EntranceCard {
    std::string path;
    workspace::SharedPhoto photo;  // the picture the card shows; lives with the card
    unsigned serial = 0;           // paints so far; a late picture for an older paint is dropped
  };
  std::string img2img_canvas, img2img_scroll, img2img_cards_frame, img2img_window;
  std::vector<EntranceCard> img2img_cards;
  unsigned img2img_generation = 0;
  std::string img2img_select_command, img2img_paint_command, img2img_wheel_command;
  // A whole layout of the cards is on its way (waiting for the idle loop, or
  // from the page's build for its first showing): it paints every card in the
  // look of its time, so a theme pass before it need not paint them.
  bool img2img_layout_pending = false;
  bool img2img_built = false;

  void build_img2img_home(const std::weak_ptr<State>& self);
  void build_img2img_cards(size_t count);
  void match_img2img_cards();
  void layout_img2img_cards(std::optional<int> event_width, const std::weak_ptr<State>& self);
  void paint_img2img_card(size_t index, bool hover, const std::weak_ptr<State>& self);
  void show_img2img_home(const std::weak_ptr<State>& self);
  // Paints card `index` unless a whole layout is on its way.
  void repaint_img2img_card(size_t index, const std::weak_ptr<State>& self);
  void schedule_img2img_layout(const std::weak_ptr<State>& self);
};

}  // namespace kestrune::workspace
