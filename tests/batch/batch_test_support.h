#pragma once
// A recording run host, a fixed clock and a small folder layout for the batch
// run tests.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "records/client_messages.h"
#include "batch/run_host.h"
#include "core/json_text.h"
#include "support/test_support.h"
#include "workflow_hooks.h"

namespace kestrune::batch::testing {

namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

struct Box {
  MessageKind kind;
  std::string title;
  std::string text;
};

class RecordingHost : public RunHost {
 public:
  // Lines are kept as their text; what the seller would read of them (the
  // real host's wording) is kept beside.
  void log(std::string_view text) override {
    std::lock_guard lock(mutex_);
    window_log_.push_back(line_text(text));
    window_shown_.push_back(public_display_text(text));
  }
  std::vector<std::string> window_shown() const {
    std::lock_guard lock(mutex_);
    return window_shown_;
  }
  std::vector<std::string> run_log_shown() const {
    std::lock_guard lock(mutex_);
    return run_log_shown_;
  }
  fs::path new_run_log(std::string_view mode) override {
    std::lock_guard lock(mutex_);
    modes_.emplace_back(mode);
    return fs::path("运行日志_" + std::to_string(modes_.size()) + ".txt");
  }
  void write_run_log(const fs::path& path, std::string_view text) override {
    std::lock_guard lock(mutex_);
    run_log_.push_back(line_text(text));
    run_log_shown_.push_back(public_display_text(text));
    run_log_paths_.push_back(path);
  }
  // The run's own lines go to the run log too, and are remembered as such.
  void write_run_log_own(const fs::path& path, std::string_view own_line) override {
    write_run_log(path, own_line);
    std::lock_guard lock(mutex_);
    own_lines_.push_back(line_text(own_line));
  }
  std::vector<std::string> own_lines() const {
    std::lock_guard lock(mutex_);
    return own_lines_;
  }
  void background_delta(int delta) override {
    std::lock_guard lock(mutex_);
    background_ += delta;
    deltas_.push_back(delta);
  }
  void progress(std::optional<long long> maximum, std::optional<long long> value) override {
    std::lock_guard lock(mutex_);
    progress_.emplace_back(maximum, value);
  }
  void add_preview(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    previews_.push_back(path);
  }
  void message_box(MessageKind kind, std::string_view title, std::string_view text) override {
    std::lock_guard lock(mutex_);
    boxes_.push_back({kind, std::string(title), std::string(text)});
  }
  void show_output_dir(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    output_dirs_.push_back(folder);
  }
  void reset_run_controls(std::optional<long long> run_id) override {
    std::lock_guard lock(mutex_);
    resets_.push_back(run_id);
  }
  void run_ended(std::optional<long long> run_id, const RunOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    endings_.emplace_back(run_id, outcome);
  }
  std::vector<std::pair<std::optional<long long>, RunOutcome>> endings() const {
    std::lock_guard lock(mutex_);
    return endings_;
  }
  // The bar's value as the last call that set one left it.
  std::optional<long long> bar_value() const {
    std::lock_guard lock(mutex_);
    for (auto it = progress_.rbegin(); it != progress_.rend(); ++it)
      if (it->second) return it->second;
    return std::nullopt;
  }
  std::atomic<bool>& stop_flag() override { return stop_; }
  std::atomic<bool>& pause_flag() override { return pause_; }
  std::atomic<long long>& active_generation_run_id() override { return active_run_id_; }
  std::optional<std::string> active_resume_batch_id() const override {
    std::lock_guard lock(mutex_);
    return active_batch_;
  }
  void set_active_resume_batch_id(std::string batch_id) override {
    std::lock_guard lock(mutex_);
    active_batch_ = std::move(batch_id);
  }
  WorkspaceAttributes workspace_attributes() const override { return {}; }
  std::vector<fs::path> style_asset_folders() const override { return style_folders; }

  std::vector<std::string> window_log() const {
    std::lock_guard lock(mutex_);
    return window_log_;
  }
  std::vector<std::string> run_log() const {
    std::lock_guard lock(mutex_);
    return run_log_;
  }
  std::vector<std::string> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }
  std::vector<Box> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }
  std::vector<std::pair<std::optional<long long>, std::optional<long long>>> progress_calls() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::string> output_dirs() const {
    std::lock_guard lock(mutex_);
    return output_dirs_;
  }
  std::vector<std::optional<long long>> resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<fs::path> previews() const {
    std::lock_guard lock(mutex_);
    return previews_;
  }
  // The window's background-waiting counter as the deltas left it.
  int background() const {
    std::lock_guard lock(mutex_);
    return background_;
  }
  std::vector<int> background_deltas() const {
    std::lock_guard lock(mutex_);
    return deltas_;
  }
  bool run_log_has(std::string_view line) const {
    for (const auto& l : run_log())
      if (l == line) return true;
    return false;
  }
  bool window_log_has(std::string_view line) const {
    for (const auto& l : window_log())
      if (l == line) return true;
    return false;
  }

  std::vector<fs::path> style_folders;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> window_log_, run_log_, own_lines_, modes_, output_dirs_, window_shown_, run_log_shown_;
  std::vector<fs::path> run_log_paths_, previews_;
  std::vector<Box> boxes_;
  std::vector<std::pair<std::optional<long long>, std::optional<long long>>> progress_;
  std::vector<std::optional<long long>> resets_;
  std::vector<std::pair<std::optional<long long>, RunOutcome>> endings_;
  int background_ = 0;
  std::vector<int> deltas_;
  std::atomic<bool> stop_{false}, pause_{false};
  std::atomic<long long> active_run_id_{0};
  std::optional<std::string> active_batch_;
};

