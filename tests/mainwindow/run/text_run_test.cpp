// The text-to-image run without a display: its output names, its start's
// checks and run state, the worker's outcome table over every failure class,
// stop and the route failure limit, the summary line, the end of the run for
// the current run only, a run its own failure cuts short, and the failures
// of the start and the set-up that must hand the run bar back.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "batch/batch_test_support.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "generation/client/image_client.h"
#include "mainwindow/run/start_flow.h"
#include "mainwindow/run/text_run.h"
#include "records/client_messages.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/run_outcome.h"
#include "platform/threads.h"
#include "platform/wait_until.h"
#include "support/test_support.h"

namespace kestrune::text_run {
namespace {

using batch::testing::RecordingHost;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(TextRunNames, PlanWithCollisionsOnDiskAndAmongLiveRuns) {
  struct Case {
    const char* format;
    const char* background;
    Lines outputs;
    Lines pngs;
  };
  testing::TempDir dir;
  std::ofstream(dir / "text2image_00001.jpg") << "x";
  std::ofstream(dir / "text2image_00002.png") << "x";
  const Case cases[] = {
      {"jpg", "正常", {"text2image_00001_2.jpg", "text2image_00002.jpg", "text2image_00003.jpg"},
       {"text2image_00001.png", "text2image_00002_2.png", "text2image_00003.png"}},
      {"jpg", "透明背景", {"text2image_00001.png", "text2image_00002_2.png", "text2image_00003.png"},
       {"text2image_00001.png", "text2image_00002_2.png", "text2image_00003.png"}},
      {"webp", "自动", {"text2image_00001.webp", "text2image_00002.webp", "text2image_00003.webp"},
       {"text2image_00001.png", "text2image_00002_2.png", "text2image_00003.png"}},
  };
  for (const Case& c : cases) {
    OutputReservations::Lease lease;
    const NamePlan plan = plan_output_names(dir.path(), 3, main_planning_format(c.format, c.background), lease);
    EXPECT_EQ(names_of(plan.output_paths), c.outputs) << c.format << c.background;
    EXPECT_EQ(names_of(plan.png_output_paths), c.pngs) << c.format << c.background;
  }
  // A run that still holds its names pushes a newer run's names on.
  OutputReservations::Lease older;
  plan_output_names(dir.path(), 1, "jpg", older);
  OutputReservations::Lease newer;
  const NamePlan plan = plan_output_names(dir.path(), 1, "jpg", newer);
  EXPECT_EQ(names_of(plan.output_paths), Lines{"text2image_00001_3.jpg"});
  EXPECT_EQ(names_of(plan.png_output_paths), Lines{"text2image_00001_2.png"});
}

TEST(TextRunRules, ConcurrencyAndRunnerLines) {
  const std::pair<ojson, int> counts[] = {{ojson::object(), 20},          {{{"concurrency", 0}}, 1},
                                          {{{"concurrency", -3}}, 1},      {{{"concurrency", 50}}, 20},
                                          {{{"concurrency", " 7 "}}, 7}};
  for (const auto& [settings, threads] : counts) EXPECT_EQ(run_concurrency(settings), threads) << settings.dump();
  EXPECT_THROW(run_concurrency({{"concurrency", "many"}}), Error);
  EXPECT_THROW(run_concurrency({{"concurrency", nullptr}}), Error);

  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"提交任务：桌旗A 第 1/3 张。", "发送：桌旗A"},
      {"后台完成：a.png", "完成：a.png"},
      {"完成：b.png", "完成：b.png"},
      {"连接中断：桌旗B 第 2 张，原因", "失败：桌旗B"},
      {"平台内容政策拒绝：x", "失败：x"},
      {"批量任务结束。", "任务结束"},
      {"批量任务已停止。", "任务已停止"},
      {"成功：a.png", std::nullopt},
  };
  for (const auto& [text, line] : lines) EXPECT_EQ(runner_batch_line(text), line) << text;
}

