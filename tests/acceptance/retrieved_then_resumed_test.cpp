// The driven program on an asynchronous image route against the loopback
// provider, which names the task at once and answers every query
// "processing". The program ends while it polls: killed, or closed by the
// seller, who leaves with "立即退出" or lets the stopped run end. The task is
// on record, no result on disk, and the seller's photo where it was: a paid
// result still to be fetched is not for doing again. Started again,
// "继续取回旧结果" fetches the result by GET and saves it; "继续未完成" then
// takes that task as done: no request reaches the provider, nothing is listed
// unfinished and the photo stays where it is. The dialogs are answered with
// their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "acceptance/image_batch_run.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ProviderFake;
using testing::ProviderReply;

constexpr const char* kTask = "task-27";

// How the first process ends while its task is polled: killed, closed by the
// seller and left at once, or closed and left to end by itself once the query
// that is out has come back.
enum class Ending { killed, left_at_once, closed };

class RetrievedThenResumed : public ::testing::TestWithParam<Ending> {
 protected:
  fs::path input() const { return run_.dir() / "输入"; }
  fs::path output() const { return run_.dir() / "输出"; }
  fs::path photo() const { return input() / "商品27.png"; }
  std::string query_path() const { return ProviderFake::task_path(testing::PROVIDER_GENERATIONS_PATH, kTask); }

  std::vector<fs::path> results() const {
    std::vector<fs::path> out;
    for (const fs::path& p : testing::files_under(output()))
      if (p.extension() == ".png" && p.string().find("KestruneAI任务记录") == std::string::npos &&
          p.string().find("未完成图片_") == std::string::npos)
        out.push_back(p);
    return out;
  }
  // The pictures in the unfinished-photo folders: a photo moved there.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const fs::path& p : testing::files_under(output()))
      if (p.string().find("未完成图片_") != std::string::npos && p.extension() == ".png") out.push_back(p);
    return out;
  }
  std::string dump() {
    std::string out;
    for (const auto& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    return out + run_.drive("log").value_or("");
  }

  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_P(RetrievedThenResumed, AResultTheRetrievalSavedIsDoneForTheResumedBatch) {
  ASSERT_TRUE(run_.display_ok());
  fs::create_directories(input());
  fs::create_directories(output());
  testing::write_file(photo(), testing::png_of(testing::solid(64, 48, {120.0, 40.0, 200.0})));
  const std::string photo_bytes = testing::read_file(photo());
  testing::write_image_batch_setup(run_, input(), output(), 1, "ruruzode_async", fake_, "sk-acceptance-retrieved");
  fake_.relay_task(testing::PROVIDER_EDITS_PATH, testing::PROVIDER_GENERATIONS_PATH, kTask,
                   {ProviderReply::task_status(kTask, "processing")});
  // Leaving at once is offered while a query is out: the second query is
  // held until the first process has ended.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int queries = 0;
    bool open = false;
  };
  const auto gate = std::make_shared<Gate>();
  fake_.set_get_responder(query_path(), [gate](const testing::ProviderRequest&) -> std::optional<ProviderReply> {
    std::unique_lock lock(gate->mutex);
    if (++gate->queries == 2) gate->changed.wait_for(lock, 2min, [&] { return gate->open; });
    return std::nullopt;
  });
  auto queries = [gate] {
    std::lock_guard lock(gate->mutex);
    return gate->queries;
  };

  // The first process: the task created and polled, then ended.
  const pid_t first = run_.start();
  const auto first_window = run_.wait_window(60000);
  ASSERT_TRUE(first_window) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && queries() < 2) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(queries(), 2) << dump();
  auto open_gate = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  };
  if (GetParam() == Ending::killed) {
    run_.kill_hard(first);
  } else if (GetParam() == Ending::closed) {
    // The close question answered with its default, "是": the run stops and
    // the window closes once the query that is out has come back.
    ASSERT_TRUE(run_.close_window(*first_window));
    ASSERT_TRUE(testing::wait_driven_dialog(run_, "关闭软件", 60s)) << dump();
    open_gate();
    ASSERT_EQ(run_.wait_exit(first, 120s), 0) << "the closed program did not end";
    fs::remove(run_.dir() / "dialogs.jsonl");
  } else {
    // The close question answered with its default, "是", the window waits
    // for the query that is out; the task is named, so "立即退出" leaves
    // without a further question.
    ASSERT_TRUE(run_.close_window(*first_window));
    std::optional<std::string> left;
    const auto shown = Clock::now() + 60s;
    while (Clock::now() < shown && left != "ok") left = run_.drive("invoke .close_wait.leave", 5s);
    ASSERT_EQ(left, "ok") << dump();
    ASSERT_EQ(run_.wait_exit(first, 60s), 0) << "立即退出 did not end the program";
    fs::remove(run_.dir() / "dialogs.jsonl");
  }
  open_gate();
  ASSERT_EQ(fake_.post_count(), 1u);
  ASSERT_TRUE(results().empty());
  // A paid result still to be fetched is not for doing again: its photo
  // stays where the seller keeps it.
  EXPECT_TRUE(set_aside().empty()) << dump();
  EXPECT_TRUE(fs::exists(photo()));

  // The provider has finished the task meanwhile.
  fake_.relay_task("", testing::PROVIDER_GENERATIONS_PATH, kTask, {ProviderReply::task_done_b64(kTask)});

  // The second process: the result fetched by "继续取回旧结果".
  const pid_t second = run_.start();
  const auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  ASSERT_EQ(run_.drive("press recover_results_btn", 30s), "ok");
  ASSERT_TRUE(testing::wait_driven_dialog(run_, "继续取回旧结果", 120s)) << dump();
  const std::string answer = testing::driven_dialog(run_, "继续取回旧结果")->value("message", "");
  EXPECT_NE(answer.find("已取回1个结果"), std::string::npos) << answer;
  ASSERT_TRUE(testing::wait_driven_idle(run_, 120s)) << dump();
  ASSERT_EQ(results().size(), 1u) << dump();
  const std::size_t requests = fake_.received().size();

  // "继续未完成" finds the batch done.
  ASSERT_EQ(run_.drive("press resume_btn", 30s), "ok");
  ASSERT_TRUE(testing::wait_driven_dialog(run_, "继续未完成任务？", 60s)) << dump();
  ASSERT_TRUE(testing::wait_driven_idle(run_, 180s)) << dump();
  EXPECT_TRUE(testing::driven_dialog(run_, "任务已结束")) << dump();
  EXPECT_EQ(fake_.received().size(), requests) << dump();
  EXPECT_EQ(fake_.post_count(), 1u);
  const std::string log = run_.drive("log").value_or("");
  EXPECT_EQ(log.find("发送任务：商品27"), std::string::npos) << log;
  EXPECT_EQ(log.find("未完成："), std::string::npos) << log;
  EXPECT_EQ(log.find("E-FILE-MISSING"), std::string::npos) << log;
  EXPECT_TRUE(set_aside().empty()) << dump();
  ASSERT_TRUE(fs::exists(photo())) << dump();
  EXPECT_EQ(testing::read_file(photo()), photo_bytes);
  EXPECT_EQ(results().size(), 1u);

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, RetrievedThenResumed,
                         ::testing::Values(Ending::killed, Ending::left_at_once, Ending::closed), [](const auto& info) {
                           return info.param == Ending::killed         ? "Killed"
                                  : info.param == Ending::left_at_once ? "LeftAtOnce"
                                                                       : "Closed";
                         });

}  // namespace
}  // namespace kestrune
