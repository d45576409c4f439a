// The results pane's live preview: the ring of cards, their grid, the pane's
// scroll region and wheel, and the window's pending result recovery, whose
// saved files become cards.
//
// A card's picture is made on a worker (decoded, shrunk and turned into RGBA
// rows there); the Tk thread only takes the file's number when the path is
// handed over and, once the picture is ready, hands the rows to a photo image
// and places the card. Pictures are shown strictly in the order the paths were
// handed over, whichever finishes first.
#include <algorithm>
#include <chrono>

#include "core/error.h"
#include "generation/recovery/recovery_adapter.h"
#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/preview/results_preview_rules.h"
#include "mainwindow/window_names.h"
#include "ui/photo.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace names = window_names;
using PreviewsState = ResultsPreviews::State;
using PreviewCard = ResultsPreviews::PreviewCard;

constexpr std::string_view ADD_PREVIEW_FAILED = "添加预览失败：";
// How long one turn of the Tk thread shows ready cards before it leaves the
// rest to the next turn.
constexpr std::chrono::milliseconds SHOW_TURN{8};

namespace {

void show_ready_previews(PreviewsState& s);

// The scroll-region update at the next idle moment; one command serves every
// call.
void schedule_scroll_update(PreviewsState& s) {
    ui::Tk& tk = s.app.tk();
  if (s.scroll_command.empty()) {
    s.scroll_command = tk.unique_name("update_main_preview_scroll");
    tk.create_command(s.scroll_command, [&s](const auto&) {
      s.app.results_previews().update_scroll();
      return std::string();
    });
  }
  tk.eval({"after", "idle", s.scroll_command});
}

// The command of one card: the wheel over it and the click on its picture.
std::string card_command(PreviewsState& s, const std::string& frame) {
  return widgets::widget_command(s.app.tk(), frame, "preview_card", [&s, frame](const std::vector<std::string>& a) {
    if (a.empty()) return std::string();
    if (a[0] == "click") {
      for (const auto& card : s.cards) {
        if (!card.widgets.empty() && card.widgets[0] == frame) {
          s.app.results_previews().open_viewer(card.path);
          break;
        }
      }
    } else if (a[0] == "wheel" && a.size() > 1) {
      // Only a positive delta scrolls up; zero counts as down.
      s.app.results_previews().scroll(std::stoi(a[1]) > 0);
    } else if (a[0] == "up" || a[0] == "down") {
      s.app.results_previews().scroll(a[0] == "up");
    }
    return std::string();
  });
}

void bind_wheel(ui::Tk& tk, const std::string& widget, const std::string& command) {
  auto script = [&](std::vector<ui::Obj> words) { return ui::Obj::list(words).str() + "; break"; };
  tk.eval({"bind", widget, "<MouseWheel>", script({command, "wheel", "%D"})});
  tk.eval({"bind", widget, "<Button-4>", script({command, "up"})});
  tk.eval({"bind", widget, "<Button-5>", script({command, "down"})});
}

// Places every card in its grid cell of the current column count.
void grid_cards(PreviewsState& s) {
  ui::Tk& tk = s.app.tk();
  const int columns = s.columns.value_or(1);
  for (size_t i = 0; i < s.cards.size(); ++i) {
    const preview::GridCell cell = preview::preview_cell(i, columns);
    tk.eval({"grid", "configure", s.cards[i].widgets[0], "-row", cell.row, "-column", cell.column});
  }
}

// The column count of the pane at `width` from the cards' widths. Widths not
// read yet are read now and kept only when `keep` says Tk has laid the cards
// out.
int card_columns(PreviewsState& s, int width, bool keep) {
    std::vector<int>& known = s.card_widths;
  known.resize(s.cards.size(), 0);
  std::vector<int> widths = known;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (widths[i] != 0) continue;
    widths[i] = widgets::winfo_int(s.app.tk(), "reqwidth", s.cards[i].widgets[0]);
    if (keep) known[i] = widths[i];
  }
  return preview::preview_columns(width, widths);
}

void scroll_to_slot(PreviewsState& s, size_t slot) {
  const double fraction =
      preview::preview_scroll_fraction(s.paths.size(), s.columns.value_or(1), slot);
  if (auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS))
    s.app.tk().eval({"after", "idle", ui::Obj::list({*canvas, "yview", "moveto", fraction})});
}

// Once Tk has laid out the cards shown in this turn: their widths are read,
// and only when the column count changes do the cards move.
void check_columns(PreviewsState& s) {
    s.columns_check_armed = false;
  if (s.cards.empty()) return;
  auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS);
  const int columns = card_columns(s, canvas ? widgets::winfo_int(s.app.tk(), "width", *canvas) : 1, true);
  if (s.columns == columns) return;
  s.columns = columns;
  grid_cards(s);
  scroll_to_slot(s, s.cards.size() - 1);
}