// The run log's first line for the runs of make_run.
const std::string kFolderLine = "本次使用的文件夹：保存文件夹 /out";

// A run record for the worker with `count` prompts.
std::shared_ptr<TextRun> make_run(size_t count, long long run_id = 1) {
  auto run = std::make_shared<TextRun>();
  for (size_t i = 1; i <= count; ++i) run->prompts.push_back("prompt " + std::to_string(i));
  run->run_id = run_id;
  run->run_log_file = "run.txt";
  run->settings = {{"size", "1024x1024"}, {"quality", "auto"}, {"timeout", 60}, {"output_dir", "/out"}};
  return run;
}

// A client that is never asked for anything: the tasks are the test's.
std::shared_ptr<MultiProviderImageClient> quiet_client(const TextRun&, std::function<void(const std::string&)>) {
  ImageClientSettings s;
  s.provider = "中转站";
  s.size = "1024x1024";
  s.quality = "auto";
  return std::make_shared<MultiProviderImageClient>(std::move(s));
}

TEST(TextRunWorker, OutcomeTableInPromptOrderWithSummaryAndHandBack) {
  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  host->pause_flag() = true;  // the end of the run clears it
  auto run = make_run(7);
  WorkerSeams seams;
  seams.make_client = quiet_client;
  seams.task = [](const TextRun&, MultiProviderImageClient&, size_t index, const std::string&) -> fs::path {
    switch (index) {
      case 1: return "/out/text2image_00001.jpg";
      case 2: throw SubmittedTaskError("服务端超时", {}, "t-2");
      case 3: throw ContentSafetyRejected("内容违规");
      case 4: throw CompletedResultPending("t-4", "未下载", "");
      case 5: throw CompletedResultPending("t-5", "未下载", "https://r.example/5.png");
      case 6: throw GeneratedImageSaveError("图片已生成，但本地保存失败");
      default: throw Error("网络中断");
    }
  };
  run_worker(host, run, seams);

  Lines expected = {
      kFolderLine,
      "文生图第 1 轮：处理 7 条提示词。",
      "成功：text2image_00001.jpg",
      "文生图第 2 条未完成：" + failure_reason(std::make_exception_ptr(SubmittedTaskError("服务端超时"))),
      "文生图第 3 条未完成，不重试生成：" + failure_reason(std::make_exception_ptr(ContentSafetyRejected("内容违规"))),
      "文生图第 4 条已在服务端生成成功，但本机暂未能下载；已记录为待下载，停止重复提交。task_id=t-4",
      "文生图第 5 条已在服务端生成成功，但本机暂未能下载；已记录为待下载，停止重复提交。task_id=t-5，result_url="
      "https://r.example/5.png",
      "文生图第 6 条本地保存失败；图片未重新生成。原因：图片已生成，但本地保存失败（错误代码：E-SAVE）",
      "文生图第 7 条未完成，仅提交一次：" + failure_reason(std::make_exception_ptr(Error("网络中断"))),
      "文生图本轮结束：成功 1，未完成 6，未处理 0。",
  };
  // The end's status closes the run log too.
  ASSERT_EQ(host->endings().size(), 1u);
  expected.push_back(run_end_status(host->endings()[0].second));
  EXPECT_EQ(host->run_log(), expected);
  const Lines window = host->window_log();
  ASSERT_EQ(window.size(), 9u);
  EXPECT_EQ(window[0], "发送任务：文生图第 1 条");
  EXPECT_EQ(window[7], "完成：text2image_00001.jpg");
  std::vector<std::optional<long long>> values;
  for (const auto& [maximum, value] : host->progress_calls()) values.push_back(value);
  // Every settled prompt moves the bar; it ends on the one picture made.
  EXPECT_EQ(values, (std::vector<std::optional<long long>>{1, 2, 3, 4, 5, 6, 7, 1}));
  EXPECT_EQ(host->progress_calls().back().first, std::optional<long long>(7));
  // The end names the counts and the code most unfinished prompts share.
  const auto endings = host->endings();
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings[0].first, std::optional<long long>(1));
  EXPECT_EQ(endings[0].second.done, 1u);
  EXPECT_EQ(endings[0].second.unfinished, 6u);
  EXPECT_EQ(endings[0].second.main_code, error_code(std::make_exception_ptr(CompletedResultPending("t", "", ""))));
  EXPECT_EQ(endings[0].second.main_code_count, 2u);
  // The picture the folder refused is paid for and kept for "继续取回旧结果".
  EXPECT_EQ(endings[0].second.kept_results, 1u);
  EXPECT_EQ(window.back(), run_end_status(endings[0].second));
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{1}));
  EXPECT_FALSE(host->pause_flag());
}

