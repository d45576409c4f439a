// The run controls and background checks of the main window under Xvfb: pause,
// closing the latest batch, the sync before a start, fetching earlier results,
// the three checks' finishers, applying a runtime configuration and the offer
// of a client update. Update services, timers and worker threads are handed in,
// so nothing waits a minute or on a person; one test runs the real services
// against the loopback control-plane fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/text.h"
#include "fakes/control_plane_fake.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_pump.h"
#include "mainwindow/window_names.h"
#include "platform/keystore.h"
#include "records/pending_recovery.h"
#include "records/run_outcome.h"
#include "service/control_settings.h"
#include "service/runtime_config.h"
#include "support/json_literal.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace names = window_names;
using testing::TempDir;

const char* const kRelay = "中转站";

using testing::J;

// A configuration whose active route edits at `edit_url`.
ojson route_config(const std::string& edit_url) {
  ojson config = J(R"({"version": 2, "image": {"active_route": "r", "routes": {"r": {"name": "线路R"}}}})");
  config["image"]["routes"]["r"]["edit_url"] = edit_url;
  config["image"]["routes"]["r"]["models"] = {{"1K", "m-1k"}};
  return config;
}
// One that cannot be applied: the route's model table is not a table.
ojson broken_config() {
  return J(R"({"image": {"active_route": "c", "routes": {"c": {"edit_url": "https://c.example/e",
           "models": "not a table"}}}})");
}

class RunControls : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    saved_values_ = builtin_service();
    saved_table_ = provider_defaults();
    saved_keys_ = platform::KeyStore::instance().snapshot();
    platform::KeyStore::instance().clear();
  }
  void TearDown() override {
    app_.reset();
    if (!saved_values_) return;
    replace_builtin_service(*saved_values_);
    replace_provider_defaults(*saved_table_);
    platform::KeyStore::instance().clear();
    for (const auto& [k, v] : saved_keys_) platform::KeyStore::instance().set(k, v);
  }

  // The window with the controls these commands touch, recording dialogs,
  // recorded timers and workers, and update services of the test.
  void make() {
    // One window at a time, each on the route values the test started with.
    app_.reset();
    timers_.clear();
    workers_.clear();
    replace_builtin_service(*saved_values_);
    replace_provider_defaults(*saved_table_);
    ProductImageApp::Hooks hooks;
    hooks.build_ui = [](ProductImageApp& app) {
      auto& tk = app.tk();
      auto& vars = app.variables();
      tk.eval({"text", ".log"});
      app.set_widget(names::LOG_TEXT, ".log");
      tk.eval({"frame", ".bar"});
      tk.eval({"label", ".bar.status", "-textvariable", vars.tcl_name(names::UPDATE_STATUS_VAR)});
      tk.eval({"ttk::progressbar", ".bar.progress", "-mode", "determinate", "-maximum", 100});
      tk.eval({"grid", ".bar.status", ".bar.progress"});
      app.set_widget(names::UPDATE_STATUS_FRAME, ".bar");
      app.set_widget(names::UPDATE_PROGRESS, ".bar.progress");
      tk.eval({"ttk::button", ".pause", "-text", "暂停", "-state", "disabled"});
      app.set_widget(names::PAUSE_BTN, ".pause");
      for (auto [name, value] : {std::pair{names::STORAGE_MODE_VAR, "总文件夹"},
                                 {names::INPUT_DIR_VAR, ""},
                                 {names::OUTPUT_DIR_VAR, ""},
                                 {names::PROVIDER_VAR, kRelay},
                                 {names::BASE_URL_VAR, "https://old.example/e"},
                                 {names::GENERATION_MODE_VAR, "半价省钱模式"}})
        vars.set(name, value);
    };
    hooks.load_settings_to_ui = [](ProductImageApp&) {};
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    app_ = std::make_unique<ProductImageApp>(std::move(hooks), options);
    // The start-up check is driven by the tests themselves.
    mark([](RunControl::CheckMarks& m) { m.visible_update_started = true; });
    run().set_check_timer([this](milliseconds delay, std::function<void()> fn) {
      timers_.push_back({delay, std::move(fn)});
    });
    run().set_spawn_worker([this](std::string name, std::function<void()> body) {
      workers_.push_back({std::move(name), std::move(body)});
    });
    run().set_update_services(services());
  }
  RunControl& run() { return app_->run_control(); }
  // The check marks as `change` leaves them.
  void mark(const std::function<void(RunControl::CheckMarks&)>& change) {
    RunControl::CheckMarks marks = run().check_marks();
    change(marks);
    run().set_check_marks(marks);
  }
  void change_services(const std::function<void(UpdateServices&)>& change) {
    UpdateServices services = run().update_services();
    change(services);
    run().set_update_services(std::move(services));
  }

  // Services that answer from the test's fields and count their calls.
  UpdateServices services() {
    UpdateServices s;
    s.server_enabled = [] { return true; };
    s.check_updates_in_app = [this](const service::UpdateProgress& progress) {
      if (progress) progress(0, "正在检查软件更新……");
      return next_result_;
    };
    s.check_entry_updates = [this] {
      ++entry_checks_;
      return next_result_;
    };
    s.check_runtime_and_version = [this] { return next_result_; };
    s.refresh_runtime_config = [this] {
      if (refresh_throws_) throw Error(*refresh_throws_);
      return refresh_result_;
    };
    s.install_runtime_credentials = [this](bool force) {
      installs_.push_back(force);
      if (install_throws_) throw Error(*install_throws_);
      return true;
    };
    s.active_runtime_config = [this] {
      ++config_reads_;
      return config_;
    };
    s.launch_client_update = [this](const ojson& manifest, const std::string& base_url) {
      launches_.push_back(manifest.dump() + " @ " + base_url);
      return launch_ok_;
    };
    s.open_download_page = [this] { ++download_pages_; };
    return s;
  }

  // Runs every recorded worker on this thread, then drains what they posted.
  void run_workers() {
    auto workers = std::move(workers_);
    workers_.clear();
    for (auto& w : workers) w.body();
    // What the workers posted is on the screen once both queues are drained;
    // a loaded machine can take longer than any fixed wait.
    auto& queues = app_->queues();
    pump_until([&] { return queues.ui_queue().size() == 0 && queues.log_queue().size() == 0; });
    pump_until([] { return false; }, 400ms);
  }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 10s) {
    return testing::pump_until(app_->tk(), done, limit);
  }
  std::vector<long long> timer_delays() const {
    std::vector<long long> out;
    for (const auto& t : timers_) out.push_back(t.delay.count());
    return out;
  }
  // The pane's lines without their "[HH:MM:SS] " stamps, once the queue drained.
  std::vector<std::string> pane_lines() {
    pump_until([] { return false; }, 300ms);
    std::vector<std::string> out;
    for (auto& l : text::split(app_->tk().eval({".log", "get", "1.0", "end-1c"}), "\n"))
      if (!l.empty()) out.push_back(l.substr(11));
    return out;
  }
  std::string status() { return app_->variables().get(names::UPDATE_STATUS_VAR); }
  bool bar_shown() { return app_->tk().eval({"winfo", "manager", ".bar"}) == "place"; }
  std::string relay_url() { return app_->window_settings().provider_base_url(kRelay).value_or("<none>"); }

  struct Timer {
    milliseconds delay;
    std::function<void()> fn;
  };
  struct Worker {
    std::string name;
    std::function<void()> body;
  };

  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
  std::vector<Timer> timers_;
  std::vector<Worker> workers_;

  service::UpdateCheckResult next_result_;
  service::RuntimeRefreshResult refresh_result_;
  std::optional<std::string> refresh_throws_, install_throws_;
  std::vector<bool> installs_;
  int entry_checks_ = 0;
  int config_reads_ = 0;
  ojson config_ = route_config("https://new.example/v1/images/edits");
  std::vector<std::string> launches_;
  bool launch_ok_ = false;
  int download_pages_ = 0;

  std::shared_ptr<const BuiltinServiceValues> saved_values_;
  std::shared_ptr<const ProviderDefaults> saved_table_;
  std::map<std::string, std::string> saved_keys_;
};

