#pragma once
// How the threads of a run reach the main window. A run thread keeps its host
// (and through it the window's link) by shared ownership; the window cuts the
// link when it goes, after which the host's calls change nothing and its flags
// are ones of its own that say "stopped".
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/run_host.h"

namespace kestrune {

class ProductImageApp;

struct MainRunLink {
  explicit MainRunLink(ProductImageApp* window) : app(window) {}
  std::mutex mutex;
  ProductImageApp* app;  // null once the window is gone
  // The run whose thread `worker_alive` tells about.
  long long worker_run = 0;
  std::atomic<bool> stop_flag{true};
  std::atomic<bool> pause_flag{false};
  std::atomic<long long> run_id{-1};

  // The window forgets a live worker when `run_id` is its latest one.
  void run_ended(long long run_id);
  // Marks `run_id` as the run of the window's worker (Tk thread).
  void worker_started(long long run_id);
  // Whether the Tk thread has taken up the end of the latest run's thread,
  // after every word that thread posted before it ended (Tk thread).
  bool thread_end_shown();
  // The run the latest run thread belongs to (0 before the first).
  long long latest_worker_run();
  void cut();
};

class MainRunHost : public batch::RunHost {
 public:
  // `style_folders`: the entrance catalogue's picture folders, where a
  // style's fixed reference picture lies; a resumed task may refer to them.
  MainRunHost(std::shared_ptr<MainRunLink> link, batch::WorkspaceAttributes attributes,
              std::vector<std::filesystem::path> style_folders = {});

  void log(std::string_view text) override;
  void log_status(std::string_view own_line) override;
  std::filesystem::path new_run_log(std::string_view mode) override;
  void write_run_log(const std::filesystem::path& path, std::string_view text) override;
  void write_run_log_own(const std::filesystem::path& path, std::string_view own_line) override;
  void background_delta(int delta) override;
  void progress(std::optional<long long> maximum, std::optional<long long> value) override;
  void add_preview(const std::filesystem::path& path) override;
  void message_box(batch::MessageKind kind, std::string_view title, std::string_view text) override;
  void show_output_dir(const std::string& folder) override;
  void reset_run_controls(std::optional<long long> run_id) override;
  void ended_early(std::string_view reason) override;
  void run_ended(std::optional<long long> run_id, const RunOutcome& outcome) override;
  std::atomic<bool>& stop_flag() override;
  std::atomic<bool>& pause_flag() override;
  std::atomic<long long>& active_generation_run_id() override;
  std::optional<std::string> active_resume_batch_id() const override;
  void set_active_resume_batch_id(std::string batch_id) override;
  batch::WorkspaceAttributes workspace_attributes() const override { return attributes_; }
  std::vector<std::filesystem::path> style_asset_folders() const override { return style_folders_; }

 private:
  std::shared_ptr<MainRunLink> link_;
  const batch::WorkspaceAttributes attributes_;
  const std::vector<std::filesystem::path> style_folders_;
};

}  // namespace kestrune
