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
using Runtime = ProductImageAppPreviewRuntime;
using PreviewCard = ProductImageApp::PreviewCard;

constexpr std::string_view ADD_PREVIEW_FAILED = "添加预览失败：";
// How long one turn of the Tk thread shows ready cards before it leaves the
// rest to the next turn.
constexpr std::chrono::milliseconds SHOW_TURN{8};

void PreviewGate::post(std::function<void(ProductImageApp&)> fn) {
  sender_.post([app = app_, fn = std::move(fn)] {
    if (app->preview_runtime) fn(*app);
  });
}

void ProductImageApp::PreviewRuntimeEnd::operator()(ProductImageAppPreviewRuntime* runtime) const { delete runtime; }

std::unique_ptr<ProductImageAppPreviewRuntime, ProductImageApp::PreviewRuntimeEnd>
ProductImageApp::make_preview_runtime() {
  return std::unique_ptr<Runtime, PreviewRuntimeEnd>(new Runtime(*this, worker_sender()));
}

std::function<void(const fs::path&)> ProductImageApp::preview_hook() {
  return [gate = preview_runtime->gate](const fs::path& path) {
    gate->post([path](ProductImageApp& app) { app.add_main_preview(path); });
  };
}

namespace {

void show_ready_previews(ProductImageApp& app);

// The scroll-region update at the next idle moment; one command serves every
// call.
void schedule_scroll_update(ProductImageApp& app) {
  Runtime& runtime = *app.preview_runtime;
  ui::Tk& tk = app.tk();
  if (runtime.scroll_command.empty()) {
    runtime.scroll_command = tk.unique_name("update_main_preview_scroll");
    tk.create_command(runtime.scroll_command, [&app](const auto&) {
      app.update_main_preview_scroll();
      return std::string();
    });
  }
  tk.eval({"after", "idle", runtime.scroll_command});
}

// The command of one card: the wheel over it and the click on its picture.
std::string card_command(ProductImageApp& app, const std::string& frame) {
  return widgets::widget_command(app.tk(), frame, "preview_card", [&app, frame](const std::vector<std::string>& a) {
    if (a.empty()) return std::string();
    if (a[0] == "click") {
      for (const auto& card : app.main_preview_cards) {
        if (!card.widgets.empty() && card.widgets[0] == frame) {
          app.open_media_preview(card.path);
          break;
        }
      }
    } else if (a[0] == "wheel" && a.size() > 1) {
      // Only a positive delta scrolls up; zero counts as down.
      app.scroll_main_preview(std::stoi(a[1]) > 0);
    } else if (a[0] == "up" || a[0] == "down") {
      app.scroll_main_preview(a[0] == "up");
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
void grid_cards(ProductImageApp& app) {
  ui::Tk& tk = app.tk();
  const int columns = app.main_preview_columns.value_or(1);
  for (size_t i = 0; i < app.main_preview_cards.size(); ++i) {
    const preview::GridCell cell = preview::preview_cell(i, columns);
    tk.eval({"grid", "configure", app.main_preview_cards[i].widgets[0], "-row", cell.row, "-column", cell.column});
  }
}

// The column count of the pane at `width` from the cards' widths. Widths not
// read yet are read now and kept only when `keep` says Tk has laid the cards
// out.
int card_columns(ProductImageApp& app, int width, bool keep) {
  Runtime& runtime = *app.preview_runtime;
  std::vector<int>& known = runtime.card_widths;
  known.resize(app.main_preview_cards.size(), 0);
  std::vector<int> widths = known;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (widths[i] != 0) continue;
    widths[i] = widgets::winfo_int(app.tk(), "reqwidth", app.main_preview_cards[i].widgets[0]);
    if (keep) known[i] = widths[i];
  }
  return preview::preview_columns(width, widths);
}

void scroll_to_slot(ProductImageApp& app, size_t slot) {
  const double fraction =
      preview::preview_scroll_fraction(app.main_preview_paths.size(), app.main_preview_columns.value_or(1), slot);
  if (auto canvas = app.widget(names::MAIN_PREVIEW_CANVAS))
    app.tk().eval({"after", "idle", ui::Obj::list({*canvas, "yview", "moveto", fraction})});
}

// Once Tk has laid out the cards shown in this turn: their widths are read,
// and only when the column count changes do the cards move.
void check_columns(ProductImageApp& app) {
  Runtime& runtime = *app.preview_runtime;
  runtime.columns_check_armed = false;
  if (app.main_preview_cards.empty()) return;
  auto canvas = app.widget(names::MAIN_PREVIEW_CANVAS);
  const int columns = card_columns(app, canvas ? widgets::winfo_int(app.tk(), "width", *canvas) : 1, true);
  if (app.main_preview_columns == columns) return;
  app.main_preview_columns = columns;
  grid_cards(app);
  scroll_to_slot(app, app.main_preview_cards.size() - 1);
}

void arm_column_check(ProductImageApp& app) {
  Runtime& runtime = *app.preview_runtime;
  if (runtime.columns_check_armed) return;
  ui::Tk& tk = app.tk();
  if (runtime.columns_command.empty()) {
    runtime.columns_command = tk.unique_name("check_main_preview_columns");
    tk.create_command(runtime.columns_command, [&app](const auto&) {
      check_columns(app);
      return std::string();
    });
  }
  tk.eval({"after", "idle", runtime.columns_command});
  runtime.columns_check_armed = true;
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
void show_preview(ProductImageApp& app, Runtime& runtime, const Runtime::Pending& item) {
  if (item.failure) std::rethrow_exception(item.failure);
  ui::Tk& tk = app.tk();
  const preview::RgbaPicture& picture = *item.picture;
  ui::Photo photo = ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba);
  const std::string name = item.path.filename().string();
  const std::string sequence = preview::card_sequence_text(item.number);

  size_t slot = app.main_preview_cards.size();
  if (app.main_preview_cards.size() < app.main_preview_limit) {
    const std::string parent = app.widget(names::MAIN_PREVIEW_FRAME).value();
    const int columns = app.main_preview_columns.value_or(1);
    const preview::GridCell cell = preview::preview_cell(slot, columns);
    const std::string frame = parent + ".card" + std::to_string(++runtime.next_card);
    const std::string image = frame + ".image", seq = frame + ".sequence", label = frame + ".name";
    tk.eval({"ttk::frame", frame, "-padding", 5, "-relief", "flat"});
    tk.eval({"ttk::label", image, "-image", photo.name(), "-cursor", "hand2"});
    tk.eval({"pack", image, "-side", "top"});
    tk.eval({"ttk::label", seq, "-text", sequence, "-foreground", "#0875d1"});
    tk.eval({"pack", seq, "-pady", ui::Obj::list({3, 0})});
    tk.eval({"ttk::label", label, "-text", name, "-width", 20, "-anchor", "center"});
    tk.eval({"pack", label});
    tk.eval({"grid", frame, "-row", cell.row, "-column", cell.column, "-padx", 5, "-pady", 5, "-sticky", "n"});
    app.main_preview_cards.push_back({{frame, image, seq, label}, item.number, item.path, item.is_video});
    app.main_preview_refs.push_back(std::move(photo));
    app.main_preview_paths.push_back(item.path);
    runtime.card_widths.resize(app.main_preview_cards.size() - 1, 0);
    runtime.card_widths.push_back(0);
    if (!app.main_preview_columns) app.main_preview_columns = columns;
    const std::string command = card_command(app, frame);
    bind_wheel(tk, frame, command);
    bind_wheel(tk, image, command);
    tk.eval({"bind", image, "<Button-1>", ui::Obj::list({command, "click"}).str()});
  } else {
    // The ring is full. Every card keeps its cell and takes what the card
    // after it showed, the last the new file: the reading order is the same
    // as if the oldest card had moved to the end, yet nothing is re-gridded,
    // so no turn waits on the X server moving every card's windows.
    auto& cards = app.main_preview_cards;
    auto& refs = app.main_preview_refs;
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
    std::rotate(app.main_preview_paths.begin(), app.main_preview_paths.begin() + 1, app.main_preview_paths.end());
    app.main_preview_paths.back() = item.path;
    // A card's width follows what it shows.
    runtime.card_widths.resize(cards.size(), 0);
    std::rotate(runtime.card_widths.begin(), runtime.card_widths.begin() + 1, runtime.card_widths.end());
    runtime.card_widths.back() = 0;  // a new picture: read again
    slot = cards.size() - 1;
  }

  arm_column_check(app);
  scroll_to_slot(app, slot);
}

// Shows the files at the front whose pictures are ready, in order, for one
// short turn; what is left waits for the next turn of the UI queue.
void show_ready_previews(ProductImageApp& app) {
  Runtime& runtime = *app.preview_runtime;
  const auto start = std::chrono::steady_clock::now();
  while (!runtime.pending.empty() && runtime.pending.front().ready) {
    if (std::chrono::steady_clock::now() - start > SHOW_TURN) {
      const std::uint64_t generation = runtime.generation;
      runtime.gate->post([generation](ProductImageApp& a) {
        if (a.preview_runtime->generation == generation) show_ready_previews(a);
      });
      return;
    }
    const Runtime::Pending item = std::move(runtime.pending.front());
    runtime.pending.pop_front();
    try {
      show_preview(app, runtime, item);
    } catch (...) {
      app.log(std::string(ADD_PREVIEW_FAILED) + failure_text(std::current_exception()));
    }
  }
}

}  // namespace

void ProductImageApp::add_main_preview(const fs::path& path) {
  try {
    ++main_preview_total;
    ++main_preview_revision;
    Runtime& runtime = *preview_runtime;
    Runtime::Pending item;
    item.serial = runtime.next_serial++;
    item.number = main_preview_total;
    item.path = path;
    item.is_video = preview::is_video_file(path);
    runtime.pending.push_back(item);
    // Picture jobs end on the Tk thread: the outcome is put on the item of
    // that serial, unless a clear came in between.
    runtime.workers.submit([gate = runtime.gate, generation = runtime.generation, serial = item.serial, path,
                            is_video = item.is_video] {
      std::shared_ptr<const preview::RgbaPicture> picture;
      std::exception_ptr failure;
      try {
        picture = is_video ? preview::video_tile()
                           : std::make_shared<const preview::RgbaPicture>(imaging::image_thumbnail(path, preview::THUMBNAIL_WIDTH, preview::THUMBNAIL_HEIGHT));
      } catch (...) {
        failure = std::current_exception();
      }
      gate->post([generation, serial, picture, failure](ProductImageApp& app) {
        Runtime& rt = *app.preview_runtime;
        if (rt.generation != generation) return;
        for (auto& p : rt.pending) {
          if (p.serial == serial) {
            p.ready = true;
            p.picture = picture;
            p.failure = failure;
            break;
          }
        }
        show_ready_previews(app);
      });
    });
  } catch (...) {
    log(std::string(ADD_PREVIEW_FAILED) + failure_text(std::current_exception()));
  }
}

void ProductImageApp::clear_main_previews() {
  ui::Tk& tk = this->tk();
  if (auto frame = widget(names::MAIN_PREVIEW_FRAME)) {
    for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", *frame})))
      tk.eval({"destroy", child});
  }
  main_preview_refs.clear();
  main_preview_paths.clear();
  main_preview_cards.clear();
  main_preview_total = 0;
  ++main_preview_revision;
  Runtime& runtime = *preview_runtime;
  runtime.card_widths.clear();
  runtime.pending.clear();
  ++runtime.generation;
  schedule_scroll_update(*this);
}

void ProductImageApp::reflow_main_previews(std::optional<int> width) {
  if (main_preview_cards.empty()) return;
  if (!width) {
    auto canvas = widget(names::MAIN_PREVIEW_CANVAS);
    width = canvas ? widgets::winfo_int(tk(), "width", *canvas) : 1;
  }
  const int columns = card_columns(*this, *width, false);
  if (main_preview_columns == columns) return;
  main_preview_columns = columns;
  grid_cards(*this);
}

void ProductImageApp::update_main_preview_scroll() {
  auto canvas = widget(names::MAIN_PREVIEW_CANVAS);
  if (!canvas) return;
  ui::Tk& tk = this->tk();
  int content = 0;
  const std::vector<std::string> box = widgets::split_words(tk.eval({*canvas, "bbox", "all"}));
  if (box.size() == 4) content = std::stoi(box[3]) - std::stoi(box[1]);
  const int view = widgets::winfo_int(tk, "height", *canvas);
  const int width = widgets::winfo_int(tk, "width", *canvas);
  tk.eval({*canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(view, content)})});
  auto scroll = widget(names::MAIN_PREVIEW_SCROLL);
  if (preview::preview_scrollbar_needed(content, view)) {
    if (scroll) tk.eval({"grid", *scroll});
  } else {
    tk.eval({*canvas, "yview", "moveto", 0.0});
    if (scroll) tk.eval({"grid", "remove", *scroll});
  }
}

void ProductImageApp::resize_main_preview(int width) {
  ui::Tk& tk = this->tk();
  if (auto canvas = widget(names::MAIN_PREVIEW_CANVAS))
    tk.eval({*canvas, "itemconfigure", main_preview_window, "-width", width});
  reflow_main_previews(width);
  schedule_scroll_update(*this);
}

void ProductImageApp::scroll_main_preview(bool up) {
  if (auto canvas = widget(names::MAIN_PREVIEW_CANVAS)) tk().eval({*canvas, "yview", "scroll", up ? -3 : 3, "units"});
}

}  // namespace kestrune
