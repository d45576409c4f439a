// The driven program on a synchronous image route (the picture comes in the
// reply of the request itself) against the loopback provider, which reads
// every request and holds its reply. The program is killed while all eight
// requests are out: the provider has them (and would charge for them), no
// result reached the disk, and nothing is left to fetch. Started again with
// the same input, "开始批量生成" asks first, naming the eight tasks that may
// already be charged, and its default answer sends none of them again;
// "继续取回旧结果" then answers in the window what it found and why nothing
// could be fetched. The dialogs are answered with their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/held_image_batch.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using testing::ProviderFake;
using testing::ProviderReply;

constexpr int kPhotos = 8;

class RestartAfterKill : public testing::HeldImageBatchTest {
 protected:
  RestartAfterKill() : HeldImageBatchTest(kPhotos, kPhotos, "sk-acceptance-restart") {}

  bool wait_idle(std::chrono::seconds limit) { return testing::wait_driven_idle(run_, limit); }
  std::optional<json> dialog_titled(const std::string& title) { return testing::driven_dialog(run_, title); }
  bool wait_dialog(const std::string& title, std::chrono::seconds limit) {
    return testing::wait_driven_dialog(run_, title, limit);
  }
  size_t results_on_disk() {
    size_t n = 0;
    for (const fs::path& p : testing::files_under(output()))
      if (p.extension() == ".png" && p.string().find("KestruneAI任务记录") == std::string::npos) ++n;
    return n;
  }
  std::string dialog_dump() {
    std::string out;
    for (const json& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    return out + run_.drive("log").value_or("");
  }
};

TEST_F(RestartAfterKill, TheSameStartAsksFirstAndByDefaultSendsNothingAgain) {
  ASSERT_TRUE(run_.display_ok());
  write_setup();

  // The first process: every request out, then killed before any reply.
  pid_t first = run_.start();
  ASSERT_TRUE(run_.wait_window(60000)) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && held_.held() < kPhotos) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(held_.held(), static_cast<size_t>(kPhotos)) << dialog_dump();
  run_.kill_hard(first);
  // The provider finishes the work it was paid for; nobody takes the replies.
  held_.open();
  ASSERT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(kPhotos));
  ASSERT_EQ(results_on_disk(), 0u);

  // The second process: the same input started again.
  pid_t second = run_.start();
  auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  ASSERT_TRUE(wait_idle(120s)) << dialog_dump();
  // The default answer sent none of the eight again.
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(kPhotos)) << dialog_dump();
  const std::optional<json> asked = dialog_titled("可能重复扣费");
  ASSERT_TRUE(asked) << dialog_dump();
  EXPECT_EQ(asked->value("type", ""), "yesno");
  const std::string question = asked->value("message", "");
  EXPECT_NE(question.find("有8项上次已经发出"), std::string::npos) << question;
  EXPECT_NE(question.find("可能已经扣费"), std::string::npos) << question;
  EXPECT_NE(question.find("8项在结果送达前被中断，结果无法取回"), std::string::npos) << question;

  // "继续取回旧结果" says what it found and why none could be fetched.
  ASSERT_EQ(run_.drive("press recover_results_btn", 30s), "ok");
  ASSERT_TRUE(wait_dialog("继续取回旧结果", 60s)) << dialog_dump();
  const std::string answer = dialog_titled("继续取回旧结果")->value("message", "");
  EXPECT_NE(answer.find("找到8条待取回的记录"), std::string::npos) << answer;
  EXPECT_NE(answer.find("已取回0个结果"), std::string::npos) << answer;
  EXPECT_NE(answer.find("8条：请求发出后没有收到服务商的回复"), std::string::npos) << answer;
  EXPECT_EQ(fake_.post_count(), static_cast<size_t>(kPhotos)) << dialog_dump();
  EXPECT_EQ(results_on_disk(), 0u);

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

}  // namespace
}  // namespace kestrune
