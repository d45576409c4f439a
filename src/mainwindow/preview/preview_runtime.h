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
#include <mutex>
#include <string>

#include "mainwindow/preview/preview_pictures.h"

namespace kestrune {

class ProductImageApp;

// The road from worker threads to the window's UI queue, closed when the
// window goes: a call after that is dropped. Any thread.
class PreviewGate {
 public:
  explicit PreviewGate(ProductImageApp& app) : app_(&app) {}
  // Queues `fn` for the Tk thread while the window is there.
  void post(std::function<void(ProductImageApp&)> fn);
  // A line in the window's log while the window is there.
  void log(const std::string& message);
  void close();

 private:
  std::mutex mutex_;
  ProductImageApp* app_;
};

struct ProductImageAppPreviewRuntime {
  explicit ProductImageAppPreviewRuntime(ProductImageApp& app) : gate(std::make_shared<PreviewGate>(app)) {}
  ~ProductImageAppPreviewRuntime() { gate->close(); }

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
  // Made once: the scroll-region update as an idle callback.
  std::string scroll_command;
  std::uint64_t next_card = 0;
  std::uint64_t next_viewer = 0;

  // Declared last, so that it ends first: no job runs once the rest is gone.
  preview::PictureWorkers workers{2, "preview-pictures"};
};

}  // namespace kestrune
