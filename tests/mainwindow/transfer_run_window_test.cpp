// The garment transfer and reference render from the main window: the
// window's record of workflow functions holds the real ones, and a run
// started from the garment transfer entrance that the catalogue hook adds
// passes the reference check and sends every product's front stage, then
// the later stages made from the saved fronts.
#include <gtest/gtest.h>

#include "core/error.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/run/workflow_seams.h"
#include "tools/workflows/print_transfer.h"
#include "tools/workflows/transfer_pipeline.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;
namespace tp = tools::transfer_pipeline;

// Calls each function through the record and checks its result, so a slot filled with the wrong
// function fails here as well as an empty one.
TEST(TransferSeams, TheWorkflowFunctionsAreTheRealOnes) {
  const batch::WorkflowSeams seams = make_workflow_seams();
  testing::TempDir dir;
  // One folder plays two parts below: the reference folder for the stages, where 正面.png is the
  // front picture, and a base photo folder that must be refused because it holds two pictures.
  testing::write_file(dir / "正面.png", "x");
  testing::write_file(dir / "底图.jpg", "x");
  GenerationTask task = ojson::object();
  task["group_index"] = 1;
  task["refs"] = ojson::array({"/in/p.png"});
  task["base_name"] = "p";
  task["base_prompt"] = "正面";

  // Stops the test on an unset slot, since the lines below call straight through each of them.
  ASSERT_TRUE(seams.expand_tasks && seams.stage_prompt && seams.base_photo && seams.transfer_prompt &&
              seams.expand_reference_tasks);
  // The same task given twice shares group_index 1, and its second copy comes back as a "result"
  // stage; two tasks in give two stages out.
  const auto stages = seams.expand_tasks({task, task}, dir.path().string());
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[1]["pipeline_stage"], "result");
  EXPECT_EQ(seams.stage_prompt(stages[1], "1x2"), "正面\n输出尺寸：1x2像素。");
  // Compared with the direct call rather than a fixed text, so the wording can change without
  // breaking this test.
  EXPECT_EQ(seams.transfer_prompt(""), tools::print_transfer::transfer_prompt(""));
  // EXPECT_THROW would check only the type; catching the error lets its exact text be compared.
  try {
    seams.base_photo(dir.path().string());
    ADD_FAILURE() << "two pictures accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "E-MOCKUP-BASE：产品底图文件夹必须只放1张图片，避免选错底图");
  }
  // The references go in as r2, r1 and come out with r1 first, so the numbering follows the names
  // and not the given order. One task by two references makes two renders, and the reference
  // stands ahead of the task's own picture in refs.
  const auto renders = seams.expand_reference_tasks({task}, {dir / "r2.png", dir / "r1.png"});
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_EQ(renders[0]["base_name"], "p_参考01");
  EXPECT_EQ(renders[0]["refs"][0], (dir / "r1.png").string());
}

// A test first creates references(), then calls open_preset() and start(). The helpers only drive
// the window; dialogs_, fake_ and the output folder show what came of it.
class TransferWindowRun : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    // A catalogue without entrances: the garment transfer hook adds its own.
    testing::write_file(runtime_.path() / "entry_catalog.json", R"({"version": 2, "categories": []})");
    // The catalogue has to be on disk before the base builds the window. The base can leave app_
    // null, so the fake route is set only when there is a window.
    testing::ProviderWindowTest::SetUp();
    if (app_) use_fake_route();
  }
  fs::path references() const { return work_.path() / "参考图"; }

  // The preset style of the entrance's playbook, the folders and `reference_dir` typed in.
  void open_preset(const std::string& reference_dir) {
    const size_t entrance = entrance_index("transfer_pipeline");
    // Guards the index used next. An ASSERT returns from this helper alone, so callers must look
    // at HasFatalFailure() before they go on.
    ASSERT_LT(entrance, app_->entrance_catalog()->tables()->img2img_methods.size());
    app_->pages().workspace()->open_img2img_playbook(entrance, 1, "通用服装转印");
    settle();
    workspace::TaskPage& page = app_->pages().workspace()->task_page();
    page.select_task_style(1);
    ASSERT_EQ(page.task_selected_style_indices(), std::vector<long long>{1});
    auto& vars = app_->variables();
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
    vars.set(names::STORAGE_MODE_VAR, "总文件夹");
    // With room for eight at once, the number of workers does not hold the later stages back;
    // fronts go first only because the run orders them so.
    vars.set(names::CONCURRENCY_VAR, "8");
    // Set exactly as given: both tests pad the path with spaces to show that the run copes with
    // them.
    vars.set(std::string(workspace::TASK_REFERENCE_DIR_VAR), reference_dir);
    settle();
  }
  void start() {
    // A real press on the button goes through its Tk binding, so the wiring is tested along with
    // the handler.
    app_->tk().eval(
        {"event", "generate", app_->pages().workspace()->task_page().button("task_start_btn").path(), "<Button-1>"});
    settle();
  }
};

