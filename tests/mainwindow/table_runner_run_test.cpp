// One table-runner run from the task page of the real main window under Xvfb,
// the route pointed at a loopback provider: a style whose pipeline is the
// table runner sends one extraction and one text layer per photo and saves a
// 1:6 design as the photo's result.
#include <gtest/gtest.h>

#include <atomic>

#include "imaging/image_bytes.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "tools/runner/runner_replies.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;

// Sets up a catalogue with a single table-runner style and a local provider that sorts requests
// into extractions and text layers, counts them and answers each with a fitting picture. The test
// opens that playbook, fills in the folders and presses the start button through a Tk event. It
// then pumps the window until the run is over and compares the counts and the saved images with
// two input photos.
class TableRunnerRunTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    // Written before the base SetUp so that the catalogue is already on disk when the window is
    // built.
    testing::write_file(runtime_.path() / "entry_catalog.json",
                        R"({"version": 2, "categories": [{"id": "print_extract", "name": "印花提取", "playbooks": [)"
                        R"({"name": "桌旗印花提取", "generation_pipeline": "table_runner_v1",)"
                        R"( "styles": [{"name": "桌旗设计", "prompt": "提取桌旗半幅"}]}]}]})");
    testing::ProviderWindowTest::SetUp();
    // The base SetUp can end without a window, and the steps after this need one.
    if (!app_) return;
    use_fake_route();
    fake_.set_responder(testing::PROVIDER_EDITS_PATH, [this](const testing::ProviderRequest& r) {
      const bool extraction = testing::is_runner_extraction(r);
      (extraction ? extractions_ : texts_) += 1;
      // The extraction answer is 336 by 1008, a 1:3 half; the text layer is a transparent square
      // with one opaque block.
      const vips::VImage picture =
          extraction ? testing::textured(336, 1008, 5)
                     : testing::solid(1024, 1024, {0, 0, 0, 0}).insert(testing::solid(500, 300, {30, 30, 200, 255}), 260, 360);
      return std::optional<testing::ProviderReply>(testing::runner_image_reply(testing::png_of(picture)));
    });
  }
  // Atomic because the responder may run on another thread than the test that reads the counts.
  std::atomic<int> extractions_{0}, texts_{0};
};

TEST_F(TableRunnerRunTest, ATableRunnerStyleSavesOneDesignPerPhoto) {
  const size_t entrance = entrance_index("print_extract");
  ASSERT_LT(entrance, app_->entrance_catalog()->tables()->img2img_methods.size());
  app_->pages().workspace()->open_img2img_playbook(entrance, 0, "桌旗印花提取");
  settle();
  workspace::TaskPage& page = app_->pages().workspace()->task_page();
  page.set_prompt_boxes({"提取桌旗半幅"});
  auto& vars = app_->variables();
  vars.set(names::INPUT_DIR_VAR, input_dir().string());
  vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
  vars.set(names::STORAGE_MODE_VAR, "总文件夹");
  vars.set(names::FORMAT_VAR, "png");
  settle();
  app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
  settle();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();

  // Both conditions are needed: an idle worker alone could mean it has not started, and two files
  // alone that it is still finishing.
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && saved(output_dir()).size() >= 2; },
                         std::chrono::seconds(120)))
      << dialog_text();
  EXPECT_EQ(extractions_.load(), 2) << dialog_text();
  EXPECT_EQ(texts_.load(), 2);
  for (const fs::path& file : saved(output_dir())) {
    SCOPED_TRACE(file.string());
    const std::string bytes = testing::read_file(file);
    EXPECT_EQ(imaging::sniff_image_format(bytes), imaging::ImageFormat::png);
    const vips::VImage design = testing::load(bytes);
    EXPECT_EQ(design.width(), 336);
    // Twice the 1008 height of the extracted half: 2016 / 336 = 6.
    EXPECT_EQ(design.height(), 2016);
  }
}

}  // namespace
}  // namespace kestrune
