#pragma once
// The home page: one picture card per home entry of the entrance catalogue,
// and below them the recent-works strip. Private to the workspace library.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/builtin_tables.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/shell/workspace_part.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

struct HomePage : WorkspacePart {
  using WorkspacePart::WorkspacePart;

  struct Card {
    std::string path;
    workspace::SharedPhoto photo;
    unsigned serial = 0;  // paints so far; a late picture for an older paint is dropped
  };
  std::string cards_frame, works;
  std::vector<Card> cards;
  unsigned card_generation = 0;  // names the cards of each build apart
  std::string select_command, paint_command;
  // The works strip's grid and the snapshot it shows now (none: draw afresh).
  std::unique_ptr<workspace::GalleryGrid> home_grid;
  std::optional<workspace::gallery::HomeStripSnapshot> home_snapshot;

  // The title, the cards' frame with its cards, laid out at each size.
  void build_cards_section(const std::weak_ptr<State>& self);
  // The recent-works strip under the cards.
  void build_works_strip(const std::weak_ptr<State>& self);

  void build_cards(size_t count);
  void layout_cards(const std::weak_ptr<State>& self);
  void draw_card(Card& card, const workspace::SharedPhoto& photo, int width, int height);
  void draw_card_text(Card& card, const catalog::EntranceRow& row, int height);
  void paint_card(size_t index, const std::weak_ptr<State>& self);
  void repaint_cards(const std::weak_ptr<State>& self);

  void render_gallery();
  void schedule_gallery(const std::weak_ptr<State>& self);

  void show_home();

  // The start's lines for the seller, under the subtitle.
  std::string notice_text;
  void add_notice(const std::string& line);
};

}  // namespace kestrune::workspace
