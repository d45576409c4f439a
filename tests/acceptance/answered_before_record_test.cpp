// The driven program on a synchronous image route against the loopback
// provider, ended by a kill at the moment its request's recovery journal
// holds the reply with the picture while the batch record still says only
// that the request went out (the kill point "journal-answered" of the test
// build). Started again, the result is fetched from the journal without a
// request by whichever recovery the seller runs first, "继续取回旧结果" or
// "继续未完成", and counts as done for the other: nothing is listed
// unfinished, the photo stays where it is, the picture is in the output
// folder once, and the provider saw one request in all. The dialogs are
// answered with their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acceptance/image_batch_run.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProviderFake;
using testing::ProviderReply;

enum class First { retrieval, resume };

class AnsweredBeforeRecord : public ::testing::TestWithParam<First> {
 protected:
  fs::path input() const { return run_.dir() / "输入"; }
  fs::path output() const { return run_.dir() / "输出"; }
  fs::path photo() const { return input() / "商品31.png"; }

  std::vector<fs::path> pictures(bool set_aside) const {
    std::vector<fs::path> out;
    for (const fs::path& p : testing::files_under(output()))
      if (p.extension() == ".png" && p.string().find("KestruneAI任务记录") == std::string::npos &&
          (p.string().find("未完成图片_") != std::string::npos) == set_aside)
        out.push_back(p);
    return out;
  }
  std::string dump() {
    std::string out;
    for (const auto& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    return out + run_.drive("log").value_or("");
  }
  void retrieve() {
    fs::remove(run_.dir() / "dialogs.jsonl");
    ASSERT_EQ(run_.drive("press recover_results_btn", 30s), "ok");
    ASSERT_TRUE(testing::wait_driven_dialog(run_, "继续取回旧结果", 120s)) << dump();
    ASSERT_TRUE(testing::wait_driven_idle(run_, 120s)) << dump();
  }
  void resume() {
    fs::remove(run_.dir() / "dialogs.jsonl");
    ASSERT_EQ(run_.drive("press resume_btn", 30s), "ok");
    ASSERT_TRUE(testing::wait_driven_dialog(run_, "继续未完成任务？", 60s)) << dump();
    ASSERT_TRUE(testing::wait_driven_idle(run_, 180s)) << dump();
  }

  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_P(AnsweredBeforeRecord, AFetchedResultIsDoneForBothRecoveries) {
  ASSERT_TRUE(run_.display_ok());
  fs::create_directories(input());
  fs::create_directories(output());
  testing::write_file(photo(), testing::png_of(testing::solid(64, 48, {90.0, 140.0, 30.0})));
  const std::string photo_bytes = testing::read_file(photo());
  testing::write_image_batch_setup(run_, input(), output(), 1, "openai_image", fake_, "sk-acceptance-answered");
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, ProviderReply::image());

  // The first program ends itself at the kill point.
  run_.add_env("KESTRUNE_KILL_AT=journal-answered");
  const pid_t first = run_.start();
  ASSERT_TRUE(run_.wait_window(60000)) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  const int ended = run_.wait_exit(first, 120s);
  ASSERT_NE(ended, -1) << "the kill point was never reached\n" << dump();
  ASSERT_EQ(fake_.post_count(), 1u);
  ASSERT_TRUE(pictures(false).empty()) << "killed before the picture was saved";

  // The second program, without the kill point.
  run_.add_env("KESTRUNE_KILL_AT=");
  const pid_t second = run_.start();
  const auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  if (GetParam() == First::retrieval) {
    retrieve();
    const std::string answer = testing::driven_dialog(run_, "继续取回旧结果")->value("message", "");
    EXPECT_NE(answer.find("已取回1个结果"), std::string::npos) << answer;
    ASSERT_EQ(pictures(false).size(), 1u) << dump();
    resume();
    EXPECT_TRUE(testing::driven_dialog(run_, "任务已结束")) << dump();
  } else {
    resume();
    ASSERT_EQ(pictures(false).size(), 1u) << dump();
    retrieve();
  }
  const std::string log = run_.drive("log").value_or("");
  EXPECT_EQ(log.find("E-SUBMIT-UNCONFIRMED"), std::string::npos) << log;
  EXPECT_EQ(log.find("未完成："), std::string::npos) << log;
  EXPECT_EQ(fake_.post_count(), 1u) << dump();
  EXPECT_EQ(pictures(false).size(), 1u) << dump();
  EXPECT_TRUE(pictures(true).empty()) << dump();
  const std::string progress = testing::read_file(output() / "KestruneAI_任务进度.txt");
  EXPECT_NE(progress.find("未完成：0\n"), std::string::npos) << progress;
  ASSERT_TRUE(fs::exists(photo())) << dump();
  EXPECT_EQ(testing::read_file(photo()), photo_bytes);

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, AnsweredBeforeRecord, ::testing::Values(First::retrieval, First::resume),
                         [](const auto& info) { return info.param == First::retrieval ? "RetrievalFirst" : "ResumeFirst"; });

}  // namespace
}  // namespace kestrune