void arm_column_check(PreviewsState& s) {
    if (s.columns_check_armed) return;
  ui::Tk& tk = s.app.tk();
  if (s.columns_command.empty()) {
    s.columns_command = tk.unique_name("check_main_preview_columns");
    tk.create_command(s.columns_command, [&s](const auto&) {
      check_columns(s);
      return std::string();
    });
  }
  tk.eval({"after", "idle", s.columns_command});
  s.columns_check_armed = true;
}

// Puts a card's file on its widgets: the picture, the number and the name.
void show_on_card(ui::Tk& tk, const PreviewCard& card, const std::string& photo) {
  tk.eval({card.widgets[1], "configure", "-image", photo});
  tk.eval({card.widgets[2], "configure", "-text", preview::card_sequence_text(card.number)});
  tk.eval({card.widgets[3], "configure", "-text", card.path.filename().string()});
}

// Shows one file whose picture is ready: a new card while the ring has room,
// filled in its own cell, else the cards pass their files down one place.
// Either way the column count is checked once the turn's cards are laid out.
void show_preview(PreviewsState& s, const PreviewsState::Pending& item) {
  if (item.failure) std::rethrow_exception(item.failure);
  ui::Tk& tk = s.app.tk();
  const preview::RgbaPicture& picture = *item.picture;
  ui::Photo photo = ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba);
  const std::string name = item.path.filename().string();
  const std::string sequence = preview::card_sequence_text(item.number);

  size_t slot = s.cards.size();
  if (s.cards.size() < s.limit) {
    const std::string parent = s.app.widget(names::MAIN_PREVIEW_FRAME).value();
    const int columns = s.columns.value_or(1);
    const preview::GridCell cell = preview::preview_cell(slot, columns);
    const std::string frame = parent + ".card" + std::to_string(++s.next_card);
    const std::string image = frame + ".image", seq = frame + ".sequence", label = frame + ".name";
    tk.eval({"ttk::frame", frame, "-padding", 5, "-relief", "flat"});
    tk.eval({"ttk::label", image, "-image", photo.name(), "-cursor", "hand2"});
    tk.eval({"pack", image, "-side", "top"});
    tk.eval({"ttk::label", seq, "-text", sequence, "-foreground", "#0875d1"});
    tk.eval({"pack", seq, "-pady", ui::Obj::list({3, 0})});
    tk.eval({"ttk::label", label, "-text", name, "-width", 20, "-anchor", "center"});
    tk.eval({"pack", label});
    tk.eval({"grid", frame, "-row", cell.row, "-column", cell.column, "-padx", 5, "-pady", 5, "-sticky", "n"});
    s.cards.push_back({{frame, image, seq, label}, item.number, item.path, item.is_video});
    s.refs.push_back(std::move(photo));
    s.paths.push_back(item.path);
    s.card_widths.resize(s.cards.size() - 1, 0);
    s.card_widths.push_back(0);
    if (!s.columns) s.columns = columns;
    const std::string command = card_command(s, frame);
    bind_wheel(tk, frame, command);
    bind_wheel(tk, image, command);
    tk.eval({"bind", image, "<Button-1>", ui::Obj::list({command, "click"}).str()});
  } else {
    // The ring is full. Every card keeps its cell and takes what the card
    // after it showed, the last the new file: the reading order is the same
    // as if the oldest card had moved to the end, yet nothing is re-gridded,
    // so no turn waits on the X server moving every card's windows.
    auto& cards = s.cards;
    auto& refs = s.refs;
    for (size_t i = 0; i + 1 < cards.size(); ++i) {
      PreviewCard& card = cards[i];
      PreviewCard& next = cards[i + 1];
      card.number = next.number;
      card.path = next.path;
      card.is_video = next.is_video;
      show_on_card(tk, card, refs[i + 1].name());
    }
    PreviewCard& last = cards.back();
    last.number = item.number;
    last.path = item.path;
    last.is_video = item.is_video;
    show_on_card(tk, last, photo.name());
    // The oldest picture goes only now that no card shows it.
    std::rotate(refs.begin(), refs.begin() + 1, refs.end());
    refs.back() = std::move(photo);
    std::rotate(s.paths.begin(), s.paths.begin() + 1, s.paths.end());
    s.paths.back() = item.path;
    // A card's width follows what it shows.
    s.card_widths.resize(cards.size(), 0);
    std::rotate(s.card_widths.begin(), s.card_widths.begin() + 1, s.card_widths.end());
    s.card_widths.back() = 0;  // a new picture: read again
    slot = cards.size() - 1;
  }

  arm_column_check(s);
  scroll_to_slot(s, slot);
}