TEST(TextRunWorker, LaterPromptsFinishingFirstAreStillGatheredInOrder) {
  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  auto run = make_run(3);
  run->settings["concurrency"] = 3;
  platform::StopEvent third_done, second_done;
  WorkerSeams seams;
  seams.make_client = quiet_client;
  seams.task = [&](const TextRun&, MultiProviderImageClient&, size_t index, const std::string&) -> fs::path {
    if (index == 3) third_done.set();
    if (index == 2) {
      third_done.wait_for(std::chrono::seconds(30));
      second_done.set();
    }
    if (index == 1) second_done.wait_for(std::chrono::seconds(30));
    return "/out/" + std::to_string(index) + ".jpg";
  };
  run_worker(host, run, seams);
  EXPECT_EQ(host->run_log(), (Lines{kFolderLine, "文生图第 1 轮：处理 3 条提示词。", "成功：1.jpg", "成功：2.jpg",
                                    "成功：3.jpg", "文生图本轮结束：成功 3，未完成 0，未处理 0。"}));
}

// Prompts that settle while an earlier one still runs move the bar at once:
// the first prompt finishes only once the bar shows the other two.
TEST(TextRunWorker, TheBarCountsPromptsThatSettleBeforeAnEarlierOne) {
  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  auto run = make_run(3);
  run->settings["concurrency"] = 3;
  std::atomic<long long> bar_when_first_ended{-1};
  WorkerSeams seams;
  seams.make_client = quiet_client;
  seams.task = [&](const TextRun&, MultiProviderImageClient&, size_t index, const std::string&) -> fs::path {
    if (index == 1) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (host->bar_value().value_or(0) < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bar_when_first_ended = host->bar_value().value_or(0);
    }
    return "/out/" + std::to_string(index) + ".jpg";
  };
  run_worker(host, run, seams);
  EXPECT_EQ(bar_when_first_ended.load(), 2);
  EXPECT_EQ(host->run_log(), (Lines{kFolderLine, "文生图第 1 轮：处理 3 条提示词。", "成功：1.jpg", "成功：2.jpg",
                                    "成功：3.jpg", "文生图本轮结束：成功 3，未完成 0，未处理 0。"}));
  EXPECT_EQ(host->progress_calls().back(), std::make_pair(std::optional<long long>(3), std::optional<long long>(3)));
  ASSERT_EQ(host->endings().size(), 1u);
  EXPECT_EQ(run_end_status(host->endings()[0].second), RUN_ALL_DONE_STATUS);
}

// A window log that refuses the first line about a saved picture, as a
// window failing under the run would.
struct SavedLineRefusingHost : RecordingHost {
  void log(std::string_view text) override {
    if (text.find("完成：") != std::string_view::npos) throw std::runtime_error("窗口日志不可用");
    RecordingHost::log(text);
  }
};

std::size_t text_run_threads() {
  std::size_t n = 0;
  for (const platform::ThreadStack& stack : platform::capture_registered_stacks(std::chrono::seconds(20)))
    n += stack.name == "文生图任务";
  return n;
}