// ---- pause ----------------------------------------------------------------------------

TEST_F(RunControls, PauseSwitchesOnlyWhileARunLives) {
  make();
  app_->toggle_pause_generation();
  EXPECT_FALSE(run().paused());
  EXPECT_EQ(app_->tk().eval({".pause", "cget", "-text"}), "暂停");
  EXPECT_TRUE(pane_lines().empty()) << "no run: nothing said";

  run().set_worker_alive(true);
  app_->toggle_pause_generation();
  EXPECT_TRUE(run().paused());
  EXPECT_EQ(app_->tk().eval({".pause", "cget", "-text"}), "继续");
  app_->toggle_pause_generation();
  EXPECT_FALSE(run().paused());
  EXPECT_EQ(app_->tk().eval({".pause", "cget", "-text"}), "暂停");
  EXPECT_EQ(pane_lines(), (std::vector<std::string>{"已暂停继续提交新任务：当前正在执行或后台等待的任务会继续。",
                                                     "已继续提交后续任务。"}));
}

// ---- resuming or closing the latest batch ----------------------------------------------

class CloseLatestBatch : public RunControls {
 protected:
  fs::path folder(const char* name) {
    fs::path p = records_.path() / fs::u8path(name);
    fs::create_directories(p);
    return p;
  }
  static fs::path resume_dir(const fs::path& f) { return f / "KestruneAI任务记录"; }
  static fs::path index(const fs::path& f) { return resume_dir(f) / "最近一次任务.json"; }
  static fs::path legacy(const fs::path& f) { return f / "KestruneAI_断点续跑记录.json"; }
  static fs::path progress(const fs::path& f) { return f / "KestruneAI_任务进度.txt"; }
  void choose(const std::string& storage_mode, const fs::path& input, const fs::path& output) {
    app_->variables().set(names::STORAGE_MODE_VAR, storage_mode);
    app_->variables().set(names::INPUT_DIR_VAR, "  " + input.string() + " ");
    app_->variables().set(names::OUTPUT_DIR_VAR, output.string());
  }
  // What a closed record reads as: the old text with the two closing fields
  // (the time is checked against its form, then fixed for the comparison).
  static std::string with_fixed_time(std::string text) {
    std::string key = R"("closed_at": ")";
    auto at = text.find(key);
    if (at == std::string::npos) {
      key = R"("closed_at":")";
      at = text.find(key);
    }
    if (at == std::string::npos) return text;
    at += key.size();
    const std::string stamp = text.substr(at, 19);
    EXPECT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    return text.replace(at, 19, "T");
  }
  std::vector<std::string> boxes() {
    std::vector<std::string> out;
    for (const auto& c : dialogs_->calls) out.push_back(c.kind + "|" + c.title + "|" + c.message);
    return out;
  }
  TempDir records_;
};

const char* const kClosedIndex =
    "{\r\n  \"version\": 2,\r\n  \"active_file\": \"\",\r\n  \"batch_id\": \"\",\r\n  \"status\": \"closed\",\r\n"
    "  \"completed\": {}\r\n}";
