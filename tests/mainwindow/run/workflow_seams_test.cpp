// The main window's record of workflow functions: every member is filled, so
// its runs are built, and each is the tool library's own.
#include <gtest/gtest.h>

#include "core/error.h"
#include "mainwindow/run/workflow_seams.h"
#include "support/test_support.h"
#include "tools/workflows/product_ratio.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The document names two SKUs while the folder holds a picture for S1 alone, so one row becomes a
// task and the other a report line. HOME and XDG_CONFIG_HOME are set before the call, which makes
// the Desktop created here the one that receives the batch folder.
TEST(WorkflowSeams, CustomNameBatchIsPreparedOnTheDesktop) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  fs::create_directories(dir / "Desktop");
  fs::create_directories(dir / "图");
  testing::write_file(dir / "图" / "s1.png", "p");
  testing::write_file(dir / "单.csv", "SKU货号,文字内容,定制ID\nS1,Anna,A1\nS2,Bo,B1\n");

  const batch::WorkflowSeams seams = make_workflow_seams();
  ASSERT_TRUE(seams.prepare_batch);
  batch::CustomNameRequest request;
  request.document = (dir / "单.csv").string();
  request.image_root = (dir / "图").string();
  request.template_text = "换成 {{name}}";
  request.storage_mode = "总文件夹";
  const batch::CustomNameBatch b = seams.prepare_batch(request);
  EXPECT_EQ(b.batch_dir.parent_path(), dir / "Desktop");
  EXPECT_EQ(b.output_dir, b.batch_dir / "生成结果");
  ASSERT_EQ(b.tasks.size(), 1u);
  // The placeholder takes the row's text with double quotes around it, so Anna turns the template
  // into 换成 "Anna".
  EXPECT_EQ(b.tasks[0]["base_prompt"], "换成 \"Anna\"");
  // The report covers both rows, the matched one included. S2 is entry 1 and carries row 3,
  // because the header is row 1 of the sheet. Comparing the dumped text checks the order of the
  // keys as well as their values.
  ASSERT_EQ(b.report.size(), 2u);
  EXPECT_EQ(b.report[1].dump(),
            ojson::parse(R"({"sheet":"单","row":3,"SKU货号":"S2","文字内容":"Bo","定制ID":"B1","source":"",)"
                         R"("状态":"未找到文件名完全对应SKU货号的图片"})")
                .dump());

  // A refusal is the preparation's own sentence.
  request.document = (dir / "单.xls").string();
  // The .xls file was never written, so this sentence can come only from the name's extension,
  // judged ahead of any complaint about a missing file.
  try {
    seams.prepare_batch(request);
    ADD_FAILURE() << "prepared";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "请选择 XLSX、XLSM 或 CSV 定制文档；旧 XLS 请先另存为 XLSX。");
  }
}

TEST(WorkflowSeams, EveryFunctionIsFilled) {
  EXPECT_NO_THROW(batch::required(make_workflow_seams()));
}

TEST(WorkflowSeams, TheRatioResolverIsTheRecognition) {
  const batch::WorkflowSeams seams = make_workflow_seams();
  ASSERT_TRUE(seams.product_ratio_resolver);
  const auto resolver = seams.product_ratio_resolver(
      batch::RatioResolverArgs{"https://relay.example/v1/chat/completions", "", "gpt-5.6-sol", nullptr});
  // The seam hands back a base pointer. The cast shows which class is behind it, and fails for a
  // null pointer too.
  ASSERT_TRUE(std::dynamic_pointer_cast<tools::ProductRatioResolver>(resolver));
  // Without a key it says so.
  testing::TempDir dir;
  testing::write_file(dir / "p.jpg", "x");
  try {
    resolver->resolve(dir / "p.jpg");
    ADD_FAILURE() << "resolved";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "自动尺寸识别暂不可用，请手动选择尺寸。");
  }
}

TEST(WorkflowSeams, TableRunnerDesignsAreTheGeneratorsOwn) {
  const batch::WorkflowSeams seams = make_workflow_seams();
  ASSERT_TRUE(seams.generate_entry_bytes);
  // A stopped run shows the generator at work without a request: its own stop.
  batch::EntryBytesRequest request;
  const ojson settings = ojson::object();
  // The request holds only a pointer, so settings must outlive the call below.
  request.settings = &settings;
  request.stop_event = std::make_shared<platform::StopEvent>();
  request.stop_event->set();
  try {
    seams.generate_entry_bytes(request);
    ADD_FAILURE() << "designed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "任务已停止");
    EXPECT_EQ(e.explicit_code(), "E-STOPPED");
  }
}

}  // namespace
}  // namespace kestrune