TEST_F(TransferWindowRun, AnEmptyReferenceFolderIsRefusedAtStart) {
  // The folder exists but is empty, so the refusal is about its pictures and not about a missing
  // path.
  fs::create_directories(references());
  open_preset("  " + references().string() + " ");
  if (HasFatalFailure()) return;
  start();
  ASSERT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_EQ(dialogs_->calls[0].title, "流程参考图");
  EXPECT_EQ(dialogs_->calls[0].message, "参考图文件夹缺少可用正面图片：支持正面.jpg或按文件名顺序识别1.jpg、2.jpg等");
  // Refused before any work: no worker is left running and the fake service got no request.
  EXPECT_FALSE(app_->run_control().worker_alive());
  EXPECT_EQ(fake_.post_count(), 0u);
}

TEST_F(TransferWindowRun, TheEntranceRunsFrontStagesThenLaterStages) {
  fs::create_directories(references());
  // The two references differ in size, 30x20 and 20x30, so each can be told apart inside the
  // requests by its dimensions alone.
  testing::write_file(references() / "正面.png", testing::png_of(testing::solid(30, 20, {1, 2, 3})));
  testing::write_file(references() / "背面.png", testing::png_of(testing::solid(20, 30, {1, 2, 3})));
  open_preset(" " + references().string());
  if (HasFatalFailure()) return;
  start();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();

  // Two products by the style's four prompts.
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && saved(output_dir()).size() >= 8; }))
      << dialog_text();
  // The wait ends at eight or more files; this line rules out extra ones.
  EXPECT_EQ(saved(output_dir()).size(), 8u);
  const auto requests = fake_.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(requests.size(), 8u) << dialog_text();
  int fronts = 0, backs = 0, results = 0;
  // Sorts the requests by prompt in the order they arrived, and decodes each attached file to get
  // its size, as the fields carry only bytes.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::string prompt;
    std::vector<std::string> sizes;
    for (const auto& field : requests[i].fields) {
      if (field.name == "prompt") prompt = field.data;
      if (!field.is_file()) continue;
      vips::VImage image = vips::VImage::new_from_buffer(field.data.data(), field.data.size(), "");
      sizes.push_back(std::to_string(image.width()) + "x" + std::to_string(image.height()));
    }
    SCOPED_TRACE(prompt);
    if (prompt.starts_with(std::string(tp::FRONT))) {
      // Both fronts are sent before any later stage.
      EXPECT_LT(i, 2u);
      ASSERT_EQ(sizes.size(), 2u);
      // The front reference comes first and the product picture second.
      EXPECT_EQ(sizes[0], "30x20");
      EXPECT_EQ(sizes[1], "64x48");
      ++fronts;
    } else if (prompt.find(std::string(tp::BACK_ROLE_LOCK)) != std::string::npos) {
      ASSERT_EQ(sizes.size(), 2u);
      // The back reference comes second; the size of the first picture is left unchecked.
      EXPECT_EQ(sizes[1], "20x30");
      ++backs;
    } else {
      // No side pictures: the side stages send the front result alone.
      EXPECT_EQ(sizes.size(), 1u);
      ++results;
    }
  }
  // Two products by four prompts make eight requests: 2 fronts, 2 backs and 4 others.
  EXPECT_EQ(fronts, 2);
  EXPECT_EQ(backs, 2);
  EXPECT_EQ(results, 4);
}

}  // namespace
}  // namespace kestrune
