// Start and Stop over a recorded window without a display: the retrieval
// guard, the one-shot pre-flight permission, the live-run guard with a run
// that is stopping, the checks, the dispatch by work mode and the hand-over
// of a new run, and Stop with and without a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "mainwindow/run/start_flow.h"

namespace kestrune::start_flow {
namespace {


// The window's run state and everything Start and Stop did to it.
struct Window {
  // The run state lives here, and state() binds a RunState to it, so what Start and Stop change
  // can be read back from the window afterwards.
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> pause_flag{false};
  std::atomic<long long> run_id{0};
  // Null until a batch run has been started or a test sets one.
  std::shared_ptr<platform::StopEvent> stop_event;
  bool preflight_ready = false;

  // The steps read these answers when they are called, so a test may change them between two
  // starts.
  bool retrieving = false;
  bool server = false;
  bool worker_alive = false;
  // Kept apart from the record's own work mode, because the dispatch looks at both and they may
  // differ.
  std::string work_mode_variable = "图生图";
  ojson settings = ojson{{"work_mode", "图生图"}, {"generation_mode", "实时生成"}, {"api_key", "k"},
                         {"base_url", "https://relay.example"}, {"model", "m"}, {"input_dir", "/in"},
                         {"output_dir", "/out"}, {"size", "1024x1024"}, {"provider", "中转站"}};
  // Tests compare the whole list, so an extra, missing or reordered step fails them.
  std::vector<std::string> calls;
  // Each entry shares ownership of its stop event, so an old run's event can still be examined
  // after the window has moved on to a new one.
  std::vector<NewRun> batches;
  ojson started_settings;

  RunState state() { return {stop_flag, pause_flag, run_id, stop_event, preflight_ready}; }

  // The steps capture this window by pointer and must not be used after it is gone.
  StartSteps steps() {
    StartSteps s;
    s.retrieving_results = [this] { return retrieving; };
    s.server_enabled = [this] { return server; };
    s.worker_alive = [this] { return worker_alive; };
    s.preflight = [this](bool resume) { calls.push_back(resume ? "preflight resume" : "preflight"); };
    s.log = [this](std::string_view line) { calls.push_back("log " + std::string(line)); };
    s.set_pause_text = [this](std::string_view text) { calls.push_back("pause text " + std::string(text)); };
    s.collect_settings = [this] {
      calls.push_back("collect");
      return settings;
    };
    s.work_mode_variable = [this] { return work_mode_variable; };
    // The disk answers yes to everything, so a refusal in these tests comes from the settings or
    // the resume flag.
    s.probe.exists = [](const std::string&) { return true; };
    s.probe.is_file = [](const std::string&) { return true; };
    s.probe.is_dir = [](const std::string&) { return true; };
    s.probe.image_count = [](const std::string&) { return size_t{1}; };
    s.probe.prompt_count = [](const ojson&) { return size_t{1}; };
    s.probe.pixels = [](const std::string&) { return std::optional<long long>(1024 * 1024); };
    // Only the title is kept; the texts are covered by the tests of the check tables.
    s.show = [this](const start_checks::Refusal& r) { calls.push_back("dialog " + r.title); };
    s.start_video = [this](ojson v) {
      calls.push_back("video");
      started_settings = v;
    };
    s.start_text = [this](ojson v) {
      calls.push_back("text");
      started_settings = v;
    };
    s.start_batch_job = [this] { calls.push_back("batch job"); };
    s.prepare_batch = [this](const ojson&) { calls.push_back("prepare"); };
    s.show_running = [this] { calls.push_back("running bar"); };
    // Of the four ways to start, this one alone is handed a NewRun; video, text and the batch job
    // set up their own state.
    s.start_batch = [this](ojson v, NewRun run, bool resume) {
      calls.push_back(resume ? "batch resume" : "batch");
      started_settings = v;
      batches.push_back(run);
    };
    return s;
  }

