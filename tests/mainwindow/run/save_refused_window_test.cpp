// A batch run of the real main window under Xvfb whose output folder stops
// taking writes while the run goes on: it goes read-only, or its disk fills,
// at the moment the provider answers the second photo (a hook in the fake's
// reply, so no timing decides which photo meets it). Each photo's log line
// tells what became of it in words with its code, the end lines say how many
// pictures were made and how the kept results come back without paying
// again, and the bar counts only what was made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "core/text_lines.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "records/result_recovery.h"
#include "support/file_access.h"
#include "support/small_disk.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

enum class Refusal { read_only, full };

class SaveRefusedWindowTest : public testing::ProviderWindowTest,
                              public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    use_fake_route();
  }
  void TearDown() override {
    testing::ProviderWindowTest::TearDown();
    // The test's own folder goes after the mount, whatever the test did to it.
    std::error_code ec;
    fs::permissions(output_dir(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

  std::string pane() { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); }
  std::string run_log() {
    const auto file = app_->current_run_log_file();
    if (!file) return {};
    std::ifstream in(*file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string status() { return app_->variables().get(workspace::TASK_STATUS_VAR); }
  double task_bar(const char* option) {
    return std::stod(app_->tk().eval({app_->pages().workspace()->task_page().path("task_progress"), "cget", option}));
  }

  testing::SmallDisk disk_{output_dir(), 8u << 20};
};

TEST_P(SaveRefusedWindowTest, EveryPhotoSaysWhatBecameOfItAndTheEndSaysHowToGetTheResults) {
  const Refusal refusal = GetParam();
  if (refusal == Refusal::full && !disk_.ok())
    GTEST_SKIP() << "a disk that fills needs a tmpfs of its own, which only root can mount here";
  std::optional<testing::PermissionBitsHold> bits;
  if (!disk_.ok()) {
    bits.emplace();
    ASSERT_TRUE(bits->ok());
  }
  // Two more photos: four tasks, one request at a time.
  for (const char* name : {"盘子.png", "碗.png"})
    testing::write_file(input_dir() / name, testing::png_of(testing::solid(64, 48, {40, 160, 40})));
  std::atomic<int> answered{0};
  std::atomic<bool> refused{false};
  fake_.set_responder(testing::PROVIDER_EDITS_PATH, [&](const testing::ProviderRequest&) {
    if (++answered == 2) refused = disk_.refuse_writes(refusal == Refusal::full);
    return std::optional<testing::ProviderReply>(testing::ProviderReply::image());
  });
  choose_image_to_image(1);
  app_->pages().workspace()->show_img2img_task();
  settle();
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); }, 120s)) << dialog_text();
  ASSERT_TRUE(refused.load()) << "the output folder could not be made to refuse writes";
  // The end reaches the page through the window's queue.
  ASSERT_TRUE(pump_until([&] {
    app_->pages().workspace()->refresh_now();
    return status().starts_with("生成任务");
  }, 30s)) << dialog_text();

  const std::string log = pane();
  const std::string file_log = run_log();
  ASSERT_EQ(saved(output_dir()).size(), 1u) << dialog_text();
  const std::string reason = refusal == Refusal::full ? "磁盘空间不足" : disk_.ok() ? "磁盘为只读，无法写入" : "没有访问权限";
  SCOPED_TRACE(dialog_text());
  const size_t sent = fake_.post_count(testing::PROVIDER_EDITS_PATH);
  EXPECT_EQ(sent, 2u);
  const auto lines_with = [](const std::string& body, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : text::splitlines(body))
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  };
  for (const std::string* where : {&log, &file_log}) {
    // The photo whose picture came back: the file it could not write, whole,
    // and the system's reason.
    const auto save_lines = lines_with(*where, "本地保存失败：");
    ASSERT_EQ(save_lines.size(), sent - 1);
    EXPECT_NE(save_lines[0].find("；图片未重新生成。原因：无法写入文件 " + output_dir().string() + "/生成图片_"),
              std::string::npos)
        << save_lines[0];
    EXPECT_NE(save_lines[0].find(reason + "（错误代码：E-SAVE）"), std::string::npos) << save_lines[0];
    // The photos never sent say so, with the folder's refusal.
    const auto unsent = lines_with(*where, "；未提交。");
    EXPECT_EQ(unsent.size(), 4 - sent);
    for (const std::string& line : unsent) {
      EXPECT_NE(line.find(reason), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with("（错误代码：E-NOT-SUBMITTED）")) << line;
    }
    EXPECT_EQ(where->find("仅提交一次"), std::string::npos);
    EXPECT_EQ(where->find("E-GENERATION"), std::string::npos);
  }
  // The end: one made of four, the kept results and how to save them.
  const std::string advice = "释放空间或改正文件夹权限后，点‘继续取回旧结果’保存，不会再次扣费";
  EXPECT_NE(status().find("完成 1 张，未完成 3 张"), std::string::npos) << status();
  EXPECT_NE(status().find(advice), std::string::npos) << status();
  EXPECT_NE(file_log.find(advice), std::string::npos);
  EXPECT_NE(file_log.find("批量任务结束"), std::string::npos);
  EXPECT_TRUE(lines_with(file_log, "生成任务").back().ends_with("] " + status()));
  EXPECT_EQ(task_bar("-value") / task_bar("-maximum"), 0.25);
  // The kept result is whole in its journal, and only it: the photos never
  // sent left none.
  size_t kept = 0;
  for (const fs::path& journal : list_journals())
    kept += testing::read_file(journal).find(output_dir().string()) != std::string::npos;
  EXPECT_EQ(kept, sent - 1);
}

INSTANTIATE_TEST_SUITE_P(SaveRefused, SaveRefusedWindowTest, ::testing::Values(Refusal::read_only, Refusal::full),
                         [](const auto& info) { return info.param == Refusal::full ? "DiskFull" : "ReadOnly"; });

}  // namespace
}  // namespace kestrune
