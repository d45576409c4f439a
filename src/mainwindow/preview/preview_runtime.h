#pragma once
// What the results pane and the media viewers keep beside the window's ring
// state: the picture workers, the files handed over whose pictures are still
// being made, and the gate by which other threads reach the window.
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mainwindow/preview/preview_pictures.h"
#include "ui/mailbox.h"

namespace kestrune {

class ProductImageApp;

// The road from worker threads to the window: the window's own mailbox, so a
// call after the window went is dropped. Any thread.
class PreviewGate {
 public:
  PreviewGate(ProductImageApp& app, ui::Mailbox::Sender sender) : app_(&app), sender_(std::move(sender)) {}
  // Queues `fn` for the Tk thread while the window and its pane are there.
  void post(std::function<void(ProductImageApp&)> fn);

 private:
  ProductImageApp* app_;
  ui::Mailbox::Sender sender_;
};

struct ProductImageAppPreviewRuntime {
  ProductImageAppPreviewRuntime(ProductImageApp& app, ui::Mailbox::Sender sender)
      : gate(std::make_shared<PreviewGate>(app, std::move(sender))) {}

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
