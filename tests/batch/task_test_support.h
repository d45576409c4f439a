#pragma once
// Set-up of the per-task tests: a batch whose records are started (as the run
// leaves them before its first task), photos that decode, output names fixed
// by the test, and the run's one image client on a loopback provider whose
// route key lives in the key store. Journals, task history and every other
// per-user file go to a private folder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/task_run.h"
#include "batch_test_support.h"
#include "core/task_snapshot.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "records/result_recovery.h"
#include "records/task_history.h"

namespace kestrune::batch::testing {

// The route's key in the key store and the key the user typed: neither may
// reach any file.
inline constexpr const char* ROUTE_KEY = "sk-route-secret-5e9a71";
inline constexpr const char* CLIENT_KEY = "sk-test-never-stored-4f1c";

// `from`'s members over `into`; a member whose value is null is removed.
// Anything that is not an object changes nothing.
inline void merge(ojson& into, const ojson& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it.value().is_null()) {
      into.erase(it.key());
    } else {
      into[it.key()] = it.value();
    }
  }
}

// The class name of a failure, as the run sees it.
inline std::string type_of(const std::exception_ptr& e) {
  std::string name;
  visit_failure(e, [&](const FailureView& v) { name = v.type_name; });
  return name;
}

// A recording host whose run log can fail or report every line to the test.
class TaskHost : public RecordingHost {
 public:
  void write_run_log(const fs::path& path, std::string_view text) override {
    if (on_run_log) on_run_log(line_text(text));
    if (fail_run_log) throw Error("运行日志写入失败");
    RecordingHost::write_run_log(path, text);
  }
  std::function<void(std::string_view)> on_run_log;
  bool fail_run_log = false;
};

// A ratio recognition that answers one preset and remembers what it was shown.
class FixedRatio final : public ProductRatioResolver {
 public:
  explicit FixedRatio(std::string ratio) : ratio_(std::move(ratio)) {}
  std::string resolve(const fs::path& image) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(image);
    return ratio_;
  }
  std::vector<fs::path> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string ratio_;
  mutable std::mutex mutex_;
  std::vector<fs::path> asked_;
};

class TaskFixture : public BatchFixture {
 public:
  TaskFixture() {
    host = task_host;
    // The history database exists before tasks write to it from many threads,
    // as it does once the program has run.
    task_history::db();
    keys.set("QVRN_IMAGE_API_KEY", ROUTE_KEY);
    use_route(kestrune::testing::fake_route(fake));
    settings["api_key"] = CLIENT_KEY;
    fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, kestrune::testing::ProviderReply::image());
  }

  void use_route(const ojson& route) { routes.use(ojson{{"r1", route}}, "r1"); }

  // The run's client, as the run builds it from its settings.
  std::unique_ptr<MultiProviderImageClient> make_client(
      const std::function<void(ImageClientSettings&)>& adjust = {}) {
    ImageClientSettings s = kestrune::testing::relay_settings();
    s.api_key = CLIENT_KEY;
    s.base_url = fake.edit_url();
    s.output_format = "jpg";
    s.timeout = 2;
    s.log_callback = route_log.callback();
    if (adjust) adjust(s);
    auto made = std::make_unique<MultiProviderImageClient>(s);
    made->set_timing(clock.timing());
    return made;
  }

  // A photo that decodes, `width` by `height`.
  fs::path picture(const std::string& name, int width = 64, int height = 48) {
    return photo(name, kestrune::testing::png_of(kestrune::testing::photo(width, height)));
  }

  // A batch of the photos in the input folder, started as the run leaves it
  // before its first task, with output names fixed here, the snapshot written
  // from the task list and the pipeline stages linked.
  std::shared_ptr<BatchRun> start(std::optional<ojson> with = std::nullopt, bool resume = false) {
    const Outcome outcome = run(resume, 9, seams, with);
    if (!outcome.reached_tasks) {
      ADD_FAILURE() << "the run ended before its tasks: " << failure;
      return outcome.run;
    }
    BatchRun& r = *outcome.run;
    if (!resume) name_outputs(r);
    link_pipeline_stages(r);
    r.ratio_resolver = ratio;
    return outcome.run;
  }

  static void name_outputs(BatchRun& r) {
    for (size_t i = 0; i < r.all_tasks.size(); ++i) {
      GenerationTask& task = r.all_tasks[i];
      const std::string stem = task["base_name"].get<std::string>() + "_" + std::to_string(i + 1);
      task["out_path"] = (r.output_dir / fs::u8path(stem + ".jpg")).string();
      task["png_out_path"] = (r.output_dir / fs::u8path(stem + ".png")).string();
    }
    r.resume_data->set_snapshot(serialize_generation_tasks(r.all_tasks));
    r.resume_data->write();
  }

  // The task's entry in the batch file on disk.
  ojson disk_entry(const BatchRun& r, size_t position) const {
    return read_json(r.resume_data->path())["task_snapshot"].at(position);
  }
  ojson disk_completed(const BatchRun& r) const { return read_json(r.resume_data->path())["completed"]; }

  // The failure of `call`, or null.
  template <class Call>
  static std::exception_ptr failure_of(Call&& call) {
    try {
      call();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Every file of the test's folders (the private per-user folders included)
  // that holds `needle`.
  std::vector<std::string> files_holding(std::string_view needle) const {
    std::vector<std::string> out;
    for (const fs::path& root : {tmp.path(), folders / "."}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        if (read_file(e.path()).find(needle) != std::string::npos) out.push_back(e.path().string());
      }
    }
    return out;
  }

  // Declared first: the per-user folders are redirected before any thread of
  // the fake starts.
  kestrune::testing::PrivateUserFolders folders;
  kestrune::testing::KeyGuard keys;
  kestrune::testing::RoutesGuard routes;
  kestrune::testing::ProviderFake fake;
  kestrune::testing::ManualClock clock;
  kestrune::testing::LogLines route_log;
  std::shared_ptr<TaskHost> task_host = std::make_shared<TaskHost>();
  std::shared_ptr<FixedRatio> ratio = std::make_shared<FixedRatio>("16:9 · 横");
  WorkflowSeams seams;
};

}  // namespace kestrune::batch::testing