const char* const kClosedBox = "info|任务已关闭|未完成任务已关闭。\n\n现在可以点‘开始图生图’，将原文件夹作为全新任务重新运行。";

TEST_F(CloseLatestBatch, TheNamedBatchFileIsClosedAndTheIndexEmptied) {
  make();
  const fs::path out = folder("输出");
  const fs::path in = folder("图片");
  testing::write_file(index(out), R"({"version": 2, "active_file": " 任务_1.json ", "batch_id": "1", "completed": {}})");
  const std::string batch =
      R"({"task_snapshot":{"a":1},"completed":{"k":{"output_path":"x.png"}},"status":"running","batch_id":"1"})";
  testing::write_file(resume_dir(out) / "任务_1.json", batch);
  // The legacy file is left alone while the batch file exists.
  testing::write_file(legacy(out), R"({"completed": {}})");
  run().set_active_resume_batch_id("1");

  choose("总文件夹", in, out);
  dialogs_->yes_no_answers = {false};
  app_->confirm_resume_generation();

  ASSERT_EQ(dialogs_->calls.size(), 2u);
  EXPECT_EQ(dialogs_->calls[0].kind, "yes_no");
  EXPECT_EQ(dialogs_->calls[0].title, "继续未完成任务？");
  EXPECT_EQ(dialogs_->calls[0].message,
            "是否继续最近一次未完成任务？\n\n点‘是’：继续未完成部分。\n"
            "点‘否’：关闭该任务，之后可点‘开始图生图’重新跑原文件夹。");
  EXPECT_EQ(boxes()[1], kClosedBox);

  // A batch file keeps its compact form and every field; "status" keeps its
  // place, "closed_at" comes last.
  EXPECT_EQ(with_fixed_time(testing::read_file(resume_dir(out) / "任务_1.json")),
            R"({"task_snapshot":{"a":1},"completed":{"k":{"output_path":"x.png"}},"status":"closed","batch_id":"1","closed_at":"T"})");
  EXPECT_EQ(testing::read_file(index(out)), kClosedIndex);
  EXPECT_EQ(testing::read_file(legacy(out)), R"({"completed": {}})");
  const std::string note = testing::read_file(progress(out));
  const std::string head = "KestruneAI 断点续跑任务进度\n状态：任务已关闭，可以建立新任务\n关闭时间：";
  EXPECT_EQ(note.substr(0, head.size()), head);
  EXPECT_EQ(with_fixed_time("\"closed_at\": \"" + note.substr(head.size())), "\"closed_at\": \"T\n")
      << "three lines, each ended";
  EXPECT_EQ(run().active_resume_batch_id(), std::optional<std::string>(""));
  EXPECT_EQ(pane_lines(), std::vector<std::string>{"未完成任务已关闭，下次点开始将建立全新任务。"});
  EXPECT_FALSE(fs::exists(progress(in)));
}

class ClosedBatchFiles : public CloseLatestBatch, public ::testing::WithParamInterface<int> {};

TEST_P(ClosedBatchFiles, WhichFileIsClosed) {
  struct Case {
    const char* name;
    const char* storage_mode;
    // Written into the record folder before closing.
    std::function<void(const fs::path&)> prepare;
    // The file that must come out closed, relative to the record folder; ""
    // for none.
    const char* closed;
    const char* closed_text;  // its text after closing (time fixed)
  };
  const Case cases[] = {
      {"legacy file only", "总文件夹",
       [](const fs::path& f) { testing::write_file(legacy(f), "{\"completed\": {\"k\": 1}, \"x\": [1, 2]}"); },
       "KestruneAI_断点续跑记录.json",
       "{\r\n  \"completed\": {\r\n    \"k\": 1\r\n  },\r\n  \"x\": [\r\n    1,\r\n    2\r\n  ],\r\n"
       "  \"status\": \"closed\",\r\n  \"closed_at\": \"T\"\r\n}"},
      {"index names a missing batch file, legacy present", "单独文件夹",
       [](const fs::path& f) {
         testing::write_file(index(f), R"({"active_file": "任务_9.json", "completed": {}})");
         testing::write_file(legacy(f), R"({"completed": {}, "status": "closed", "closed_at": "old"})");
       },
       "KestruneAI_断点续跑记录.json",
       "{\r\n  \"completed\": {},\r\n  \"status\": \"closed\",\r\n  \"closed_at\": \"T\"\r\n}"},
      {"the storage mode without folders keeps its records in the input folder", "无文件夹",
       [](const fs::path& f) {
         testing::write_file(index(f), R"({"active_file": "任务_2.json", "completed": {}})");
         testing::write_file(resume_dir(f) / "任务_2.json", R"({"completed": {}})");
       },
       "KestruneAI任务记录/任务_2.json", "{\r\n  \"completed\": {},\r\n  \"status\": \"closed\",\r\n  \"closed_at\": \"T\"\r\n}"},
      {"an index naming a file outside its folder names nothing", "总文件夹",
       [](const fs::path& f) {
         testing::write_file(index(f), R"({"active_file": "../KestruneAI_断点续跑记录.json", "completed": {}})");
         testing::write_file(f / "elsewhere.json", R"({"completed": {}})");
       },
       "", ""},
  };
  const auto& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  make();
  const fs::path in = folder((std::string(c.name) + "-in").c_str());
  const fs::path out = folder((std::string(c.name) + "-out").c_str());
  const bool inputs = std::string(c.storage_mode) == "无文件夹";
  const fs::path records = inputs ? in : out;
  c.prepare(records);
  choose(c.storage_mode, in, out);
  dialogs_->calls.clear();
  run().close_latest_resume_task();
  if (std::string(c.closed).empty()) {
    EXPECT_EQ(boxes(), std::vector<std::string>{"info|关闭任务|当前输出文件夹没有可关闭的未完成任务。"});
    EXPECT_FALSE(fs::exists(progress(records)));
    return;
  }
  EXPECT_EQ(with_fixed_time(testing::read_file(records / fs::u8path(c.closed))), c.closed_text);
  EXPECT_EQ(testing::read_file(index(records)), kClosedIndex);
  EXPECT_TRUE(fs::exists(progress(records)));
  EXPECT_FALSE(fs::exists(progress(inputs ? out : in))) << "the other folder is left alone";
  EXPECT_EQ(boxes(), std::vector<std::string>{kClosedBox});
}
INSTANTIATE_TEST_SUITE_P(CloseLatestBatch, ClosedBatchFiles, ::testing::Range(0, 4));

