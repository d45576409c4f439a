// One custom-name run from the task page of the real main window under Xvfb,
// with the Desktop redirected into a temporary home and the route pointed at
// a loopback provider: an order workbook of four rows, two of them runnable,
// becomes a batch folder on the Desktop, exactly two requests each carrying
// the one SKU picture, and results named after the order IDs.
#include <gtest/gtest.h>

#include "core/settings_file.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "titles/page/title_writer_page.h"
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
    env_.set("LOCALAPPDATA", (home() / ".local").string());
    fs::create_directories(desktop());
    // A catalogue without entrances: the custom-name hooks add theirs.
    testing::write_file(runtime_.path() / "entry_catalog.json", R"({"version": 2, "categories": []})");
    testing::ProviderWindowTest::SetUp();
    if (app_) use_fake_route();
  }
  fs::path home() const { return work_.path() / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path skus() const { return work_.path() / "SKU图"; }
  fs::path document() const { return work_.path() / "订单.xlsx"; }

  // Four order rows, two of them runnable, and the SKU pictures of those two.
  void write_orders() {
    fs::create_directories(skus());
    testing::write_file(skus() / "mug-1.png", testing::png_of(testing::solid(40, 30, {10, 200, 10})));
    testing::write_file(skus() / "vase-2.jpg", testing::jpeg_of(testing::solid(30, 40, {10, 10, 200})));
    const std::string cells =
        "<row r=\"1\">" + fx::is("A1", "SKU货号") + fx::is("B1", "文字内容") + fx::is("C1", "定制ID") + "</row>" +
        "<row r=\"2\">" + fx::is("A2", "MUG-1") + fx::is("B2", "Anna") + fx::is("C2", "单号1") + "</row>" +
        "<row r=\"3\">" + fx::is("A3", "vase-2") + fx::is("B3", "李雷") + fx::is("C3", "单号2") + "</row>" +
        "<row r=\"4\">" + fx::is("A4", "lamp-3") + fx::is("B4", "Cy") + fx::is("C4", "单号3") + "</row>" +
        "<row r=\"5\">" + fx::is("A5", "mug-1") + fx::is("C5", "单号4") + "</row>";
    testing::write_raw_zip(document(), fx::book({{.name = "订单", .cells = cells}}));
  }
  // The custom-name playbook opened and filled as the seller fills it.
  void open_custom_name_page() {
    const size_t entrance = entrance_index("custom_name_batch");
    ASSERT_LT(entrance, app_->entrance_catalog()->tables()->img2img_methods.size());
    app_->pages().workspace()->open_img2img_playbook(entrance, 1, "原图定制改名字");
    settle();
  }
  void press_start() {
    app_->tk().eval(
        {"event", "generate", app_->pages().workspace()->task_page().button("task_start_btn").path(), "<Button-1>"});
    settle();
  }
  // The orders run from the custom-name page to their end; the batch folder.
  fs::path run_orders() {
    write_orders();
    open_custom_name_page();
    if (HasFatalFailure()) return {};
    workspace::TaskPage& page = app_->pages().workspace()->task_page();
    // The first style reads the visible prompt box, as the user fills it.
    EXPECT_EQ(page.task_selected_style_indices(), std::vector<long long>{0});
    page.set_prompt_boxes({std::string(tools::custom_name_batch::DEFAULT_PROMPT)});
    auto& vars = app_->variables();
    vars.set(names::INPUT_DIR_VAR, skus().string());
    vars.set(names::STORAGE_MODE_VAR, "总文件夹");
    vars.set(std::string(workspace::CUSTOM_NAME_DOCUMENT_VAR), document().string());
    settle();
    press_start();
    EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
    fs::path batch;
    EXPECT_TRUE(pump_until([&] {
      // Until the window has taken up the run's end, as the seller sees it.
      if (app_->workspace_run_view().worker_alive || !fs::is_directory(desktop())) return false;
      for (const auto& e : fs::directory_iterator(desktop())) batch = e.path();
      return !batch.empty() && saved(batch / "生成结果").size() >= 4;
    })) << dialog_text();
    return batch;
  }

  // The window closed as the seller closes it, and started again on the same
  // program folder.
  void close_and_start_again() {
    app_->request_close();
    ASSERT_FALSE(app_->tk().root_exists());
    app_.reset();
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    use_fake_route();
  }
  void open_garment_page() {
    const size_t entrance = entrance_index("transfer_pipeline");
    ASSERT_LT(entrance, app_->entrance_catalog()->tables()->img2img_methods.size());
    app_->pages().workspace()->open_img2img_playbook(entrance, 1, "通用服装转印");
    settle();
    app_->pages().workspace()->task_page().select_task_style(1);
    // What the page shows comes from the refresh, as a tick brings it.
    app_->pages().workspace()->refresh_now();
  }
  fs::path references() const { return work_.path() / "参考图"; }
  void write_references() {
    fs::create_directories(references());
    testing::write_file(references() / "正面.png", testing::png_of(testing::solid(30, 20, {1, 2, 3})));
    testing::write_file(references() / "背面.png", testing::png_of(testing::solid(20, 30, {1, 2, 3})));
  }
  std::string field(std::string_view variable) { return app_->variables().get(variable); }

  testing::EnvGuard env_;
};

