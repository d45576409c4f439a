// The driven program on an asynchronous image route against the loopback
// provider, which names the task at once and answers every query
// "processing". The program is killed while it polls: the task is on record,
// no result on disk. Started again, "继续取回旧结果" fetches the result by GET
// and saves it; "继续未完成" then takes that task as done: no request reaches
// the provider, nothing is listed unfinished and the seller's photo stays
// where it is. The dialogs are answered with their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

class RetrievedThenResumed : public ::testing::Test {
 protected:
  fs::path input() const { return run_.dir() / "输入"; }
  fs::path output() const { return run_.dir() / "输出"; }
  fs::path photo() const { return input() / "商品27.png"; }
  std::string query_path() const { return ProviderFake::task_path(testing::PROVIDER_GENERATIONS_PATH, kTask); }

  std::vector<fs::path> results() const {
    std::vector<fs::path> out;
    for (const fs::path& p : testing::files_under(output()))
      if (p.extension() == ".png" && p.string().find("KestruneAI任务记录") == std::string::npos) out.push_back(p);
    return out;
  }
  bool any_unfinished_folder() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output(), ec))
      if (entry.path().filename().string().starts_with("未完成图片_")) return true;
    return false;
  }
  std::string dump() {
    std::string out;
    for (const auto& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    return out + run_.drive("log").value_or("");
  }

  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_F(RetrievedThenResumed, AResultTheRetrievalSavedIsDoneForTheResumedBatch) {
  ASSERT_TRUE(run_.display_ok());
  fs::create_directories(input());
  fs::create_directories(output());
  testing::write_file(photo(), testing::png_of(testing::solid(64, 48, {120.0, 40.0, 200.0})));
  const std::string photo_bytes = testing::read_file(photo());
  testing::write_image_batch_setup(run_, input(), output(), 1, "ruruzode_async", fake_, "sk-acceptance-retrieved");
  fake_.relay_task(testing::PROVIDER_EDITS_PATH, testing::PROVIDER_GENERATIONS_PATH, kTask,
                   {ProviderReply::task_status(kTask, "processing")});

  // The first process: the task created and polled, then killed.
  const pid_t first = run_.start();
  ASSERT_TRUE(run_.wait_window(60000)) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && fake_.get_count(query_path()) == 0) std::this_thread::sleep_for(20ms);
  ASSERT_GT(fake_.get_count(query_path()), 0u) << dump();
  run_.kill_hard(first);
  ASSERT_EQ(fake_.post_count(), 1u);
  ASSERT_TRUE(results().empty());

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
  EXPECT_FALSE(any_unfinished_folder()) << dump();
  ASSERT_TRUE(fs::exists(photo())) << dump();
  EXPECT_EQ(testing::read_file(photo()), photo_bytes);
  EXPECT_EQ(results().size(), 1u);

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

}  // namespace
}  // namespace kestrune