TEST_F(CloseLatestBatch, NothingToCloseAndDamagedRecords) {
  make();
  // No folder chosen: only the box.
  choose("总文件夹", "", "   ");
  run().close_latest_resume_task();
  EXPECT_EQ(boxes(), std::vector<std::string>{"info|关闭任务|请先选择上次任务使用的图片或输出文件夹。"});

  // An empty folder: only the other box, nothing written.
  dialogs_->calls.clear();
  const fs::path out = folder("空");
  choose("总文件夹", "", out);
  run().close_latest_resume_task();
  EXPECT_EQ(boxes(), std::vector<std::string>{"info|关闭任务|当前输出文件夹没有可关闭的未完成任务。"});
  EXPECT_TRUE(fs::is_empty(out));

  // A batch file that does not parse is moved aside, not replaced by a record
  // holding only the closing fields.
  dialogs_->calls.clear();
  testing::write_file(index(out), R"({"active_file": "任务_3.json", "completed": {}})");
  testing::write_file(resume_dir(out) / "任务_3.json", "{\"completed\": {\"k\": 1}");
  run().close_latest_resume_task();
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(resume_dir(out)))
    if (e.path().filename().string().rfind("任务_3.json.bad-", 0) == 0) aside.push_back(testing::read_file(e.path()));
  EXPECT_EQ(aside, std::vector<std::string>{"{\"completed\": {\"k\": 1}"});
  EXPECT_EQ(with_fixed_time(testing::read_file(resume_dir(out) / "任务_3.json")),
            "{\r\n  \"version\": 1,\r\n  \"completed\": {},\r\n  \"status\": \"closed\",\r\n  \"closed_at\": \"T\"\r\n}");
  EXPECT_EQ(boxes(), std::vector<std::string>{kClosedBox});
}

// ---- the sync before a start ---------------------------------------------------------

TEST_F(RunControls, TwoQuickStartsGiveOneSync) {
  make();
  run().preflight_generation_config(true);
  run().preflight_generation_config(true);
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(workers_[0].name, "generation-config-sync");
  EXPECT_TRUE(run().config_sync_running());

  // The worker fetches the keys anew and the entrance bundles; the finish
  // step applies the configuration and starts again with the permission,
  // which that start consumes (here it meets a live run that is not
  // stopping and does nothing more).
  run().set_worker_alive(true);
  run_workers();
  EXPECT_EQ(installs_, std::vector<bool>{true});
  EXPECT_EQ(entry_checks_, 1);
  EXPECT_FALSE(run().config_sync_running());
  EXPECT_TRUE(run().runtime_applied());
  EXPECT_FALSE(run().config_sync_ready());
  EXPECT_EQ(relay_url(), "https://new.example/v1/images/edits");
  EXPECT_EQ(pane_lines(), std::vector<std::string>{"正在同步运行配置……"});
  EXPECT_TRUE(dialogs_->calls.empty());

  // A later start syncs again.
  run().preflight_generation_config(false);
  EXPECT_EQ(workers_.size(), 1u);
}

// Each failure in a process of its own: main windows made one after another
// in one process can trip over the display's focus record of an earlier one.
class FailedSync : public RunControls, public ::testing::WithParamInterface<int> {};

TEST_P(FailedSync, ShowsOnlyTheCodeAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<bool> installs;
    int entry_checks;
  };
  const Case cases[] = {
      {"the refresh reports an error",
       [this] { refresh_result_.error = "连接 https://svc.example/api?token=abc 失败"; }, {}, 1},
      {"the forced key fetch throws",
       [this] { install_throws_ = "API Key更新失败：https://svc.example"; }, {true}, 0},
      {"the refresh throws", [this] { refresh_throws_ = "内部错误"; }, {}, 0},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  make();
  c.arrange();
  run().preflight_generation_config(false);
  // The start waits for the sync: the task page counts it as running.
  EXPECT_TRUE(app_->workspace_run_view().worker_alive);
  run_workers();
  EXPECT_FALSE(app_->workspace_run_view().worker_alive);
  EXPECT_EQ(app_->variables().get(workspace::TASK_STATUS_VAR),
            "生成任务未开始：运行配置同步失败，请检查网络后重试（错误代码：E-CONFIG-SYNC）。");
  EXPECT_EQ(installs_, c.installs);
  EXPECT_EQ(entry_checks_, c.entry_checks);
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "warning");
  EXPECT_EQ(dialogs_->calls[0].title, "配置同步失败");
  EXPECT_EQ(dialogs_->calls[0].message, "错误代码：E-CONFIG-SYNC；请检查网络后重试。");
  EXPECT_EQ(pane_lines(), (std::vector<std::string>{"正在同步运行配置……", "错误代码：E-CONFIG-SYNC"}));
  EXPECT_EQ(config_reads_, 0) << "nothing applied";
  EXPECT_FALSE(run().config_sync_running());
  EXPECT_FALSE(run().config_sync_ready());
}

