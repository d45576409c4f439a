// The driven program's text-to-image run on a loopback provider that answers
// the first requests at once and holds the others, killed while the held ones
// are out (they may be charged, their results are lost). Started again with
// "开始" on the same prompts and output, the program asks first, naming how
// many pictures are already saved, and its default answer makes only what is
// missing: nothing saved is paid for again, and what the kill lost is held
// back as before. The dialogs are answered with their default buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "acceptance/image_batch_run.h"
#include "fakes/held_replies.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using testing::ProviderFake;
using testing::ProviderReply;

const std::string kSevenPrompts = "红色茶杯\n\n蓝色花瓶\n\n绿色台灯\n\n黄色雨伞\n\n白色餐盘\n\n黑色水壶\n\n灰色背包";

class RestartedTextRun : public ::testing::Test {
 protected:
  void TearDown() override { held_.open(); }

  fs::path output() const { return run_.dir() / "输出"; }
  size_t pictures() const {
    size_t n = 0;
    for (const fs::path& p : testing::files_under(output())) n += p.extension() == ".png";
    return n;
  }
  // The window's log says `n` pictures are done: each is on the run's record
  // before its line.
  bool logged_done(size_t n) {
    const std::string log = run_.drive("log").value_or("");
    size_t count = 0;
    for (size_t at = log.find("完成：text2image_"); at != std::string::npos; at = log.find("完成：text2image_", at + 1))
      ++count;
    return count == n;
  }
  void write_setup() {
    fs::create_directories(output());
    // The route and its key as an image batch has them; the run is text to image.
    testing::write_image_batch_setup(run_, output(), output(), 3, "openai_image", fake_, "sk-acceptance-text");
    json settings = {{"work_mode", "文生图"},
                     {"output_dir", output().string()},
                     {"mode_prompts", {{"文生图", kSevenPrompts}}},
                     {"main_text_prompt_count", 7},
                     {"concurrency", 3},
                     {"format", "png"}};
    testing::write_file(run_.runtime_dir() / "settings.json", settings.dump(2));
  }
  std::string dump() {
    std::string out;
    for (const json& d : testing::driven_dialogs(run_)) out += d.dump() + "\n";
    out += run_.drive("log").value_or("");
    return out;
  }
  template <typename Done>
  bool wait_for(Done done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !done()) std::this_thread::sleep_for(20ms);
    return done();
  }
  size_t sent() const { return fake_.post_count(testing::PROVIDER_GENERATIONS_PATH); }

  testing::HeldReplies held_;
  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_F(RestartedTextRun, KilledThenStartedAgainItAsksAndMakesOnlyWhatIsMissing) {
  ASSERT_TRUE(run_.display_ok());
  write_setup();
  held_.hold(fake_, testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image(), 3);

  // The first program, three requests at a time: three pictures saved, the
  // next three requests out, the seventh prompt waiting for them, then a kill.
  const pid_t first = run_.start();
  ASSERT_TRUE(run_.wait_window(60000)) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  ASSERT_TRUE(wait_for([&] { return logged_done(3) && held_.held() == 3; }, 120s)) << dump();
  run_.kill_hard(first);
  held_.open();
  fs::remove(run_.dir() / "dialogs.jsonl");
  ASSERT_EQ(sent(), 6u);
  ASSERT_EQ(pictures(), 3u);

  // The second program: "开始" on the same prompts and output.
  const pid_t second = run_.start();
  const auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window the second time";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  ASSERT_TRUE(testing::wait_driven_idle(run_, 180s)) << dump();
  // What the kill lost is held back by default: only the prompt never sent
  // is paid for.
  EXPECT_EQ(sent(), 7u) << dump();
  EXPECT_EQ(pictures(), 4u) << dump();
  EXPECT_TRUE(testing::driven_dialog(run_, "可能重复扣费").has_value()) << dump();
  const std::optional<json> asked = testing::driven_dialog(run_, "继续未完成的图片任务？");
  ASSERT_TRUE(asked) << dump();
  EXPECT_EQ(asked->value("type", ""), "yesno");
  EXPECT_NE(asked->value("message", "").find("已保存 3 张"), std::string::npos) << asked->dump();

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

}  // namespace
}  // namespace kestrune