// A run cut short by its own failure hands the bar back and sends none of
// the prompts it had not begun: nobody would gather what they cost.
TEST(TextRunWorker, ARunCutShortByItsOwnFailureSendsNoPromptNotYetBegun) {
  SavedLineRefusingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  auto run = make_run(5);
  run->settings["concurrency"] = 1;
  platform::StopEvent run_over;
  std::mutex mutex;
  std::vector<std::size_t> begun;
  WorkerSeams seams;
  seams.make_client = quiet_client;
  seams.task = [&](const TextRun&, MultiProviderImageClient&, size_t index, const std::string&) -> fs::path {
    {
      std::lock_guard lock(mutex);
      begun.push_back(index);
    }
    // The second prompt may be taken before the run fails: it stays out
    // until the run is over, and then finishes on its own.
    if (index > 1) run_over.wait_for(std::chrono::seconds(30));
    return "/out/" + std::to_string(index) + ".jpg";
  };
  EXPECT_THROW(run_worker(host, run, seams), std::runtime_error);
  run_over.set();
  ASSERT_TRUE(testing::wait_until([] { return text_run_threads() == 0; }));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(begun.empty());
  EXPECT_EQ(begun.front(), 1u);
  EXPECT_LE(begun.size(), 2u) << "prompts begun after the run failed";
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{1}));
}

TEST(TextRunWorker, RouteFailureLimitStopsTheRestAndAStopBeforeTheRoundSendsNothing) {
  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  auto run = make_run(4);
  run->settings["concurrency"] = 1;
  WorkerSeams seams;
  seams.make_client = quiet_client;
  // Like the task's own gate: a task that begins once the run stopped is
  // refused. Later tasks begin only after the first failure was gathered.
  seams.task = [](const TextRun& r, MultiProviderImageClient&, size_t index, const std::string&) -> fs::path {
    if (index == 1) throw PrimaryRouteFailureLimitReached("线路不可用");
    r.stop_event->wait_for(std::chrono::seconds(30));
    if (r.stop_event->is_set()) throw Error("任务已停止");
    return "/out/never.jpg";
  };
  run_worker(host, run, seams);
  const Lines log = host->run_log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], kFolderLine);
  EXPECT_EQ(log[2], "1K主线路已连续失败 " + std::to_string(builtin_service()->fallback_failure_threshold) +
                        " 次，已停止本批后续测试，所有图片规格均只使用一条线路：线路不可用");
  EXPECT_EQ(log[3], "文生图第 2 条未完成，仅提交一次：" + failure_reason(std::make_exception_ptr(Error("任务已停止"))));
  EXPECT_EQ(log[6], "文生图任务已停止：成功 0，未完成 4，未处理 0。");
  ASSERT_EQ(host->endings().size(), 1u);
  EXPECT_EQ(log[7], run_end_status(host->endings()[0].second));

  // Stopped before the round: no task, every prompt unprocessed.
  RecordingHost stopped_object;
  auto stopped = std::shared_ptr<RecordingHost>(&stopped_object, [](RecordingHost*) {});
  stopped->active_generation_run_id() = 1;
  auto early = make_run(3);
  early->stop_event->set();
  bool ran = false;
  seams.task = [&](const TextRun&, MultiProviderImageClient&, size_t, const std::string&) -> fs::path {
    ran = true;
    return {};
  };
  run_worker(stopped, early, seams);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(stopped->window_log().empty());
  EXPECT_EQ(stopped->run_log(), (Lines{kFolderLine, "文生图任务已停止：成功 0，未完成 0，未处理 3。"}));
}

