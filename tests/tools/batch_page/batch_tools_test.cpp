// The batch page's tool table: every task the page offers has a record that
// builds its form, checks its settings and runs it, and a mode outside the
// table is refused in words. Without a display: no record is called that
// needs Tk.
#include "tools/batch_page/batch_tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "support/test_support.h"
#include "tools/batch_page/batch_image_state.h"
#include "tools/batch_page/batch_tables.h"

namespace kestrune::tools::batch_page {
namespace {

TEST(BatchToolsTest, EveryTaskHasOneRecordWithAFormAValidationAndARun) {
  std::vector<std::string> modes;
  for (const BatchTool& tool : batch_tools()) {
    modes.emplace_back(tool.mode);
    EXPECT_NE(tool.form, nullptr) << tool.mode;
    EXPECT_NE(tool.read, nullptr) << tool.mode;
    EXPECT_NE(tool.list, nullptr) << tool.mode;
    EXPECT_NE(tool.validate, nullptr) << tool.mode;
    EXPECT_NE(tool.output, nullptr) << tool.mode;
    EXPECT_NE(tool.run, nullptr) << tool.mode;
    EXPECT_EQ(find_batch_tool(tool.mode), &tool) << tool.mode;
    if (tool.card != NO_CARD) {
      EXPECT_EQ(mode_of_card(tool.card), tool.mode);
    }
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"rename", "format", "resize", "circle", "group", "table_runner"}));
  // Every card but the name search's opens a task of the table.
  std::set<std::string> opened;
  for (std::size_t card = 0; card < MODES.size(); ++card) {
    if (card == NAME_SEARCH_CARD) {
      EXPECT_EQ(mode_of_card(card), "");
      continue;
    }
    ASSERT_NE(find_batch_tool(mode_of_card(card)), nullptr) << card;
    opened.emplace(mode_of_card(card));
  }
  EXPECT_EQ(opened.size(), MODES.size() - 1);
  EXPECT_EQ(mode_of_card(NO_CARD), "");
}

TEST(BatchToolsTest, AModeOutsideTheTableIsRefusedInWords) {
  for (const char* mode : {"blur", "", "Rename", "rename "}) {
    EXPECT_EQ(find_batch_tool(mode), nullptr) << mode;
    EXPECT_EQ(unknown_tool_text(mode), std::string("没有这个批量任务：") + mode + "。");
    EXPECT_EQ(propose_output(mode, "/photos/夏季"), "/photos/夏季") << mode;
    EXPECT_TRUE(folder_layout(mode).output_card) << mode;
  }
}