  void start(bool resume = false) {
    RunState s = state();
    start_generation(s, steps(), resume);
  }
  void stop(std::vector<std::string>* run_log = nullptr) {
    RunState s = state();
    StopSteps steps;
    steps.show_idle = [this] { calls.push_back("idle bar"); };
    // Kept out of `calls`, and dropped when the test passes no list.
    steps.write_current_run_log = [run_log](std::string_view line) {
      if (run_log) run_log->emplace_back(line);
    };
    stop_generation(s, steps);
  }
};

using Calls = std::vector<std::string>;

TEST(StartGeneration, GuardsAndThePreflightPermission) {
  struct Case {
    const char* name;
    bool retrieving, server, ready, alive, stopping, paused;
    Calls calls;
    bool ready_after;
  };
  // The order of the guards shows in the permission. Retrieving comes first and leaves it
  // untouched, so it is still there afterwards; from then on a start uses it up, even one that the
  // live run then turns away.
  const Case cases[] = {
      {"retrieving earlier results only logs", true, true, true, false, false, false,
       {"log 正在取回旧结果，请等待完成后再开始或继续生成任务。"}, true},
      {"with the service a start first syncs", false, true, false, false, false, false, {"preflight"}, false},
      {"with the service a live run is left alone", false, true, false, true, false, false, {}, false},
      {"with the service a stopping run does not block the sync", false, true, false, true, true, false,
       {"preflight"}, false},
      {"the sync's permission is consumed by the start it calls", false, true, true, false, false, false,
       {"collect", "prepare", "running bar", "batch"}, false},
      {"the permission is consumed even when the live run refuses", false, true, true, true, false, false, {},
       false},
      {"without the service a live paused run is unpaused", false, false, false, true, false, true,
       {"pause text 暂停", "log 检测到任务仍在运行，已从暂停恢复。"}, false},
      {"without the service a live run is left alone", false, false, false, true, false, false, {}, false},
      {"a stopping run lets a new one start", false, false, false, true, true, false,
       {"collect", "prepare", "running bar", "batch"}, false},
  };
  for (const Case& c : cases) {
    Window w;
    w.retrieving = c.retrieving;
    w.server = c.server;
    w.preflight_ready = c.ready;
    w.worker_alive = c.alive;
    w.pause_flag = c.paused;
    // Every case has an event. A worker counts as stopping when it is alive and its event is set,
    // so `alive` alone means a run that blocks the start.
    w.stop_event = std::make_shared<platform::StopEvent>();
    if (c.stopping) w.stop_event->set();
    w.start();
    EXPECT_EQ(w.calls, c.calls) << c.name;
    EXPECT_EQ(w.preflight_ready, c.ready_after) << c.name;
    // The one paused case must come out unpaused, and no other case may end up paused.
    EXPECT_FALSE(w.pause_flag) << c.name;
  }
}

TEST(StartGeneration, ARefusedStartConsumesThePermissionAndChangesNothingElse) {
  Window w;
  w.server = true;
  w.preflight_ready = true;
  // Key and address stay filled, so the model is the first check to fail.
  w.settings["model"] = "";
  // Set beforehand to show that a refused start does not clear it; clearing belongs to a start
  // that really begins.
  w.stop_flag = true;
  w.start(true);
  EXPECT_EQ(w.calls, (Calls{"collect", "dialog 缺少模型"}));
  EXPECT_FALSE(w.preflight_ready);
  EXPECT_TRUE(w.stop_flag);
  EXPECT_EQ(w.run_id, 0);
  EXPECT_EQ(w.stop_event, nullptr);
  // The next start syncs again, with its own resume value.
  w.calls.clear();
  // The model is still blank but no dialog appears: without the permission the start ends at the
  // sync, before settings are collected.
  w.start(true);
  EXPECT_EQ(w.calls, (Calls{"preflight resume"}));
}

TEST(StartGeneration, DispatchByWorkMode) {
  struct Case {
    const char* work_mode;
    const char* variable;
    const char* generation_mode;
    bool resume;
    Calls calls;
  };
  // The batch job goes straight to its own start, without the preparation or running bar of a live
  // batch. In the last row the checks refuse the resume, so no run is chosen.
  const Case cases[] = {
      {"图生视频", "图生视频", "实时生成", false, {"collect", "video"}},
      {"文生视频", "文生视频", "实时生成", false, {"collect", "video"}},
      {"文生图", "文生图", "实时生成", false, {"collect", "text"}},
      {"图生图", "文生图", "实时生成", false, {"collect", "text"}},
      {"图生图", "图生图", "半价省钱模式", false, {"collect", "batch job"}},
      {"图生图", "图生图", "实时生成", true, {"collect", "prepare", "running bar", "batch resume"}},
      {"文生图", "文生图", "实时生成", true, {"collect", "dialog 继续未完成"}},
  };
  for (const Case& c : cases) {
    Window w;
    w.settings["work_mode"] = c.work_mode;
    w.settings["generation_mode"] = c.generation_mode;
    w.work_mode_variable = c.variable;
    w.start(c.resume);
    EXPECT_EQ(w.calls, c.calls) << c.work_mode << " " << c.variable;
  }
  // Text to image gets its mode and the built-in generation address.
  Window w;
  // The record still says image to image and holds the relay address, so both values checked below
  // must have been written by the start.
  w.work_mode_variable = "文生图";
  w.start();
  EXPECT_EQ(w.started_settings["work_mode"], "文生图");
  EXPECT_EQ(w.started_settings["base_url"], builtin_service()->generation_url);
  // The run starts that set their own state leave it to them.
  EXPECT_EQ(w.run_id, 0);
}

TEST(StartGeneration, ANewRunWhileTheOldOneStops) {
  Window w;
  w.stop_flag = true;
  w.pause_flag = true;
  w.start();
  ASSERT_EQ(w.batches.size(), 1u);
  const NewRun first = w.batches[0];
  // The counter goes from 0 to 1 and the run is handed the new value.
  EXPECT_EQ(first.run_id, 1);
  // Window and run share one event object; that is how Stop reaches the run.
  EXPECT_EQ(w.stop_event, first.stop_event);
  EXPECT_FALSE(w.stop_flag);
  EXPECT_FALSE(w.pause_flag);

  // Stop, and start again while the first thread still lives.
  w.worker_alive = true;
  w.stop();
  EXPECT_TRUE(first.stop_event->is_set());
  w.start();
  ASSERT_EQ(w.batches.size(), 2u);
  const NewRun second = w.batches[1];
  EXPECT_EQ(second.run_id, 2);
  EXPECT_EQ(w.run_id, 2);
  // A new run needs its own event. Clearing and reusing the old one would take back the stop order
  // of the first run.
  EXPECT_NE(second.stop_event, first.stop_event);
  EXPECT_FALSE(second.stop_event->is_set());
  EXPECT_TRUE(first.stop_event->is_set());  // the old run keeps stopping
  EXPECT_EQ(w.stop_event, second.stop_event);
  // The shared flag is cleared for the new run, so it no longer tells the first run to stop; that
  // run's own event does.
  EXPECT_FALSE(w.stop_flag);

  // A live, not stopping run blocks a third start.
  w.calls.clear();
  // The second run's event is not set and nothing is paused, so the start returns without a step
  // or a log line.
  w.start();
  EXPECT_EQ(w.batches.size(), 2u);
  EXPECT_TRUE(w.calls.empty());
}

TEST(StopGeneration, WithAndWithoutARun) {
  // No run yet: flags and bar only, no run-log line.
  Window idle;
  idle.pause_flag = true;
  // There is no stop event at this point, and Stop has to cope with the null pointer.
  idle.stop();
  EXPECT_TRUE(idle.stop_flag);
  EXPECT_FALSE(idle.pause_flag);
  EXPECT_EQ(idle.calls, (Calls{"idle bar"}));

  // A run: its event is set and the current run log gets the line, twice for
  // two presses.
  Window w;
  // Starting first gives the window a stop event, which is what separates this half from the idle
  // one.
  w.start();
  w.pause_flag = true;
  std::vector<std::string> run_log;
  w.stop(&run_log);
  // The event is already set by now, and the line is written again all the same.
  w.stop(&run_log);
  EXPECT_TRUE(w.batches.at(0).stop_event->is_set());
  EXPECT_TRUE(w.stop_flag);
  EXPECT_FALSE(w.pause_flag);
  EXPECT_EQ(run_log, std::vector<std::string>(
                         2, "任务已停止：不再提交新请求或重试；已发出及后台等待任务继续获取并保存结果。"));
}

}  // namespace
}  // namespace kestrune::start_flow