TEST(TextRunWorker, SetUpFailuresAreToldAndHandTheBarBackOnlyForTheCurrentRun) {
  struct Case {
    const char* name;
    std::function<void(TextRun&, WorkerSeams&)> change;
    const char* reason = nullptr;  // the sentence the seller must read
  };
  const Case cases[] = {
      {"the client refuses",
       [](TextRun&, WorkerSeams& s) {
         s.make_client = [](const TextRun&, std::function<void(const std::string&)>)
             -> std::shared_ptr<MultiProviderImageClient> { throw Error("GIF生成请选择gpt image2.6模型。"); };
       }},
      {"the client refuses a key on another route's address",
       [](TextRun&, WorkerSeams& s) {
         s.make_client = [](const TextRun&, std::function<void(const std::string&)>)
             -> std::shared_ptr<MultiProviderImageClient> {
           throw Error(own_line("“我的 MJ 线路”的密钥只发往它自己的地址，因此没有发送任何请求。"));
         };
       },
       "“我的 MJ 线路”的密钥只发往它自己的地址，因此没有发送任何请求。"},
      {"a setting is missing", [](TextRun& r, WorkerSeams&) { r.settings.erase("quality"); }},
      {"the concurrency is no number", [](TextRun& r, WorkerSeams&) { r.settings["concurrency"] = "many"; }},
  };
  for (const Case& c : cases) {
    for (const bool current : {true, false}) {
      RecordingHost host_object;
      auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
      host->active_generation_run_id() = current ? 1 : 2;
      host->pause_flag() = true;
      auto run = make_run(2);
      WorkerSeams seams;
      seams.task = [](const TextRun&, MultiProviderImageClient&, size_t, const std::string&) -> fs::path {
        ADD_FAILURE() << "nothing may run";
        return {};
      };
      c.change(*run, seams);
      run_worker(host, run, seams);
      const Lines window = host->window_log();
      ASSERT_EQ(window.size(), 1u) << c.name;
      EXPECT_TRUE(window[0].starts_with("文生图任务未能开始：")) << window[0];
      EXPECT_NE(window[0].find("（错误代码："), std::string::npos) << window[0];
      // The program's own reason reaches the seller as it stands: the line is
      // built, so the window log's wording passes it on unchanged.
      if (c.reason) {
        EXPECT_NE(window[0].find(c.reason), std::string::npos) << window[0];
      }
      EXPECT_TRUE(host->run_log().empty()) << c.name;
      EXPECT_EQ(host->resets().size(), current ? 1u : 0u) << c.name;
      EXPECT_EQ(host->pause_flag().load(), !current) << c.name;
    }
  }
}

// ---- the start ------------------------------------------------------------------

struct StartWindow {
  std::atomic<bool> stop_flag{true};
  std::atomic<bool> pause_flag{true};
  std::atomic<long long> run_id{4};
  std::shared_ptr<platform::StopEvent> stop_event;
  bool preflight_ready = false;
  std::string prompt_text = "第一段\n\n第二段\n\n第三段";
  std::string count = "2";
  Lines calls;
  std::shared_ptr<const TextRun> started;
  std::function<fs::path()> new_run_log = [] { return fs::path("文生图.txt"); };
  std::function<void()> spawn = [] {};
  // The answer to a question; unset: no question is asked.
  std::optional<bool> answer;
  std::vector<std::string> questions;

  void start(ojson settings) {
    start_flow::RunState state{stop_flag, pause_flag, run_id, stop_event, preflight_ready};
    StartSteps s;
    s.prompt_text = [this] { return prompt_text; };
    s.prompt_count = [this] { return count; };
    s.warn = [this](std::string_view title, std::string_view text) {
      calls.push_back(std::string(title) + "/" + std::string(text));
    };
    if (answer)
      s.ask_default_no = [this](std::string_view title, std::string_view text) {
        calls.push_back("ask " + std::string(title));
        questions.push_back(std::string(text));
        return *answer;
      };
    s.save_settings = [this](const ojson&) { calls.push_back("save"); };
    s.show_running = [this](long long prompts) { calls.push_back("running " + std::to_string(prompts)); };
    s.new_run_log = [this] { return new_run_log(); };
    s.image_key = [] { return std::string("key-1"); };
    s.start_worker = [this](std::shared_ptr<const TextRun> run) {
      spawn();
      started = run;
      calls.push_back("worker");
    };
    s.log = [this](std::string_view line) { calls.push_back("log " + std::string(line)); };
    s.hand_back = [this](long long id) {
      if (id == run_id) {
        pause_flag = false;
        calls.push_back("idle");
      }
    };
    start_text_run(state, s, std::move(settings));
  }
};