// Shows the files at the front whose pictures are ready, in order, for one
// short turn; what is left waits for the next turn of the UI queue.
void show_ready_previews(PreviewsState& s) {
  const auto start = std::chrono::steady_clock::now();
  while (!s.pending.empty() && s.pending.front().ready) {
    if (std::chrono::steady_clock::now() - start > SHOW_TURN) {
      const std::uint64_t generation = s.generation;
      s.gate->post([generation](PreviewsState& st) {
        if (st.generation == generation) show_ready_previews(st);
      });
      return;
    }
    const PreviewsState::Pending item = std::move(s.pending.front());
    s.pending.pop_front();
    try {
      show_preview(s, item);
    } catch (...) {
      s.app.log(std::string(ADD_PREVIEW_FAILED) + failure_text(std::current_exception()));
    }
  }
}

}  // namespace

void ResultsPreviews::add(const fs::path& path) {
  PreviewsState& s = *state_;
  try {
    ++s.total;
    ++s.revision;
    PreviewsState::Pending item;
    item.serial = s.next_serial++;
    item.number = s.total;
    item.path = path;
    item.is_video = preview::is_video_file(path);
    s.pending.push_back(item);
    // Picture jobs end on the Tk thread: the outcome is put on the item of
    // that serial, unless a clear came in between.
    s.workers.submit([gate = s.gate, generation = s.generation, serial = item.serial, path,
                      is_video = item.is_video] {
      std::shared_ptr<const preview::RgbaPicture> picture;
      std::exception_ptr failure;
      try {
        picture = is_video ? preview::video_tile()
                           : std::make_shared<const preview::RgbaPicture>(imaging::image_thumbnail(path, preview::THUMBNAIL_WIDTH, preview::THUMBNAIL_HEIGHT));
      } catch (...) {
        failure = std::current_exception();
      }
      gate->post([generation, serial, picture, failure](PreviewsState& st) {
        if (st.generation != generation) return;
        for (auto& p : st.pending) {
          if (p.serial == serial) {
            p.ready = true;
            p.picture = picture;
            p.failure = failure;
            break;
          }
        }
        show_ready_previews(st);
      });
    });
  } catch (...) {
    s.app.log(std::string(ADD_PREVIEW_FAILED) + failure_text(std::current_exception()));
  }
}

void ResultsPreviews::clear() {
  PreviewsState& s = *state_;
  ui::Tk& tk = s.app.tk();
  if (auto frame = s.app.widget(names::MAIN_PREVIEW_FRAME)) {
    for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", *frame})))
      tk.eval({"destroy", child});
  }
  s.refs.clear();
  s.paths.clear();
  s.cards.clear();
  s.total = 0;
  ++s.revision;
  s.card_widths.clear();
  s.pending.clear();
  ++s.generation;
  schedule_scroll_update(s);
}

void ResultsPreviews::reflow(std::optional<int> width) {
  PreviewsState& s = *state_;
  if (s.cards.empty()) return;
  if (!width) {
    auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS);
    width = canvas ? widgets::winfo_int(s.app.tk(), "width", *canvas) : 1;
  }
  const int columns = card_columns(s, *width, false);
  if (s.columns == columns) return;
  s.columns = columns;
  grid_cards(s);
}

void ResultsPreviews::update_scroll() {
  PreviewsState& s = *state_;
  auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS);
  if (!canvas) return;
  ui::Tk& tk = s.app.tk();
  int content = 0;
  const std::vector<std::string> box = widgets::split_words(tk.eval({*canvas, "bbox", "all"}));
  if (box.size() == 4) content = std::stoi(box[3]) - std::stoi(box[1]);
  const int view = widgets::winfo_int(tk, "height", *canvas);
  const int width = widgets::winfo_int(tk, "width", *canvas);
  tk.eval({*canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(view, content)})});
  auto scroll = s.app.widget(names::MAIN_PREVIEW_SCROLL);
  if (preview::preview_scrollbar_needed(content, view)) {
    if (scroll) tk.eval({"grid", *scroll});
  } else {
    tk.eval({*canvas, "yview", "moveto", 0.0});
    if (scroll) tk.eval({"grid", "remove", *scroll});
  }
}

void ResultsPreviews::resize(int width) {
  PreviewsState& s = *state_;
  ui::Tk& tk = s.app.tk();
  if (auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS))
    tk.eval({*canvas, "itemconfigure", s.cards_item, "-width", width});
  reflow(width);
  schedule_scroll_update(s);
}

void ResultsPreviews::scroll(bool up) {
  PreviewsState& s = *state_;
  if (auto canvas = s.app.widget(names::MAIN_PREVIEW_CANVAS))
    s.app.tk().eval({*canvas, "yview", "scroll", up ? -3 : 3, "units"});
}

}  // namespace kestrune
