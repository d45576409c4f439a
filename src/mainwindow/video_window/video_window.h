#pragma once
// The stand-alone video window: prompt paragraphs (文生视频) or a folder of
// reference images (图生视频) into MP4 files, with its own parameters, a log
// pane, a progress bar and start and stop. Every opening is a new window with
// its own state; two windows share only settings.json and the main window.
//
// The window is a thin view over video_window_rules.h and the run engine of
// video_window_worker.h. Its runs reach it only through a mailbox that the
// window closes when it goes: after that their pane lines and widget changes
// are dropped, while their run-log lines are still written.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/video_window/video_window_rules.h"
#include "mainwindow/video_window/video_window_worker.h"
#include "platform/threads.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "ui/mailbox.h"

namespace kestrune {

class ProductImageApp;
struct MainRunLink;

class VideoGenerationWindow : public std::enable_shared_from_this<VideoGenerationWindow> {
  struct Link;

 public:
  // Builds and shows a new window on the Tk thread; returns once it is built.
  static std::shared_ptr<VideoGenerationWindow> open(ProductImageApp& app);
  ~VideoGenerationWindow();
  VideoGenerationWindow(const VideoGenerationWindow&) = delete;
  VideoGenerationWindow& operator=(const VideoGenerationWindow&) = delete;

  // The widgets, by their part in the window.
  struct Widgets {
    std::string win;
    std::string text_radio, image_radio;
    std::string prompt_text, prompt_count_spin;
    std::string model_box, ratio_box, duration_spin, resolution_box;
    std::string image_entry, image_btn, audio_check, concurrency_spin;
    std::string output_entry, output_btn, open_btn;
    std::string log_text, video_progress, status_label, start_btn, stop_btn;
  };
  // The names of its variables in the main window's variable store.
  struct Variables {
    std::string mode_var, model_var, ratio_var, duration_var, resolution_var, audio_var, concurrency_var;
    std::string image_dir_var, output_dir_var, prompt_count_var, prompt_info_var, status_var;
  };
  const Widgets& widgets() const { return w_; }
  const Variables& variables() const { return v_; }

  // ---- Tk thread ----
  bool exists() const;
  // One line in the pane with the time, as given; nothing once the window is
  // gone.
  void append_log(const std::string& line);
  void update_mode_ui();
  void choose_image_dir();
  void choose_output_dir();
  // Only an existing folder is opened; anything else does nothing.
  void open_output();
  // The controls into the record of settings.json, which then becomes the
  // main window's settings object. Throws for a number box that holds no
  // integer (nothing written) or a failed write.
  void save_video_settings();
  // Saves (a failure is ignored), stops the run's hand-over, destroys.
  void close_video_window();
  void start_video();
  void stop_video();

  // ---- any thread ----
  // A log line to the pane (through the main window's UI queue) and, once a
  // run has started, to the latest run's log file on the calling thread.
  void emit(const std::string& message);
  // Whether a run's worker, or the reference scan of a start, is still going.
  bool busy() const;
  std::optional<std::filesystem::path> run_log_file() const;

  // Opens a folder in the desktop's file manager (platform::open_folder when
  // empty); tests put their own here.
  ui::FolderOpener open_folder;

 private:
  explicit VideoGenerationWindow(ProductImageApp& app);
  void build();
  void build_rows(const video_window::OpeningValues& saved);
  ui::Dialogs& dialogs();
  video_window::Fields read_fields();
  void set_state(const std::string& widget, const char* state);
  std::string handler(const std::string& widget, const std::string& stem,
                      std::function<void(const std::vector<std::string>&)> fn);
  // The start after the reference scan (image to video) or at once.
  void continue_start(const video_window::RunValues& values, const std::vector<std::filesystem::path>& images);
  void launch(std::shared_ptr<video_window::Run> run);
  void show_idle();
  video_window::RunSink sink();
  void destroyed();

  ProductImageApp& app_;
  Widgets w_;
  Variables v_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<platform::StopEvent> stop_event_ = std::make_shared<platform::StopEvent>();
  std::optional<ui::TkDialogs> own_dialogs_;
  unsigned long mode_trace_ = 0;
  bool gone_ = false;
};

}  // namespace kestrune
