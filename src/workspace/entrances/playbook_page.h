#pragma once
// The playbook page: the playbooks of the entrance last filled, the custom
// playbook first, as cards laid out by the page's width in a scrolling area;
// a card opens its playbook on the task page. Private to the workspace
// library.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "widgets/rounded_button.h"
#include "workspace/entrances/card_pages.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

struct PlaybookPage : CardPage {
  using CardPage::CardPage;

  struct PlaybookCard {
    std::string path;
    size_t entrance = 0;  // the entrance's row when the card was made
    size_t position = 0;
    std::string name;
    workspace::SharedPhoto photo;
    unsigned serial = 0;
  };
  std::string playbook_title, playbook_canvas, playbook_scroll, playbook_frame, playbook_window;
  std::optional<widgets::RoundedButton> category_back_btn;
  std::vector<PlaybookCard> playbook_cards;
  unsigned playbook_generation = 0;
  std::string playbook_open_command, playbook_paint_command, playbook_wheel_command;

  bool category_built = false;
  void build_img2img_category(const std::weak_ptr<State>& self);
  void bind_playbook_wheel(const std::string& widget);
  std::string scroll_playbook_canvas(const workspace::WheelTurn& turn);
  void populate_img2img_category(size_t category_index, const std::weak_ptr<State>& self);
  void layout_playbook_cards(std::optional<int> event_width);
  void paint_playbook_card(size_t position, bool hover, const std::weak_ptr<State>& self);
  void show_img2img_category(const std::weak_ptr<State>& self);
};

}  // namespace kestrune::workspace