INSTANTIATE_TEST_SUITE_P(RunControls, FailedSync, ::testing::Values(0, 1, 2));

TEST_F(RunControls, AConfigurationThatCannotBeAppliedDropsTheStart) {
  make();
  config_ = broken_config();
  run().preflight_generation_config(false);
  run_workers();
  EXPECT_EQ(status(), "错误代码：E-CONFIG-APPLY");
  EXPECT_EQ(app_->variables().get(workspace::TASK_STATUS_VAR), RUN_NOT_STARTED_STATUS);
  EXPECT_FALSE(run().config_sync_ready());
  EXPECT_FALSE(run().config_sync_running());
  EXPECT_TRUE(dialogs_->calls.empty());
}

// ---- earlier results -------------------------------------------------------------------

// One main window per process (see FailedSync): the fixture makes the
// recovery, and each case is a test of its own.
class EarlierResults : public RunControls {
 protected:
  std::unique_ptr<PendingRecovery> recovery() {
    PendingRecoveryHooks hooks;
    hooks.journal_root = journals_.path();
    hooks.client = [](const ojson&) -> std::unique_ptr<RecoveryClient> { throw Error("不会用到"); };
    hooks.log = [this](const std::string& line) { app_->log(line); };
    hooks.spawn = [this](std::string, std::function<void()> body) { recovery_threads_.push_back(std::move(body)); };
    return std::make_unique<PendingRecovery>(std::move(hooks));
  }
  TempDir journals_;
  std::vector<std::function<void()>> recovery_threads_;
  const std::string busy_ = "已有任务运行，请先停止或等待完成后再取回旧结果。";
  fs::path record() { return journals_.path() / "0123456789abcdef0123456789abcdef.json"; }
};
class EarlierResultsWhileBusy : public EarlierResults, public ::testing::WithParamInterface<int> {};

TEST_F(EarlierResults, WithoutRecordsThereIsNothingToFetch) {
  make();
  run().set_pending_recovery(recovery());
  app_->continue_pending_results();
  EXPECT_EQ(pane_lines(), std::vector<std::string>{"没有待取回的旧结果记录。"});
}