TEST(TextRunStart, ChecksThenRunStateThenWorker) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  struct Case {
    const char* name;
    std::string prompts;
    std::string count;
    std::string output;
    Lines calls;
    size_t started_prompts;
  };
  const Case cases[] = {
      {"blank prompt box", "\n  \n", "abc", out, {"缺少提示词/请在顶部文生图提示词框中输入至少一个段落。"}, 0},
      {"letters in the count", "a", "abc", out, {"数量错误/提示词数量必须是正整数。"}, 0},
      {"an output folder of spaces", "a", "1", "   ", {"输出错误/请选择输出文件夹。"}, 0},
      {"a count of 2 keeps two paragraphs", "第一段\n\n第二段\n\n第三段", "2", out,
       {"save", "running 2", "worker"}, 2},
      {"a count of 0 keeps one", "第一段\n\n第二段", "0", out, {"save", "running 1", "worker"}, 1},
      {"a count above the paragraphs keeps them all", "第一段\n\n第二段", "9", out,
       {"save", "running 2", "worker"}, 2},
  };
  for (const Case& c : cases) {
    StartWindow w;
    w.prompt_text = c.prompts;
    w.count = c.count;
    w.start({{"output_dir", c.output}, {"format", "png"}});
    EXPECT_EQ(w.calls, c.calls) << c.name;
    if (!c.started_prompts) {
      EXPECT_EQ(w.run_id, 4) << c.name;
      EXPECT_TRUE(w.stop_flag) << c.name;
      continue;
    }
    ASSERT_TRUE(w.started) << c.name;
    EXPECT_EQ(w.started->prompts.size(), c.started_prompts) << c.name;
    EXPECT_EQ(w.started->run_id, 5);
    EXPECT_EQ(w.run_id, 5);
    EXPECT_EQ(w.stop_event, w.started->stop_event);
    EXPECT_FALSE(w.stop_flag);
    EXPECT_FALSE(w.pause_flag);
    EXPECT_EQ(w.started->api_key, "key-1");
    EXPECT_EQ(w.started->run_log_file, fs::path("文生图.txt"));
    EXPECT_EQ(names_of(w.started->names.output_paths).front(), "text2image_00001.png");
    EXPECT_TRUE(fs::is_directory(out));
  }
}

TEST(TextRunStart, AFailureToOpenTheRunLogOrStartTheThreadHandsTheBarBack) {
  testing::TempDir dir;
  for (const bool log_fails : {true, false}) {
    StartWindow w;
    if (log_fails)
      w.new_run_log = []() -> fs::path { throw Error("无法创建日志文件夹。"); };
    else
      w.spawn = [] { throw Error("无法创建线程。"); };
    w.start({{"output_dir", dir.path().string()}});
    ASSERT_EQ(w.calls.size(), 4u);
    EXPECT_EQ(w.calls[1], "running 2");
    // The line is built: its text, without the mark the wording reads.
    EXPECT_TRUE(line_text(w.calls[2].substr(4)).starts_with("文生图任务未能开始：")) << w.calls[2];
    EXPECT_EQ(w.calls[3], "idle");
    EXPECT_FALSE(w.pause_flag);
    EXPECT_EQ(w.run_id, 5);
  }
}