// 2026-05-07 14:03:09.123456 local time.
inline std::chrono::system_clock::time_point fixed_time(int second = 9) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(123456);
}

// What a run left behind: its state (kept alive past the run) and whether it
// got as far as submitting.
struct Outcome {
  std::shared_ptr<BatchRun> run;
  bool reached_tasks = false;
};

// An input folder, an output folder and a reference folder in a private
// temporary folder, settings that make one task per photo with one prompt,
// and a recording host.
class BatchFixture : public ::testing::Test {
 public:
  BatchFixture() {
    fs::create_directories(input);
    fs::create_directories(output);
    fs::create_directories(reference);
    settings = ojson::object();
    settings["input_dir"] = input.string();
    settings["output_dir"] = output.string();
    settings["storage_mode"] = "总文件夹";
    settings["group_mode"] = "每张图片一个产品";
    settings["max_refs"] = 1;
    settings["concurrency"] = 20;
    settings["prompt_source_mode"] = "手动10条提示词";
    settings["user_prompts"] = ojson::array({"主图"});
    settings["main_text_prompts"] = "参考主图";  // the prompt of the reference source
    settings["model"] = "gpt-image-2";
    settings["size"] = "1024x1024";
    settings["format"] = "jpg";
    settings["api_key"] = "sk-test-never-stored-4f1c";
    // The folders a run notes for the next start's sweep stay in the test's own.
    env.set("LOCALAPPDATA", (tmp / "local").string());
  }

  fs::path photo(const std::string& name, const std::string& bytes = "jpeg bytes") {
    const fs::path p = input / fs::u8path(name);
    write_file(p, bytes);
    return p;
  }

  // Runs the batch to the point where it would start submitting, or to its
  // early end; the run state is kept for inspection. The workflow functions
  // `seams` leaves empty are the tests' stand-ins (workflow_hooks.h).
  Outcome run(bool resume, int second = 9, WorkflowSeams seams = {}, std::optional<ojson> with = std::nullopt,
              std::vector<UnconfirmedTask> held = {}, std::vector<SavedResult> carried = {}) {
    Outcome out;
    RunPhases phases;
    phases.run_tasks = [&](BatchRun& r) {
      out.reached_tasks = true;
      out.run = r.shared_from_this();
    };
    phases.on_failure = [&](BatchRun& r, const std::exception_ptr& e) {
      failure = failure_text_of(e);
      default_run_phases().on_failure(r, e);
    };
    phases.closing = [&](BatchRun& r) {
      if (!out.run) out.run = r.shared_from_this();
      hand_back_run_controls(r);
    };
    RunRequest request;
    request.settings = with ? *with : settings;
    request.stop_event = std::make_shared<platform::StopEvent>();
    request.run_id = ++run_id;
    host->active_generation_run_id() = run_id;
    request.resume_existing = resume;
    request.held_tasks = std::move(held);
    request.carried_results = std::move(carried);
    request.clock = [second] { return fixed_time(second); };
    failure.clear();
    run_generation(host, request, test_hooks(std::move(seams)), phases);
    return out;
  }

  static std::string failure_text_of(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    }
  }

  fs::path resume_dir() const { return output / "KestruneAI任务记录"; }
  fs::path index_file() const { return resume_dir() / "最近一次任务.json"; }
  fs::path progress_file() const { return output / "KestruneAI_任务进度.txt"; }
  fs::path legacy_file() const { return output / "KestruneAI_断点续跑记录.json"; }
  ojson read_json(const fs::path& p) const { return ojson::parse(read_file(p)); }
  fs::path batch_file(const Outcome& o) const { return o.run->resume_data->path(); }

  // Every file under the temporary folder with its bytes, to show that a run
  // wrote nothing.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  TempDir tmp;
  kestrune::testing::EnvGuard env;
  fs::path input = tmp / "输入";
  fs::path output = tmp / "输出";
  fs::path reference = tmp / "参考";
  ojson settings;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  long long run_id = 0;
  std::string failure;
};

}  // namespace kestrune::batch::testing
