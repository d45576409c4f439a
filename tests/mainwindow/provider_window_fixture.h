#pragma once
// The real main window under Xvfb with its image route pointed at a loopback
// provider that answers every edit and generation with a picture, two
// product photographs in an input folder, recorded dialogs, and the event
// loop run until a run's results are in. For the tests that start real runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/provider_fake.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"

namespace kestrune::testing {

// Half of an image reply: the status is 200 and the body stops mid-string.
inline ProviderReply cut_short_reply() {
  ProviderReply reply;
  reply.body = R"({"created": 1, "data": [{"b64_json": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB)";
  return reply;
}

// A complete reply whose image is text ("not a picture").
inline ProviderReply not_a_picture_reply() {
  return ProviderReply::json({{"created", 1}, {"data", {{{"b64_json", "bm90IGEgcGljdHVyZQ=="}}}}});
}

// The ways an image provider fails a run's requests, and the code each
// leaves: every request fails, except in the last kind, where only the
// requests of one photo or prompt fail (the test chooses which).
struct FailureKind {
  const char* name;
  ProviderReply reply;
  std::string code;
  bool only_some = false;
};
inline std::vector<FailureKind> image_failure_kinds() {
  return {
      {"key refused", ProviderReply::error(401, "Incorrect API key provided"), "HTTP-401"},
      {"service failed", ProviderReply::error(500, "upstream failed"), "HTTP-500"},
      {"body cut short", cut_short_reply(), "E-RESPONSE-INCOMPLETE"},
      {"no picture", not_a_picture_reply(), "E-RESULT-NOT-IMAGE"},
      {"only some fail", ProviderReply::error(500, "upstream failed"), "HTTP-500", true},
  };
}

// Whether `text` holds a Chinese character (a reason in words, not a code).
inline bool holds_chinese(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0xE4; });
}

class ProviderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(display_available(), "no display");
    keys_.set("QVRN_IMAGE_API_KEY", "sk-route");
    fake_.set_standing(PROVIDER_EDITS_PATH, ProviderReply::image());
    fake_.set_standing(PROVIDER_GENERATIONS_PATH, ProviderReply::image());
    std::filesystem::create_directories(input_dir());
    for (const char* name : {"杯子.png", "花瓶.png"})
      write_file(input_dir() / name, png_of(solid(64, 48, {200, 40, 40})));

    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }
  // After the window applied its own runtime configuration.
  void use_fake_route() {
    routes_.use(ojson{{"r1", fake_route(fake_)}}, "r1");
    settle();
  }
  void TearDown() override {
    if (!app_) return;
    // Every run ends before the fake and the folders go.
    pump_until([&] { return !app_->run_control().worker_alive(); }, std::chrono::seconds(60));
    app_.reset();
  }

  // The editor's image-to-image run on the input and output folders, with one
  // prompt and `concurrency` requests at a time.
  void choose_image_to_image(int concurrency) {
    namespace names = window_names;
    auto& vars = app_->variables();
    vars.set(names::WORK_MODE_VAR, "图生图");
    app_->work_modes().apply();
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
    vars.set(names::STORAGE_MODE_VAR, "总文件夹");
    vars.set(names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词");
    vars.set(names::CONCURRENCY_VAR, std::to_string(concurrency));
    app_->window_settings().set_prompt_values({"白色背景，柔和光线"});
  }
  // The editor's text-to-image run into `output` with the prompt box holding
  // `prompts` and `count` prompts asked for, PNG files.
  void choose_text_to_image(const std::filesystem::path& output, const std::string& prompts, int count) {
    namespace names = window_names;
    auto& vars = app_->variables();
    vars.set(names::OUTPUT_DIR_VAR, output.string());
    vars.set(names::WORK_MODE_VAR, "文生图");
    app_->work_modes().apply();
    vars.set(names::FORMAT_VAR, "png");
    vars.set(names::TEXT_PROMPT_COUNT_VAR, std::to_string(count));
    app_->tk().eval({*app_->widget(names::TEXT_PROMPT_TEXT), "delete", "1.0", "end"});
    app_->tk().eval({*app_->widget(names::TEXT_PROMPT_TEXT), "insert", "1.0", prompts});
  }
  // The iron-art playbook of the pattern-remix entrance, filled by opening it,
  // with two of its built-in styles selected in multiple mode: two tasks per
  // photograph of the input folder, written into `output` (the output folder
  // unless given), `concurrency` requests at a time.
  void open_iron_art_playbook(int concurrency, std::optional<std::filesystem::path> output = std::nullopt) {
    namespace names = window_names;
    const size_t entrance = entrance_index("pattern_remix");
    ASSERT_LT(entrance, app_->entrance_catalog()->tables()->img2img_methods.size());
    app_->pages().workspace()->open_img2img_playbook(entrance, 1, "铁艺画裂变");
    settle();
    workspace::TaskPage& page = app_->pages().workspace()->task_page();
    auto& vars = app_->variables();
    vars.set("task_style_select_mode_var", "多选");
    page.change_task_style_select_mode();
    page.select_task_style(1);
    page.select_task_style(2);
    ASSERT_EQ(page.task_selected_style_indices(), (std::vector<long long>{1, 2}));
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::OUTPUT_DIR_VAR, output.value_or(output_dir()).string());
    vars.set(names::STORAGE_MODE_VAR, "总文件夹");
    vars.set(names::CONCURRENCY_VAR, std::to_string(concurrency));
    settle();
  }
  // The position of the entrance `id` among the task page's entrances; their
  // count when there is none.
  size_t entrance_index(const std::string& id) const {
    const auto& rows = app_->entrance_catalog()->tables()->img2img_methods;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return i;
    return rows.size();
  }
  std::filesystem::path input_dir() const { return work_.path() / "输入"; }
  std::filesystem::path output_dir() const { return work_.path() / "输出"; }

  void settle() {
    for (int i = 0; i < 10; ++i) {
      app_->tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      app_->tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // The results saved below `folder`.
  std::vector<std::filesystem::path> saved(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
      // The unfinished photos that a batch gathers at its end are no results.
      if (e.is_regular_file() && (e.path().extension() == ".jpg" || e.path().extension() == ".png") &&
          !e.path().parent_path().filename().string().starts_with("未完成图片"))
        out.push_back(e.path());
    return out;
  }
  // The line after the current run log's opening line: the first of the run.
  std::string first_run_log_line() {
    const auto file = app_->current_run_log_file();
    if (!file) return {};
    std::ifstream in(*file);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // What a failing run left: its files, the log pane, the run log, dialogs.
  std::string dialog_text() {
    std::string out;
    for (const auto& p : saved(output_dir())) out += "FILE " + p.string() + "\n";
    out += "PANE " + app_->tk().eval({*app_->widget(window_names::LOG_TEXT), "get", "1.0", "end"}) + "\n";
    if (auto f = app_->current_run_log_file()) {
      std::ifstream in(*f);
      out += "RUNLOG " + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    for (const auto& c : dialogs_->calls) out += c.kind + " " + c.title + " " + c.message + "\n";
    return out;
  }

  KeyGuard keys_;
  RoutesGuard routes_;
  ProviderFake fake_;
  TempDir runtime_;
  TempDir work_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

// The window's editor page shown and its runs sent to the loopback fake's
// route: where every run test of the editor starts.
class ProviderEditorTest : public ProviderWindowTest {
 protected:
  void SetUp() override {
    ProviderWindowTest::SetUp();
    if (!app_) return;
    app_->pages().workspace()->show_editor();
    use_fake_route();
  }
};

}  // namespace kestrune::testing