TEST_P(EarlierResultsWhileBusy, FetchingWaitsForOtherWork) {
  struct Case {
    const char* name;
    std::function<void(RunControl&)> busy;
  };
  const Case cases[] = {
      {"a run lives", [](RunControl& r) { r.set_worker_alive(true); }},
      {"a sync runs",
       [](RunControl& r) {
         RunControl::CheckMarks marks = r.check_marks();
         marks.config_sync_running = true;
         r.set_check_marks(marks);
       }},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  make();
  run().set_pending_recovery(recovery());
  testing::write_file(record(), "{}");
  c.busy(run());
  app_->continue_pending_results();
  EXPECT_EQ(pane_lines(), std::vector<std::string>{busy_});
  EXPECT_TRUE(recovery_threads_.empty());
}

INSTANTIATE_TEST_SUITE_P(RunControls, EarlierResultsWhileBusy, ::testing::Values(0, 1));

TEST_F(EarlierResults, ARecoveryUnderWayRefusesASecondOne) {
  make();
  run().set_pending_recovery(recovery());
  testing::write_file(record(), "{}");
  app_->continue_pending_results();
  ASSERT_EQ(recovery_threads_.size(), 1u);
  EXPECT_TRUE(run().retrieving_results());
  app_->continue_pending_results();
  EXPECT_EQ(recovery_threads_.size(), 1u);
  EXPECT_EQ(pane_lines(), std::vector<std::string>{busy_});
  recovery_threads_.clear();
}

// ---- the checks' finishers --------------------------------------------------------------

service::UpdateCheckResult result_of(const std::string& flags, const std::string& error = "") {
  service::UpdateCheckResult r;
  r.runtime_updated = flags.find('r') != std::string::npos;
  r.credentials_updated = flags.find('k') != std::string::npos;
  r.client_update_available = flags.find('c') != std::string::npos;
  r.entry_updated = flags.find('e') != std::string::npos;
  if (r.client_update_available) r.manifest = J(R"({"client": {"version": "2027v01.01"}})");
  r.error = error;
  return r;
}

class VisibleCheckFinisher : public RunControls, public ::testing::WithParamInterface<int> {};

TEST_P(VisibleCheckFinisher, Rules) {
  const std::string config_done = "运行配置小更新完成；新价格、模型、线路和API Key已生效";
  const std::string failed_line = "后台更新检查暂时不可用，稍后启动软件时会自动重试。";
  struct Case {
    const char* flags;  // r runtime, k keys, c client, e entrance
    const char* error;
    bool apply_pending;
    std::string status;  // "" when the finisher sets none
    bool applied;
    std::vector<long long> timers;  // 200: the offer; others: hiding the bar
    bool failed_line;
  };
  const Case cases[] = {
      {"", "", false, "", false, {1200}, false},
      {"", "网络不可用", false, "", false, {300}, true},
      {"r", "网络不可用", false, config_done, true, {6000}, false},
      {"k", "", false, config_done, true, {6000}, false},
      {"", "", true, config_done, true, {6000}, false},
      {"c", "", false, "发现新版本", false, {200}, false},
      {"rc", "", false, "发现新版本", true, {200}, false},
      {"e", "", false, "入口更新完成，重新进入相应板块即可加载新内容", false, {6000}, false},
      {"er", "", false, "入口与运行配置更新完成", true, {6000}, false},
      {"ec", "", false, "发现新版本", false, {200}, false},
  };
  const auto& c = cases[GetParam()];
  SCOPED_TRACE(std::string("flags '") + c.flags + "' error '" + c.error + "'");
  make();
  timers_.clear();
  config_reads_ = 0;
  mark([&](RunControl::CheckMarks& m) { m.runtime_apply_pending = c.apply_pending; });
  app_->variables().set(names::UPDATE_STATUS_VAR, "");
  CheckOutcome outcome;
  outcome.result = result_of(c.flags, c.error);
  run().finish_visible_update_check(outcome);
  EXPECT_TRUE(run().visible_update_completed());
  EXPECT_EQ(status(), c.status);
  EXPECT_EQ(config_reads_ > 0, c.applied);
  EXPECT_EQ(relay_url() == "https://new.example/v1/images/edits", c.applied);
  EXPECT_EQ(run().runtime_apply_pending(), c.apply_pending) << "this check leaves the mark alone";
  EXPECT_EQ(timer_delays(), c.timers);
  EXPECT_EQ(run().pending_client_update().has_value(), std::string(c.flags).find('c') != std::string::npos);
  const auto lines = pane_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed_line), c.failed_line ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(RunControls, VisibleCheckFinisher, ::testing::Range(0, 10));

class VisibleCheckAfterAFailedConfiguration : public RunControls, public ::testing::WithParamInterface<const char*> {};

TEST_P(VisibleCheckAfterAFailedConfiguration, NeverAnnouncesIt) {
  const char* flags = GetParam();
  SCOPED_TRACE(flags);
  make();
  config_ = broken_config();
  CheckOutcome outcome;
  outcome.result = result_of(flags);
  run().finish_visible_update_check(outcome);
  EXPECT_EQ(status(), "错误代码：E-CONFIG-APPLY");
  EXPECT_FALSE(run().runtime_applied());
  EXPECT_EQ(timer_delays(), std::vector<long long>{6000});
}
INSTANTIATE_TEST_SUITE_P(RunControls, VisibleCheckAfterAFailedConfiguration, ::testing::Values("r", "er"));

class ConfigurationCheckFinisher : public RunControls, public ::testing::WithParamInterface<int> {};

TEST_P(ConfigurationCheckFinisher, Rules) {
  const std::string auto_done = "运行配置已自动更新，新任务将使用最新配置";
  struct Case {
    const char* flags;
    bool active_task;
    bool apply_pending;
    bool broken_config;
    std::string status;
    bool applied;
    bool pending_after;
    std::vector<long long> timers;
  };
  const Case cases[] = {
      {"", false, false, false, "", false, false, {60000}},
      {"r", false, false, false, auto_done, true, false, {6000, 60000}},
      {"k", true, false, false, auto_done, false, true, {6000, 60000}},
      {"", false, true, false, auto_done, true, false, {6000, 60000}},
      {"", true, true, false, auto_done, false, true, {6000, 60000}},
      {"c", true, false, false, "发现新版本", false, false, {200, 60000}},
      {"rc", false, false, false, "发现新版本", true, false, {200, 60000}},
      // A failed application does not claim the new configuration is in force.
      {"r", false, false, true, "错误代码：E-CONFIG-APPLY", false, false, {6000, 60000}},
  };
  const auto& c = cases[GetParam()];
  SCOPED_TRACE(std::string("flags '") + c.flags + "' active " + (c.active_task ? "yes" : "no") + " pending " +
               (c.apply_pending ? "yes" : "no"));
  make();
  timers_.clear();
  config_reads_ = 0;
  config_ = c.broken_config ? broken_config() : route_config("https://new.example/v1/images/edits");
  run().set_worker_alive(c.active_task);
  mark([&](RunControl::CheckMarks& m) {
    m.runtime_apply_pending = c.apply_pending;
    m.hourly_config_check_running = true;
  });
  app_->variables().set(names::UPDATE_STATUS_VAR, "");
  app_->hide_global_update_bar();
  CheckOutcome outcome;
  outcome.result = result_of(c.flags);
  run().finish_hourly_config_check(outcome);
  EXPECT_FALSE(run().hourly_config_check_running());
  EXPECT_EQ(status(), c.status);
  EXPECT_EQ(bar_shown(), !c.status.empty());
  EXPECT_EQ(relay_url() == "https://new.example/v1/images/edits", c.applied);
  EXPECT_EQ(run().runtime_apply_pending(), c.pending_after);
  EXPECT_EQ(timer_delays(), c.timers);
}
INSTANTIATE_TEST_SUITE_P(RunControls, ConfigurationCheckFinisher, ::testing::Range(0, 8));

TEST_F(RunControls, StartersArmAndPostpone) {
  make();
  // The entrance check waits for the visible check, then for itself.
  run().start_entry_catalog_check();
  EXPECT_EQ(timer_delays(), std::vector<long long>{30000});
  EXPECT_TRUE(workers_.empty());
  mark([](RunControl::CheckMarks& m) { m.visible_update_completed = true; });
  timers_.clear();
  run().start_entry_catalog_check();
  run().start_entry_catalog_check();
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(workers_[0].name, "entry-catalog-check");
  EXPECT_EQ(timer_delays(), std::vector<long long>{30000});
  next_result_ = result_of("e");
  timers_.clear();
  run_workers();
  EXPECT_FALSE(run().entry_catalog_check_running());
  EXPECT_EQ(timer_delays(), std::vector<long long>{60000});
  EXPECT_EQ(pane_lines(), std::vector<std::string>{"入口已更新，返回上级目录后重新进入即可查看。"});

  // The configuration check never runs twice at once. A worker whose call
  // throws hands on the failure's text, nothing more.
  change_services([](UpdateServices& s) {
    s.check_runtime_and_version = []() -> service::UpdateCheckResult { throw Error("检查失败"); };
  });
  timers_.clear();
  run().start_hourly_config_check();
  run().start_hourly_config_check();
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(workers_[0].name, "hourly-runtime-config-check");
  EXPECT_EQ(timer_delays(), std::vector<long long>{10000});
  timers_.clear();
  app_->variables().set(names::UPDATE_STATUS_VAR, "");
  run_workers();
  EXPECT_FALSE(run().hourly_config_check_running());
  EXPECT_EQ(timer_delays(), std::vector<long long>{60000});
  EXPECT_EQ(status(), "");

  // The visible check runs once, with its progress shown as it comes.
  mark([](RunControl::CheckMarks& m) { m.visible_update_started = false; });
  timers_.clear();
  next_result_ = result_of("");
  run().start_visible_update_check();
  run().start_visible_update_check();
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(workers_[0].name, "visible-update-check");
  EXPECT_EQ(status(), "正在检查软件更新……");
  EXPECT_TRUE(bar_shown());
  run_workers();
  EXPECT_EQ(timer_delays(), std::vector<long long>{1200});
  timers_[0].fn();
  EXPECT_FALSE(bar_shown());
}

// ---- applying a runtime configuration -------------------------------------------------

TEST_F(RunControls, ApplyingAConfigurationIsWholeOrNothing) {
  make();
  platform::KeyStore::instance().set(TITLE_OPENAI_API_KEY_VAR, "t-openai");
  platform::KeyStore::instance().set(TITLE_VOLCENGINE_API_KEY_VAR, "t-volc");
  run().apply_runtime_configuration();
  EXPECT_TRUE(run().runtime_applied());
  EXPECT_EQ(builtin_service()->edit_url, "https://new.example/v1/images/edits");
  EXPECT_EQ(relay_url(), "https://new.example/v1/images/edits");
  EXPECT_EQ(app_->variables().get(names::BASE_URL_VAR), "https://new.example/v1/images/edits");
  EXPECT_EQ(app_->title_api_keys().openai, "t-openai");
  EXPECT_EQ(app_->title_api_keys().volcengine, "t-volc");
  EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "实时生成");
  // No key reaches a Tk variable or the status line.
  for (const char* var : {"update_status_var", "base_url_var"})
    EXPECT_EQ(app_->variables().get(var).find("t-"), std::string::npos);

  // Failures leave every field and route value as they were.
  struct Case {
    const char* name;
    ojson config;
    std::string key_install_error;
  };
  const Case cases[] = {
      {"a configuration that cannot be applied", broken_config(), ""},
      {"the worker could not install the keys", route_config("https://third.example/e"), "API Key安装失败。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = c.config;
    platform::KeyStore::instance().set(TITLE_OPENAI_API_KEY_VAR, "t-openai-2");
    app_->variables().set(names::GENERATION_MODE_VAR, "半价省钱模式");
    const auto before = builtin_service();
    run().apply_runtime_configuration(c.key_install_error);
    EXPECT_FALSE(run().runtime_applied());
    EXPECT_EQ(status(), "错误代码：E-CONFIG-APPLY");
    EXPECT_EQ(builtin_service(), before);
    EXPECT_EQ(relay_url(), "https://new.example/v1/images/edits");
    EXPECT_EQ(app_->variables().get(names::BASE_URL_VAR), "https://new.example/v1/images/edits");
    EXPECT_EQ(app_->title_api_keys().openai, "t-openai");
    EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "半价省钱模式");
  }

  // The address field follows the relay only while the relay is chosen.
  config_ = route_config("https://fourth.example/e");
  app_->variables().set(names::PROVIDER_VAR, "Gemini");
  app_->variables().set(names::BASE_URL_VAR, "https://gemini.example");
  run().apply_runtime_configuration();
  EXPECT_TRUE(run().runtime_applied());
  EXPECT_EQ(relay_url(), "https://fourth.example/e");
  EXPECT_EQ(app_->variables().get(names::BASE_URL_VAR), "https://gemini.example");
  EXPECT_EQ(app_->title_api_keys().openai, "t-openai-2");
}

