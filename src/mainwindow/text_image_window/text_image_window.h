#pragma once
// The stand-alone text-to-image window: a list of prompts into numbered
// images in a folder of its own, with its own count, concurrency and image
// parameters, each result shown in a preview grid as it lands. The state of
// one opened window lives here; open() builds it (the main window's child
// windows open it). Its run threads reach it only through the window's mailbox,
// which closes when the window goes.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/text_image_window/text_image_window_rules.h"
#include "platform/threads.h"
#include "ui/mailbox.h"
#include "imaging/picture_workers.h"
#include "ui/photo.h"

namespace kestrune {

class MultiProviderImageClient;

struct TextImageWindow : std::enable_shared_from_this<TextImageWindow> {
  // Builds and shows a new window on the Tk thread, with a state of its own.
  static std::shared_ptr<TextImageWindow> open(ProductImageApp& app);

  ProductImageApp* app = nullptr;

  // Widgets.
  std::string win, prompt_box, prompt_text, settings_frame, connection_frame, generation_frame, output_entry,
      browse_btn, count_spin, concurrency_spin, ratio_box, level_box, quality_box, popup_format_box,
      popup_background_box, size_status, action_frame, progress, status_label, start_btn, stop_btn, preview_box,
      canvas, preview_frame, canvas_window;
  std::vector<ProductImageApp::GifControl> gif_controls;

  // Names of the window's variables in the main window's store.
  std::string provider_var, model_var, base_url_var, output_dir_var, prompt_count_var, ratio_var, level_var,
      pixel_var, quality_var, format_var, background_var, concurrency_var, detected_var, status_var;
  // The window's key: memory only, never in a Tcl variable, never logged.
  std::string api_key_var;

  text_image::ProviderMaps popup_maps;
  std::string current_popup_provider;
  // The latest run's stop event; empty before the first start.
  std::shared_ptr<platform::StopEvent> active_stop_event;
  // The pictures of the current run's cards, and the cards by prompt number.
  std::vector<ui::Photo> preview_refs;
  std::map<std::size_t, std::string> cards;

  // Runs still going (their worker has not ended); any thread.
  std::shared_ptr<std::atomic<int>> live_runs = std::make_shared<std::atomic<int>>(0);
  // The run's client; a test may build its own.
  std::function<std::shared_ptr<MultiProviderImageClient>(const ojson& settings)> make_client;

  // Worker threads post here; closed when the window is destroyed.
  std::unique_ptr<ui::Mailbox> mailbox;
  bool destroyed = false;
  std::vector<unsigned long> traces;
  // The window's Tcl commands, deleted once it is gone.
  std::vector<std::string> commands;

  // The operations the controls run (Tk thread).
  std::vector<std::string> parsed_prompts();
  void update_detected(bool sync_count);
  void update_size();
  void update_popup_background();
  void update_provider();
  void save_text_to_image_settings();
  void start_generation();
  void request_stop();
  void close_window();
  void scroll_preview(bool up);
  void choose_output_folder();
  void add_preview(std::size_t index, const std::filesystem::path& path, const imaging::RgbaPicture& picture);
  // What the window's widgets and variables give up when it goes.
  void on_destroyed();
};

}  // namespace kestrune
