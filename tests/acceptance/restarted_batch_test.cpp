// The driven program on a synchronous image route against the loopback
// provider, which answers the first requests at once and holds the others.
// The batch ends short of its end: killed while the held requests are out
// (they may be charged, their results are lost), or stopped by the seller
// while some are out and others not yet sent (those out are then answered
// and saved, the photos of the others set aside as unfinished). Started again with "开始批量生成" on the same input and output,
// the program asks first, naming how many results are already saved, and its
// default answer makes only what is missing: nothing saved is paid for again,
// and what the kill lost is held back as before. The dialogs are answered
// with their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "acceptance/image_batch_run.h"
#include "fakes/held_replies.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using testing::ProviderFake;
using testing::ProviderReply;

constexpr int kPhotos = 8;

struct CutShortEnding {
  const char* name;
  bool killed;          // else stopped with the stop button
  int concurrency;
  int answered_at_once;  // requests answered before the ending
  int out_at_ending;     // requests held when the batch ends
  int saved_before;      // results on disk once the first program is done
  int resent;            // requests the second start sends by default
};

class RestartedBatch : public ::testing::TestWithParam<CutShortEnding> {
 protected:
  // The provider finishes the work it was paid for, whoever still waits.
  void TearDown() override { held_.open(); }

  fs::path input() const { return run_.dir() / "输入"; }
  fs::path output() const { return run_.dir() / "输出"; }

  size_t results_on_disk() const {
    size_t n = 0;
    for (const fs::path& p : testing::files_under(output()))
      if (p.extension() == ".png" && p.string().find("KestruneAI任务记录") == std::string::npos &&
          p.string().find("未完成图片_") == std::string::npos)
        ++n;
    return n;
  }
  // The progress text says that many are saved: their completions are on
  // the batch's record.
  bool recorded_saved(int n) const {
    std::error_code ec;
    const fs::path progress = output() / "KestruneAI_任务进度.txt";
    return fs::exists(progress, ec) &&
           testing::read_file(progress).find("已完成：" + std::to_string(n) + "\n") != std::string::npos;
  }
  std::string dump() {
    std::string out;
    for (const json& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    out += run_.drive("log").value_or("");
    for (const fs::path& p : testing::files_under(run_.runtime_dir()))
      if (p.extension() == ".txt" || p.extension() == ".log") out += "\n--- " + p.string() + "\n" + testing::read_file(p);
    return out;
  }
  template <typename Done>
  bool wait_for(Done done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !done()) std::this_thread::sleep_for(20ms);
    return done();
  }

  testing::HeldReplies held_;
  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_P(RestartedBatch, StartedAgainItAsksAndMakesOnlyWhatIsMissing) {
  const CutShortEnding& e = GetParam();
  ASSERT_TRUE(run_.display_ok());
  fs::create_directories(input());
  fs::create_directories(output());
  for (int i = 1; i <= kPhotos; ++i)
    testing::write_file(input() / ("商品" + std::to_string(i) + ".png"),
                        testing::png_of(testing::solid(64, 48, {20.0 * i, 40.0, 200.0})));
  testing::write_image_batch_setup(run_, input(), output(), e.concurrency, "openai_image", fake_,
                                   "sk-acceptance-restarted");
  held_.hold(fake_, testing::PROVIDER_EDITS_PATH, ProviderReply::image(), e.answered_at_once);

  // The first program: some results saved, the rest out, then the ending.
  const pid_t first = run_.start();
  const auto first_window = run_.wait_window(60000);
  ASSERT_TRUE(first_window) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  ASSERT_TRUE(wait_for([&] { return recorded_saved(e.answered_at_once); }, 120s)) << dump();
  ASSERT_TRUE(wait_for([&] { return held_.held() == static_cast<size_t>(e.out_at_ending); }, 120s)) << dump();
  if (e.killed) {
    run_.kill_hard(first);
    held_.open();
  } else {
    ASSERT_EQ(run_.drive("press stop_btn", 30s), "ok");
    held_.open();
    ASSERT_TRUE(testing::wait_driven_idle(run_, 120s)) << dump();
    ASSERT_TRUE(run_.close_window(*first_window));
    ASSERT_EQ(run_.wait_exit(first, 60s), 0) << "the program did not end";
  }
  fs::remove(run_.dir() / "dialogs.jsonl");
  const int sent_before = e.answered_at_once + e.out_at_ending;
  ASSERT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(sent_before));
  ASSERT_EQ(results_on_disk(), static_cast<size_t>(e.saved_before)) << dump();

  // The second program: "开始" on the same input and output.
  const pid_t second = run_.start();
  const auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window the second time";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  ASSERT_TRUE(testing::wait_driven_idle(run_, 180s)) << dump();
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(sent_before + e.resent)) << dump();
  EXPECT_EQ(results_on_disk(), static_cast<size_t>(e.saved_before + e.resent)) << dump();
  const std::optional<json> asked = testing::driven_dialog(run_, "继续未完成的图片任务？");
  ASSERT_TRUE(asked) << dump();
  EXPECT_EQ(asked->value("type", ""), "yesno");
  const std::string question = asked->value("message", "");
  EXPECT_NE(question.find("已保存 " + std::to_string(e.saved_before) + " 张"), std::string::npos) << question;
  EXPECT_NE(question.find("点‘是’：只制作还没保存的图片"), std::string::npos) << question;
  EXPECT_NE(question.find("会再次付费"), std::string::npos) << question;
  // What the kill lost is asked about as before, and held back by default.
  EXPECT_EQ(testing::driven_dialog(run_, "可能重复扣费").has_value(), e.killed) << dump();


  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

// Killed with eight sent: four saved, four lost, none sent again. Stopped
// with six sent (two answered after the stop) and two never sent, whose
// photos the stop set aside as unfinished: none of the six is made again.
INSTANTIATE_TEST_SUITE_P(Endings, RestartedBatch,
                         ::testing::Values(CutShortEnding{"Killed", true, 8, 4, 4, 4, 0},
                                           CutShortEnding{"Stopped", false, 2, 4, 2, 6, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