// The prompts of the box whose request went out before and was never
// confirmed: a killed run's, or one cut off after it was sent.
TEST(TextRunStart, PromptsSentBeforeAndNeverConfirmedAreAskedAboutAndHeldUnlessSentAgain) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("APPDATA", (dir.path() / "roaming").string()).set("HOME", (dir.path() / "home").string());
  const fs::path out = dir.path() / "out";
  const ojson settings = {{"output_dir", out.string()}, {"format", "png"},    {"model", "gpt-image-1"},
                          {"size", "1024x1024"},         {"quality", "high"}};
  auto journal = [&](const std::string& prompt, const ojson& settings_then) {
    ResultTicket ticket(out / "text2image_00009.png", out / "text2image_00009.png", "png", "1024x1024");
    ticket.set_task_key(text_task_key(settings_then, prompt));
    return ticket;
  };
  // Sent, no reply: the second paragraph.
  journal("第二段", settings).checkpoint("attempted", ojson::object());
  // Answered with its picture, which was never saved: the third paragraph.
  journal("第三段", settings)
      .checkpoint("response", {{"payload", {{"data", ojson::array({{{"b64_json", "iVBORw0KGgo="}}})}}}});
  // The first paragraph's was saved; the fourth's went out at another size,
  // which is other work; the fifth's journal never reached its first
  // checkpoint, so nothing was sent; the sixth's was refused, which settles it.
  journal("第六段", settings)
      .checkpoint("response", {{"payload", {{"error", {{"message", "bad prompt"}, {"type", "invalid_request_error"}}}}}});
  ResultTicket saved = journal("第一段", settings);
  saved.checkpoint("attempted", ojson::object());
  saved.complete();
  ojson other_size = settings;
  other_size["size"] = "1536x1024";
  journal("第四段", other_size).checkpoint("attempted", ojson::object());
  ResultTicket never_sent = journal("第五段", settings);
  (void)never_sent;

  const std::string box = "第一段\n\n第二段\n\n第三段\n\n第四段\n\n第五段\n\n第六段";
  struct Case {
    const char* name;
    std::string prompts;
    bool answer;
    Lines started;  // empty: no run starts
    const char* line;
  };
  const Case cases[] = {
      {"no holds both back, the rest run", box, false, {"第一段", "第四段", "第五段", "第六段"},
       "log 上次已发出、结果未确认的 2 项不再发送。"},
      {"no to a box of only such prompts starts nothing", "第二段", false, {}, "log 上次已发出、结果未确认的 1 项不再发送。"},
  };
  for (const Case& c : cases) {
    StartWindow w;
    w.prompt_text = c.prompts;
    w.count = "9";
    w.answer = c.answer;
    w.start(settings);
    ASSERT_GE(w.calls.size(), 2u) << c.name;
    EXPECT_EQ(w.calls[0], "ask 可能重复扣费") << c.name;
    EXPECT_EQ(w.calls[1], c.line) << c.name;
    if (c.started.empty()) {
      EXPECT_EQ(w.calls.size(), 2u) << c.name;
      EXPECT_FALSE(w.started) << c.name;
      EXPECT_EQ(w.run_id, 4) << c.name;
    } else {
      ASSERT_TRUE(w.started) << c.name;
      EXPECT_EQ(w.started->prompts, c.started) << c.name;
    }
  }
  StartWindow first;
  first.prompt_text = box;
  first.count = "9";
  first.answer = false;
  first.start(settings);
  ASSERT_EQ(first.questions.size(), 1u);
  EXPECT_EQ(first.questions[0],
            "这次要生成的任务中，有2项上次已经发出，结果没有确认，可能已经扣费。\n"
            "其中1项的结果已有记录，可点‘继续取回旧结果’取回。\n其中1项在结果送达前被中断，结果无法取回。\n\n"
            "点‘否’：这2项不再发送，其余任务照常生成。\n点‘是’：这2项重新发送，会再次扣费。");

  // "是" sends them again; the old journals stay for the retrieval, but hold
  // nothing back any more.
  StartWindow again;
  again.prompt_text = box;
  again.count = "9";
  again.answer = true;
  again.start(settings);
  ASSERT_TRUE(again.started);
  EXPECT_EQ(again.started->prompts.size(), 6u);
  EXPECT_EQ(again.calls[1], "log 按选择重新发送上次结果未确认的 2 项。");
  EXPECT_EQ(list_journals().size(), 4u);
  StartWindow later;
  later.prompt_text = box;
  later.count = "9";
  later.answer = false;
  later.start(settings);
  EXPECT_TRUE(later.questions.empty());
  ASSERT_TRUE(later.started);
  EXPECT_EQ(later.started->prompts.size(), 6u);
}

}  // namespace
}  // namespace kestrune::text_run