// ---- the pending client update --------------------------------------------------------

TEST_F(RunControls, APendingUpdateIsOfferedOnceAtRest) {
  make();
  auto questions = [this] {
    return std::count_if(dialogs_->calls.begin(), dialogs_->calls.end(),
                         [](const auto& c) { return c.kind == "yes_no"; });
  };
  auto remember = [this](const char* manifest) {
    service::UpdateCheckResult r;
    r.client_update_available = true;
    r.manifest = J(manifest);
    r.base_url = "https://svc.example";
    run().remember_client_update(r);
  };

  // An empty manifest is no update.
  remember("{}");
  EXPECT_FALSE(run().pending_client_update());
  remember(R"({"client": {"version": "2.0"}})");
  ASSERT_TRUE(run().pending_client_update());

  // Never while work is active: the run, a result waited for in the
  // background, or a job of a page.
  // (The drain's own ticks ask too, so something stays active throughout.)
  run().set_worker_alive(true);
  run().maybe_prompt_pending_update();
  app_->queues().post_counter("bgdelta", 1);
  pump_until([&] { return app_->queues().background_waiting_count() == 1; });
  run().set_worker_alive(false);
  run().maybe_prompt_pending_update();
  {
    auto job = run().enter_job();
    app_->queues().post_counter("bgdelta", -1);
    pump_until([&] { return app_->queues().background_waiting_count() == 0; });
    run().maybe_prompt_pending_update();
    pump_until([] { return false; }, 300ms);
  }
  EXPECT_EQ(questions(), 0);

  // At rest: asked once; a no keeps this version quiet, every check again.
  dialogs_->yes_no_answers = {false};
  run().maybe_prompt_pending_update();
  ASSERT_EQ(questions(), 1);
  EXPECT_EQ(dialogs_->calls.back().title, "发现新版本");
  EXPECT_EQ(dialogs_->calls.back().message, "当前任务已经结束。是否现在重启并更新？");
  EXPECT_EQ(status(), "发现新版本");
  remember(R"({"client": {"version": "2.0"}, "notes": "again"})");
  run().maybe_prompt_pending_update();
  EXPECT_EQ(questions(), 1);
  EXPECT_EQ(run().pending_client_update()->at("manifest").value("notes", ""), "again");

  // A newer version is asked about again; an updater that will not start
  // opens the download page, says so, and leaves the offer open.
  remember(R"({"client": {"version": "2.1"}})");
  dialogs_->yes_no_answers = {true};
  launch_ok_ = false;
  run().maybe_prompt_pending_update();
  EXPECT_EQ(questions(), 2);
  EXPECT_EQ(launches_, std::vector<std::string>{R"({"client":{"version":"2.1"}} @ https://svc.example)"});
  EXPECT_EQ(download_pages_, 1);
  EXPECT_EQ(dialogs_->calls.back().kind, "error");
  EXPECT_EQ(dialogs_->calls.back().title, "更新失败");
  EXPECT_EQ(dialogs_->calls.back().message, "未能启动更新程序\n\n已打开官网，请下载最新完整版本。");
  EXPECT_FALSE(run().pending_update_prompted());

  // Asked again; this time the updater starts and the window closes soon.
  dialogs_->yes_no_answers = {true};
  launch_ok_ = true;
  timers_.clear();
  run().maybe_prompt_pending_update();
  EXPECT_EQ(questions(), 3);
  EXPECT_EQ(status(), "正在打开更新程序……");
  EXPECT_EQ(timer_delays(), std::vector<long long>{250});
  EXPECT_EQ(download_pages_, 1);
}

