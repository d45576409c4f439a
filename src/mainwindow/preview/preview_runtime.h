#pragma once
// What the results previews keep: the ring of cards with their photos, the
// group browser's photos, the picture workers, the files handed over whose
// pictures are still being made, and the gate by which other threads reach
// the Tk thread. Only the sources of the previews include it.
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/preview/preview_pictures.h"
#include "mainwindow/preview/results_previews.h"
#include "ui/mailbox.h"
#include "ui/photo.h"

namespace kestrune {

// The road from worker threads to the Tk thread: a mailbox of the previews'
// own into the window's UI queue, so a call after the previews went is
// dropped. Any thread.
class PreviewGate : public std::enable_shared_from_this<PreviewGate> {
 public:
  PreviewGate(ResultsPreviews::State& state, ui::Mailbox::Sender sender)
      : state_(&state), sender_(std::move(sender)) {}
  // Queues `fn` for the Tk thread while the previews are there.
  void post(std::function<void(ResultsPreviews::State&)> fn);
  // The previews go: a call already queued finds nothing (Tk thread).
  void shut() { open_ = false; }

 private:
  ResultsPreviews::State* state_;
  ui::Mailbox::Sender sender_;
  bool open_ = true;  // read and written on the Tk thread only
};

struct ResultsPreviews::State {
  explicit State(ProductImageApp& app);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ProductImageApp& app;

  // The ring of at most `limit` cards, oldest first; the photo and the path
  // of each card at its index.
  std::string cards_item;  // canvas item of the cards' frame
  std::vector<ui::Photo> refs;
  std::vector<std::filesystem::path> paths;
  std::vector<PreviewCard> cards;
  long long total = 0;
  long long revision = 0;
  std::size_t limit = 100;
  std::optional<int> columns;
  // The photos of the group the group browser showed last.
  std::vector<ui::Photo> group_photos;

  ui::Mailbox mailbox;
  std::shared_ptr<PreviewGate> gate;

  // A file handed to the ring whose thumbnail is being made.
  struct Pending {
    std::uint64_t serial = 0;
    long long number = 0;
    std::filesystem::path path;
    bool is_video = false;
    bool ready = false;
    std::shared_ptr<const preview::RgbaPicture> picture;
    std::exception_ptr failure;
  };
  // In the order of hand-over; the front is shown first.
  std::deque<Pending> pending;
  std::uint64_t next_serial = 0;
  // Advanced by every clear, so pictures of files handed over before it are
  // dropped.
  std::uint64_t generation = 0;
  // Made once: the scroll-region update and the column check as idle
  // callbacks.
  std::string scroll_command;
  std::string columns_command;
  bool columns_check_armed = false;
  // The requested width of each card, in ring order; 0 until Tk has laid the
  // card out and the column check has read it.
  std::vector<int> card_widths;
  std::uint64_t next_card = 0;
  std::uint64_t next_viewer = 0;

  // Declared last, so that it ends first: no job runs once the rest is gone.
  preview::PictureWorkers workers{2, "preview-pictures"};
};

}  // namespace kestrune
