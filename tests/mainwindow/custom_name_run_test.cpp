// One custom-name run from the task page of the real main window under Xvfb,
// with the Desktop redirected into a temporary home and the route pointed at
// a loopback provider: an order workbook of four rows, two of them runnable,
// becomes a batch folder on the Desktop, exactly two requests each carrying
// the one SKU picture, and results named after the order IDs.
#include <gtest/gtest.h>

#include "mainwindow/provider_window_fixture.h"
#include "tools/custom_name/name_template.h"
#include "tools/custom_name/order_workbook_fixture.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;
namespace fx = tools::custom_name_batch::fixtures;

class CustomNameRunTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    // Before the window's threads exist: the Desktop is read from these.
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    fs::create_directories(desktop());
    // A catalogue without entrances: the custom-name hooks add theirs.
    testing::write_file(runtime_.path() / "entry_catalog.json", R"({"version": 2, "categories": []})");
    testing::ProviderWindowTest::SetUp();
    if (app_) use_fake_route();
  }
  fs::path home() const { return work_.path() / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }

  testing::EnvGuard env_;
};

TEST_F(CustomNameRunTest, FourOrderRowsGiveTwoRequestsAndTwoNamedResults) {
  const fs::path skus = work_.path() / "SKU图";
  fs::create_directories(skus);
  testing::write_file(skus / "mug-1.png", testing::png_of(testing::solid(40, 30, {10, 200, 10})));
  testing::write_file(skus / "vase-2.jpg", testing::jpeg_of(testing::solid(30, 40, {10, 10, 200})));
  const std::string cells =
      "<row r=\"1\">" + fx::is("A1", "SKU货号") + fx::is("B1", "文字内容") + fx::is("C1", "定制ID") + "</row>" +
      "<row r=\"2\">" + fx::is("A2", "MUG-1") + fx::is("B2", "Anna") + fx::is("C2", "单号1") + "</row>" +
      "<row r=\"3\">" + fx::is("A3", "vase-2") + fx::is("B3", "李雷") + fx::is("C3", "单号2") + "</row>" +
      "<row r=\"4\">" + fx::is("A4", "lamp-3") + fx::is("B4", "Cy") + fx::is("C4", "单号3") + "</row>" +
      "<row r=\"5\">" + fx::is("A5", "mug-1") + fx::is("C5", "单号4") + "</row>";
  const fs::path document = work_.path() / "订单.xlsx";
  testing::write_raw_zip(document, fx::book({{.name = "订单", .cells = cells}}));

  const size_t entrance = entrance_index("custom_name_batch");
  ASSERT_LT(entrance, app_->entry_catalog->tables()->img2img_methods.size());
  app_->workspace->open_img2img_playbook(entrance, 1, "原图定制改名字");
  settle();
  workspace::TaskPage& page = app_->workspace->task_page();
  // The first style reads the visible prompt box, as the user fills it.
  ASSERT_EQ(page.task_selected_style_indices(), std::vector<long long>{0});
  page.set_prompt_boxes({std::string(tools::custom_name_batch::DEFAULT_PROMPT)});
  auto& vars = app_->variables();
  vars.set(names::INPUT_DIR_VAR, skus.string());
  vars.set(names::STORAGE_MODE_VAR, "总文件夹");
  vars.set(std::string(workspace::CUSTOM_NAME_DOCUMENT_VAR), document.string());
  settle();

  app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
  settle();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();

  fs::path batch;
  ASSERT_TRUE(pump_until([&] {
    if (app_->worker_alive.load() || !fs::is_directory(desktop())) return false;
    for (const auto& e : fs::directory_iterator(desktop())) batch = e.path();
    return !batch.empty() && saved(batch / "生成结果").size() >= 4;
  })) << dialog_text();

  // Two requests, each with the one upload copy of its SKU picture.
  const auto requests = fake_.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(requests.size(), 2u) << dialog_text();
  std::vector<std::string> prompts;
  for (const auto& request : requests) {
    std::vector<std::string> files;
    for (const auto& field : request.fields) {
      if (field.is_file()) files.push_back(field.filename);
      if (field.name == "prompt") prompts.push_back(field.data);
    }
    EXPECT_EQ(files, std::vector<std::string>{"sku_original.png"});
  }
  std::sort(prompts.begin(), prompts.end());
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("\"Anna\""), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[1].find("\"李雷\""), std::string::npos) << prompts[1];

  // Results named after the IDs beside their check copies; the check list
  // lists all four rows; the output folder shows the batch's results.
  std::vector<std::string> names_saved;
  for (const fs::path& p : saved(batch / "生成结果")) names_saved.push_back(p.filename().string());
  std::sort(names_saved.begin(), names_saved.end());
  ASSERT_EQ(names_saved.size(), 4u) << dialog_text();
  EXPECT_EQ(names_saved[0].substr(0, 7), "单号1");
  EXPECT_EQ(names_saved[2].substr(0, 7), "单号2");
  EXPECT_TRUE(std::count(names_saved.begin(), names_saved.end(), "单号1_1.png"));
  EXPECT_TRUE(std::count(names_saved.begin(), names_saved.end(), "单号2_1.jpg"));
  const std::string list = testing::read_file(batch / "匹配检查清单.csv");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
  for (const char* status : {"待提交", "未找到文件名完全对应SKU货号的图片", "SKU货号、文字内容或定制ID为空"})
    EXPECT_NE(list.find(status), std::string::npos) << status;
  EXPECT_EQ(vars.get(names::OUTPUT_DIR_VAR), (batch / "生成结果").string());
}

}  // namespace
}  // namespace kestrune
