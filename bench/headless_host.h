#pragma once
// The main window as a batch run of a benchmark sees it, without a window:
// lines and progress go nowhere, a message box is printed to standard error,
// and the window-wide run state lives here.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "batch/run_host.h"

namespace kestrune::bench {

class HeadlessHost : public kestrune::batch::RunHost {
 public:
  void log(std::string_view) override {}
  std::filesystem::path new_run_log(std::string_view) override { return "bench.log"; }
  void write_run_log(const std::filesystem::path&, std::string_view) override {}
  void background_delta(int) override {}
  void progress(std::optional<long long>, std::optional<long long>) override {}
  void add_preview(const std::filesystem::path&) override {}
  void message_box(kestrune::batch::MessageKind, std::string_view, std::string_view text) override {
    std::fprintf(stderr, "message: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  void show_output_dir(const std::string&) override {}
  void reset_run_controls(std::optional<long long>) override {}
  std::atomic<bool>& stop_flag() override { return stop_; }
  std::atomic<bool>& pause_flag() override { return pause_; }
  std::atomic<long long>& active_generation_run_id() override { return run_id_; }
  std::optional<std::string> active_resume_batch_id() const override {
    std::lock_guard lock(mutex_);
    return batch_;
  }
  void set_active_resume_batch_id(std::string id) override {
    std::lock_guard lock(mutex_);
    batch_ = std::move(id);
  }
  kestrune::batch::WorkspaceAttributes workspace_attributes() const override { return {}; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> batch_;
  std::atomic<bool> stop_{false}, pause_{false};
  std::atomic<long long> run_id_{0};
};

}  // namespace kestrune::bench