TEST_F(CustomNameRunTest, FourOrderRowsGiveTwoRequestsAndTwoNamedResults) {
  const fs::path batch = run_orders();
  if (HasFailure()) return;
  auto& vars = app_->variables();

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

// The garment page opened after a custom-name batch: none of the batch's
// folders in its fields, none of its end on its status line and bar, and a
// start with only its reference folder filled sends nothing; with its own
// folders the run log's first line names them.
TEST_F(CustomNameRunTest, AGarmentPageOpenedAfterItTakesNoneOfItsFoldersNorItsEnd) {
  const fs::path batch = run_orders();
  if (HasFailure()) return;
  ASSERT_EQ(field(names::OUTPUT_DIR_VAR), (batch / "生成结果").string());
  const size_t sent = fake_.received(testing::PROVIDER_EDITS_PATH).size();
  ASSERT_EQ(sent, 2u);

  open_garment_page();
  if (HasFatalFailure()) return;
  workspace::TaskPage& page = app_->pages().workspace()->task_page();
  EXPECT_EQ(field(names::INPUT_DIR_VAR), "");
  EXPECT_EQ(field(names::OUTPUT_DIR_VAR), "");
  EXPECT_EQ(field(workspace::TASK_STATUS_VAR), "");
  EXPECT_EQ(field(workspace::TASK_PROGRESS_PERCENT_VAR), "0%");
  EXPECT_EQ(std::stod(app_->tk().eval({page.path("task_progress"), "cget", "-value"})), 0.0);

  write_references();
  app_->variables().set(std::string(workspace::TASK_REFERENCE_DIR_VAR), references().string());
  press_start();
  ASSERT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_EQ(dialogs_->calls[0].title, "缺少图片文件夹");
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), sent);

  dialogs_->calls.clear();
  auto& vars = app_->variables();
  vars.set(names::INPUT_DIR_VAR, input_dir().string());
  vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
  vars.set(names::STORAGE_MODE_VAR, "总文件夹");
  press_start();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && saved(output_dir()).size() >= 8; }))
      << dialog_text();
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), sent + 8);
  const auto log = app_->current_run_log_file();
  ASSERT_TRUE(log);
  // The line after the log's opening line, before any other of the run's.
  const std::string text = testing::read_file(*log);
  const size_t second = text.find('\n') + 1;
  const std::string first = text.substr(second, text.find('\n', second) - second);
  EXPECT_NE(first.find("本次使用的文件夹：图片文件夹 " + input_dir().string() + "；保存文件夹 " +
                       output_dir().string() + "；参考图文件夹 " + references().string()),
            std::string::npos)
      << first;

  // Back on the custom-name page, its SKU pictures come back.
  open_custom_name_page();
  EXPECT_EQ(field(names::INPUT_DIR_VAR), skus().string());
}