// What each record's check refuses and where its outputs go, with the
// settings as a start reads them off the form.
TEST(BatchToolsTest, EachRecordChecksItsOwnSettingsAndNamesItsOutputFolder) {
  struct Case {
    std::string mode;
    std::function<void(BatchJob&)> form;
    std::string refusal_title;  // empty: accepted
    std::string output;         // the folder the run writes to; empty: not compared
  };
  const std::vector<Case> cases = {
      {"rename", {}, "", "/photos"},
      {"format", {}, "", "/photos"},
      {"circle", {}, "", "/photos/圆形顶格调整完成"},
      {"circle", [](BatchJob& j) { j.output = "/elsewhere"; }, "", "/elsewhere"},
      {"group", [](BatchJob& j) { j.group_count = "3"; }, "", "/photos"},
      {"group", [](BatchJob& j) { j.group_count = "0"; }, "分组参数", ""},
      {"group", [](BatchJob& j) { j.group_count = "1.5"; }, "分组参数", ""},
      {"resize", [](BatchJob& j) { j.resize_mode = "按百分比", j.percent = "50"; }, "", "/photos"},
      {"resize", [](BatchJob& j) { j.resize_mode = "按百分比", j.percent = "10000.5"; }, "尺寸无效", ""},
      {"resize", [](BatchJob& j) { j.resize_mode = "指定宽高", j.width = "800", j.height = ""; }, "尺寸无效", ""},
      {"table_runner", {}, "", ""},
  };
  for (const Case& c : cases) {
    const BatchTool* tool = find_batch_tool(c.mode);
    ASSERT_NE(tool, nullptr) << c.mode;
    BatchJob job;
    job.mode = c.mode;
    job.source = job.output = "/photos";
    if (c.form) c.form(job);
    const auto refusal = tool->validate(job);
    EXPECT_EQ(refusal ? refusal->title : "", c.refusal_title) << c.mode;
    if (!refusal && !c.output.empty()) {
      EXPECT_EQ(tool->output(job), c.output) << c.mode;
    }
  }
  // A checked grouping carries its count and a checked resize its size.
  BatchJob group;
  group.group_count = " 7 ";
  ASSERT_FALSE(find_batch_tool("group")->validate(group));
  EXPECT_EQ(group.groups, 7);
  BatchJob resize;
  resize.resize_mode = "指定宽高", resize.width = "640", resize.height = "480";
  ASSERT_FALSE(find_batch_tool("resize")->validate(resize));
  EXPECT_EQ(resize.resize.width, 640);
  EXPECT_EQ(resize.resize.height, 480);
  // The table runner's designs go into a task folder of their own.
  BatchJob runner;
  runner.output = "/photos";
  const fs::path folder = find_batch_tool("table_runner")->output(runner);
  EXPECT_EQ(folder.parent_path(), "/photos");
  EXPECT_EQ(folder.filename().string().rfind(std::string(RUNNER_TASK_PREFIX), 0), 0u) << folder;
}

// Each converting record turns what the form held into what its files
// become: the chosen format, the checked size, the circle's alignment, each
// with its own end line.
TEST(BatchToolsTest, EachConvertingRecordRunsWhatItsFormSays) {
  imaging::ensure_image_library();
  struct Case {
    std::string mode;
    std::function<void(BatchJob&)> form;
    std::string written;
    int width, height;
    std::string end_line;
  };
  const std::vector<Case> cases = {
      {"format", [](BatchJob& j) { j.output_format = OutputFormat::webp; }, "p.webp", 40, 30,
       "任务结束：成功 1 张，未完成 0 张。"},
      {"format", [](BatchJob& j) { j.output_format = OutputFormat::bmp; }, "p.bmp", 40, 30,
       "任务结束：成功 1 张，未完成 0 张。"},
      {"resize", [](BatchJob& j) { j.resize_mode = "按百分比", j.percent = "50"; }, "p.png", 20, 15,
       "任务结束：成功 1 张，未完成 0 张。"},
      {"resize", [](BatchJob& j) { j.resize_mode = "指定宽高", j.width = "10", j.height = "12", j.resize.ratio = false; },
       "p.png", 10, 12, "任务结束：成功 1 张，未完成 0 张。"},
      {"circle", {}, "p.png", -1, -1, "任务结束：调整并保存 1 张，原图输出 0 张，未输出 0 张。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.written);
    testing::TempDir dir;
    const fs::path source = dir / "src";
    fs::create_directories(source);
    testing::write_file(source / "p.png", testing::png_of(testing::solid(40, 30, {255, 0, 0, 255})));
    const BatchTool* tool = find_batch_tool(c.mode);
    ASSERT_NE(tool, nullptr);
    BatchJob job;
    job.mode = c.mode;
    job.source = source;
    job.output = dir / "out";
    if (c.form) c.form(job);
    ASSERT_FALSE(tool->validate(job));
    const fs::path output = tool->output(job);
    platform::StopEvent never;
    EXPECT_EQ(tool->run(job, {source / "p.png"}, output, never, {}), c.end_line);
    ASSERT_TRUE(fs::exists(output / c.written));
    if (c.width < 0) continue;  // the circle's size is the subject's own
    const vips::VImage image = testing::load(testing::read_file(output / c.written));
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
  }
}

}  // namespace
}  // namespace kestrune::tools::batch_page