// ---- the real services against the loopback control plane ---------------------------

// The configuration check and the sync with the service enabled: what the
// service sends is in force afterwards, the Tk thread never waits on the
// network, even for a reply that never comes.
TEST_F(RunControls, EnabledServiceOverLoopback) {
  // The per-user folders are the test program's own (product_image_app_test).
  testing::EnvGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, std::nullopt);
  testing::ControlPlaneFake fake;
  TempDir program;
  ojson settings = {{"server", {{"enabled", true}, {"base_url", fake.base_url()}}}};
  testing::write_file(program.path() / service::RUNTIME_API_CONFIG_FILE, settings.dump());
  service::ControlTransport transport{[](milliseconds) {}};
  service::ServiceClientContext context;
  context.root = program.path();
  context.transport = &transport;

  make();
  run().set_spawn_worker(platform::spawn_daemon);
  run().set_update_services(update_services_for(context));
  change_services([](UpdateServices& s) { s.open_download_page = [] {}; });

  // The longest time between two turns of the Tk loop while `done` waits.
  auto longest_stall = [this](const std::function<bool()>& done) {
    milliseconds longest{0};
    auto last = std::chrono::steady_clock::now();
    const auto end = last + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      app_->tk().update();
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, std::chrono::duration_cast<milliseconds>(now - last));
      last = now;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done());
    return longest;
  };

  fake.script(testing::ControlEndpoint::runtime_config,
              {testing::FakeReply::runtime_config(testing::sample_runtime_config(3), 7)});
  fake.set_standing(testing::ControlEndpoint::credentials,
                    testing::FakeReply::credentials(J(R"({"image": "key-from-service"})"), "2099-01-01T00:00:00Z", 7));
  timers_.clear();
  run().start_hourly_config_check();
  const auto stall = longest_stall([this] { return !run().hourly_config_check_running(); });
  EXPECT_TRUE(run().runtime_applied());
  EXPECT_EQ(status(), "运行配置已自动更新，新任务将使用最新配置");
  EXPECT_EQ(builtin_service()->edit_url, service::active_runtime_config(program.path())["image"]["routes"]
                                             ["fake_route"]["edit_url"].get<std::string>());
  EXPECT_EQ(platform::KeyStore::instance().get(IMAGE_API_KEY_VAR), "key-from-service");
  EXPECT_EQ(fake.count(testing::ControlEndpoint::credentials), 1u);
  // The key went to the key store only: not to the pane or any status.
  EXPECT_EQ(app_->tk().eval({".log", "get", "1.0", "end"}).find("key-from-service"), std::string::npos);
  RecordProperty("tk_longest_stall_ms_check", static_cast<int>(stall.count()));

  // The sync against a service that never answers: the window keeps turning
  // until the fake lets go, then the start is dropped with the code only.
  fake.set_standing(testing::ControlEndpoint::runtime_config, testing::FakeReply::hang());
  run().preflight_generation_config(false);
  std::thread release([&fake] {
    std::this_thread::sleep_for(1500ms);
    fake.stop();
  });
  const auto hung = longest_stall([this] { return !run().config_sync_running(); });
  release.join();
  EXPECT_FALSE(run().config_sync_ready());
  ASSERT_FALSE(dialogs_->calls.empty());
  EXPECT_EQ(dialogs_->calls.back().message, "错误代码：E-CONFIG-SYNC；请检查网络后重试。");
  RecordProperty("tk_longest_stall_ms_hang", static_cast<int>(hung.count()));
  std::printf("longest Tk stall: %lld ms (check), %lld ms (unanswered sync)\n",
              static_cast<long long>(stall.count()), static_cast<long long>(hung.count()));
}

}  // namespace
}  // namespace kestrune