// The folders a custom-name batch ran with, and the window's own typed
// before it, are there after a look switch and a close; its Desktop folder is
// never the remembered output.
TEST_F(CustomNameRunTest, FoldersAreKeptAcrossACloseButNeverTheDesktopFallback) {
  auto& vars = app_->variables();
  vars.set(names::INPUT_DIR_VAR, input_dir().string());
  vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
  const fs::path batch = run_orders();
  if (HasFailure()) return;
  app_->apply_color_theme("light");
  close_and_start_again();
  if (HasFatalFailure()) return;

  const ojson stored = load_settings(runtime_.path());
  EXPECT_EQ(stored.value("input_dir", ""), input_dir().string()) << stored.dump(2);
  EXPECT_EQ(stored.value("output_dir", ""), output_dir().string()) << stored.dump(2);
  EXPECT_EQ(field(names::INPUT_DIR_VAR), input_dir().string());
  EXPECT_EQ(field(names::OUTPUT_DIR_VAR), output_dir().string());
  open_custom_name_page();
  EXPECT_EQ(field(names::INPUT_DIR_VAR), skus().string());
}

// Folders typed on the pages and closed, no run between, are there at the
// next start, each on its own page.
TEST_F(CustomNameRunTest, FoldersTypedOnThePagesAreKeptAtClose) {
  open_garment_page();
  if (HasFatalFailure()) return;
  auto& vars = app_->variables();
  vars.set(names::INPUT_DIR_VAR, input_dir().string());
  vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
  vars.set(std::string(workspace::TASK_REFERENCE_DIR_VAR), references().string());
  close_and_start_again();
  if (HasFatalFailure()) return;
  // The window's own output folder is the one every such page shares.
  EXPECT_EQ(field(names::OUTPUT_DIR_VAR), output_dir().string());
  open_garment_page();
  if (HasFatalFailure()) return;
  EXPECT_EQ(field(names::INPUT_DIR_VAR), input_dir().string());
  EXPECT_EQ(field(names::OUTPUT_DIR_VAR), output_dir().string());
  EXPECT_EQ(field(workspace::TASK_REFERENCE_DIR_VAR), references().string());
}

// With the home folder as the output folder, the works are the batch's
// results alone: neither the check copies of the seller's SKU pictures
// beside them nor the seller's own photos elsewhere in the home folder.
TEST_F(CustomNameRunTest, WorksAreOnlyThePicturesTheProgramMade) {
  testing::write_file(home() / "照片" / "自拍.jpg", testing::jpeg_of(testing::solid(30, 30, {9, 9, 9})));
  const fs::path batch = run_orders();
  if (HasFailure()) return;
  const fs::path results = batch / "生成结果";
  const std::set<std::string> made{(results / "单号1.jpg").string(), (results / "单号2.jpg").string()};
  app_->variables().set(names::OUTPUT_DIR_VAR, home().string());
  std::vector<std::string> listed;
  ASSERT_TRUE(pump_until([&] {
    listed = app_->pages().workspace()->all_output_paths();
    return std::all_of(made.begin(), made.end(),
                       [&](const std::string& p) { return std::count(listed.begin(), listed.end(), p) == 1; });
  })) << ojson(listed).dump(2);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
}

// The title writer's two folders, typed and closed, are there at the next
// start when its page is built again.
TEST_F(CustomNameRunTest, TheTitleWritersFoldersAreKeptAtClose) {
  const auto build_title_page = [this] {
    app_->pages().workspace()->title_writer();
    settle();
    return app_->pages().title_writer_page();
  };
  auto page = build_title_page();
  ASSERT_TRUE(page);
  app_->tk().eval({"set", page->variables().input, input_dir().string()});
  app_->tk().eval({"set", page->variables().output, output_dir().string()});
  page.reset();
  close_and_start_again();
  if (HasFatalFailure()) return;
  page = build_title_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value(page->variables().input), input_dir().string());
  EXPECT_EQ(page->value(page->variables().output), output_dir().string());
}

}  // namespace
}  // namespace kestrune
