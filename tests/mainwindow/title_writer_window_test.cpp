// The title writer page in the real main window under Xvfb: a run started
// and stopped from the page against the loopback chat fake, the runtime
// configuration renewing the page's models and keys, and real wheel turns
// over its choice boxes. The run's reports reach the page through the
// window's own UI queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/builtin_service.h"
#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_pump.h"
#include "platform/keystore.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "titles/page/title_writer_page.h"
#include "widgets/widget_support.h"
// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChatCompletionsFake;
using testing::ProviderReply;
using testing::ProviderRequest;

class TitleWriterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    saved_values_ = builtin_service();
    saved_keys_ = platform::KeyStore::instance().snapshot();
    for (const char* var : {"APPDATA", "LOCALAPPDATA", "HOME"}) env_.set(var, home_.path().string());
    write_models("页面模型", 1);
    const fs::path templates = fs::path(KESTRUNE_APP_BINARY).parent_path() / "title_templates";
    fs::copy(templates, runtime_.path() / "title_templates", fs::copy_options::recursive);
    fs::create_directories(input());
    for (int i = 1; i <= photos_; ++i) {
      const std::string name = std::to_string(i) + ".jpg";
      testing::write_file(input() / name, testing::jpeg_of(testing::photo(48, 32)));
    }
    fake_.set_standing(ChatCompletionsFake::title("Mug", "低风险"));

    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    tk().eval({"wm", "geometry", ".", "1400x900+0+0"});
    app_->pages().workspace()->show_title_writer();
    settle();
    page_ = app_->pages().title_writer_page();
    ASSERT_TRUE(page_);
    renew_keys("sk-window-0123456789");
  }
  void TearDown() override {
    if (app_) {
      // Every run ends before the fake and the folders go.
      release_held();
      pump_until([&] { return !running(); }, 60s);
      page_.reset();
      app_.reset();
    }
    if (saved_values_) replace_builtin_service(*saved_values_);
    platform::KeyStore::instance().clear();
    for (const auto& [k, v] : saved_keys_) platform::KeyStore::instance().set(k, v);
  }

  ui::Tk& tk() { return app_->tk(); }
  std::string eval(const ui::Words& words) { return tk().eval(words); }
  const titles::TitleWriterWidgets& w() { return page_->widgets(); }
  const titles::TitleWriterVariables& v() { return page_->variables(); }
  fs::path input() const { return work_.path() / "照片"; }
  fs::path output() const { return work_.path() / "结果"; }
  std::string log() { return eval({w().log, "get", "1.0", "end-1c"}); }
  bool running() { return eval({w().start_btn, "cget", "-cursor"}) != "hand2"; }

  // The per-user model file, pointing at the fake.
  void write_models(const std::string& name, int version) {
    const std::string chat = fake_.chat_url();
    const std::string base =
        chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + "/v1";
    const ojson models = {{"version", version},
                          {"models", ojson::array({{{"name", name},
                                                    {"provider", "openai"},
                                                    {"model", "gpt-4o"},
                                                    {"base_url", base}}})}};
    testing::write_file(home_.path() / "KestruneAI" / fs::u8path("标题模型") / "title_models.json", models.dump());
  }
  // A runtime configuration as the background check applies it, bringing a
  // new title key.
  void renew_keys(const std::string& key) {
    platform::KeyStore::instance().set(TITLE_OPENAI_API_KEY_VAR, key);
    UpdateServices services = app_->run_control().update_services();
    services.active_runtime_config = [] {
      ojson config = ojson::parse(R"({"version": 2, "image": {"active_route": "r", "routes": {"r": {"name": "线路R",
          "edit_url": "https://new.example/v1/images/edits", "models": {"1K": "m-1k"}}}}})");
      return config;
    };
    app_->run_control().set_update_services(std::move(services));
    app_->run_control().apply_runtime_configuration();
    ASSERT_TRUE(app_->run_control().runtime_applied());
  }
  void choose_folders(bool rename) {
    eval({"set", v().input, input().string()});
    eval({"set", v().output, output().string()});
    eval({"set", v().rename, rename ? "1" : "0"});
  }
  void click_start() { eval({"event", "generate", w().start_btn, "<Button-1>"}); }

  void settle() {
    for (int i = 0; i < 10; ++i) {
      tk().update();
      std::this_thread::sleep_for(2ms);
    }
  }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 120s) {
    return testing::pump_until(tk(), done, limit);
  }
  std::string dialog_text() {
    std::string out = "LOG " + log() + "\n";
    for (const auto& c : dialogs_->calls) out += c.kind + " " + c.title + " " + c.message + "\n";
    return out;
  }

  // Holds the replies to the photos named in `held` until released.
  void hold(std::set<std::string> held) {
    fake_.respond([this, held](const ProviderRequest& request) -> std::optional<ProviderReply> {
      if (!held.contains(ChatCompletionsFake::photo_name(request))) return std::nullopt;
      std::unique_lock lock(gate_mutex_);
      ++waiting_;
      gate_.notify_all();
      gate_.wait(lock, [this] { return released_; });
      return std::nullopt;
    });
  }
  void release_held() {
    std::lock_guard lock(gate_mutex_);
    released_ = true;
    gate_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(gate_mutex_);
    return waiting_;
  }

  int photos_ = 4;
  std::shared_ptr<const BuiltinServiceValues> saved_values_;
  std::map<std::string, std::string> saved_keys_;
  testing::EnvGuard env_;
  testing::TempDir home_, runtime_, work_;
  ChatCompletionsFake fake_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  int waiting_ = 0;
  bool released_ = false;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
  std::shared_ptr<titles::TitleWriterPage> page_;
};

TEST_F(TitleWriterWindowTest, ARunFromThePageWritesTitlesWorkbookAndCopies) {
  choose_folders(true);
  click_start();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();
  EXPECT_TRUE(running());
  ASSERT_TRUE(pump_until([&] { return log().find("任务结束") != std::string::npos && !running(); })) << dialog_text();
  const std::string text = log();
  size_t at = 0;
  for (int i = 1; i <= photos_; ++i) {
    const size_t line = text.find("已分析：" + std::to_string(i) + ".jpg → Mug", at);
    ASSERT_NE(line, std::string::npos) << i << "\n" << text;
    at = line;
  }
  EXPECT_NE(text.find("完整表格已保存："), std::string::npos) << text;
  EXPECT_NE(text.find("任务结束：成功 4 条，失败/未处理 0 条。"), std::string::npos) << text;
  EXPECT_EQ(eval({w().progress, "cget", "-value"}), std::to_string(photos_));
  EXPECT_EQ(eval({w().progress, "cget", "-maximum"}), std::to_string(photos_));
  EXPECT_EQ(page_->value(v().status), "任务结束：成功 4 条，失败/未处理 0 条。");
  // The workbook and the copies named after their titles.
  int workbooks = 0, copies = 0;
  for (const auto& e : fs::recursive_directory_iterator(output())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("TEMU标题_完整结果_") && e.path().extension() == ".xlsx") ++workbooks;
    if (name.starts_with("Mug") && e.path().extension() == ".jpg") ++copies;
  }
  EXPECT_EQ(workbooks, 1);
  EXPECT_EQ(copies, photos_);
  // Every request carried the key the last runtime configuration brought.
  for (const auto& request : fake_.requests())
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer sk-window-0123456789");
}

TEST_F(TitleWriterWindowTest, StopInTheMiddleFinishesThePhotoUnderWayAndListsTheRest) {
  hold({"2.jpg"});
  choose_folders(false);
  click_start();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();
  // The first photo is done and the second under way when the seller stops.
  ASSERT_TRUE(pump_until([&] { return waiting() == 1; })) << dialog_text();
  eval({"event", "generate", w().stop_btn, "<Button-1>"});
  EXPECT_EQ(page_->value(v().status), "正在停止，已提交的当前图片处理完后结束。");
  release_held();
  ASSERT_TRUE(pump_until([&] { return log().find("任务结束") != std::string::npos && !running(); })) << dialog_text();
  const std::string text = log();
  EXPECT_NE(text.find("已分析：2.jpg → Mug"), std::string::npos) << text;
  EXPECT_EQ(text.find("已分析：3.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("失败清单已保存："), std::string::npos) << text;
  EXPECT_NE(text.find("任务结束：成功 2 条，失败/未处理 2 条。"), std::string::npos) << text;
  EXPECT_EQ(fake_.requests().size(), 2u);
  // A new start runs again from the first photo.
  fake_.respond([](const ProviderRequest&) { return std::optional<ProviderReply>(); });
  click_start();
  ASSERT_TRUE(pump_until([&] { return fake_.requests().size() == 6u && !running(); })) << dialog_text();
}

TEST_F(TitleWriterWindowTest, ARuntimeConfigurationRenewsTheModelsAndTheNextRunsKey) {
  EXPECT_EQ(eval({w().model_box, "cget", "-values"}), "页面模型");
  write_models("新模型", 2);
  renew_keys("sk-renewed-0123456789");
  EXPECT_EQ(eval({w().model_box, "cget", "-values"}), "新模型");
  EXPECT_EQ(page_->value(v().model), "新模型");
  photos_ = 1;
  fs::remove_all(input());
  fs::create_directories(input());
  testing::write_file(input() / "1.jpg", testing::jpeg_of(testing::photo(48, 32)));
  choose_folders(false);
  click_start();
  ASSERT_TRUE(pump_until([&] { return log().find("任务结束") != std::string::npos && !running(); })) << dialog_text();
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].header("authorization").value_or(""), "Bearer sk-renewed-0123456789");

  // A model list that cannot be read leaves the configuration unapplied.
  env_.set("APPDATA", (input() / "1.jpg").string());  // a file where the folder goes
  app_->run_control().apply_runtime_configuration();
  EXPECT_FALSE(app_->run_control().runtime_applied());
  EXPECT_EQ(app_->variables().get("update_status_var"), "错误代码：E-CONFIG-APPLY");
}

// Real wheel turns from the display's pointer: the suite runs alone.
class TitleWriterWindowPointerTest : public TitleWriterWindowTest {
 protected:
  void SetUp() override {
    TitleWriterWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
    TitleWriterWindowTest::TearDown();
  }
  // The pointer over the middle of `widget` (followed while the layout still
  // moves it), then one notch of the wheel.
  void wheel_over(const std::string& widget, bool down) {
    ASSERT_TRUE(pump_until(
        [&] {
          const int x = widgets::winfo_int(tk(), "rootx", widget) + widgets::winfo_int(tk(), "width", widget) / 2;
          const int y = widgets::winfo_int(tk(), "rooty", widget) + widgets::winfo_int(tk(), "height", widget) / 2;
          XTestFakeMotionEvent(x_, DefaultScreen(x_), x, y, CurrentTime);
          XFlush(x_);
          tk().update();
          return eval({"winfo", "containing", x, y}) == widget &&
                 widgets::split_words(eval({"winfo", "pointerxy", "."})) ==
                     std::vector<std::string>{std::to_string(x), std::to_string(y)};
        },
        20s));
    const unsigned button = down ? 5 : 4;
    XTestFakeButtonEvent(x_, button, True, CurrentTime);
    XTestFakeButtonEvent(x_, button, False, CurrentTime);
    XFlush(x_);
  }
  Display* x_ = nullptr;
};

TEST_F(TitleWriterWindowPointerTest, TheWheelOverTheSourceBoxStepsItAndKeepsTheTypedInstruction) {
  eval({"set", "::picks", 0});
  eval({"bind", w().system_prompt_box, "<<ComboboxSelected>>", "+incr ::picks"});
  auto picks = [&] { return std::stoi(eval({"set", "::picks"})); };
  auto column_top = [&] { return widgets::split_words(eval({w().left_canvas, "yview"}))[0]; };
  widgets::replace_text(tk(), w().prompt, "我自己写的要求");
  // Short enough for the column to scroll, so that a turn it took would show.
  eval({"wm", "geometry", ".", "1400x620+0+0"});
  ASSERT_TRUE(pump_until([&] { return widgets::split_words(eval({w().left_canvas, "yview"}))[1] != "1.0"; }, 20s));
  const std::string top = column_top();

  // Up over "无": the box stays, the pick runs again, the typed text stays.
  wheel_over(w().system_prompt_box, false);
  ASSERT_TRUE(pump_until([&] { return picks() == 1; }, 20s));
  EXPECT_EQ(page_->value(v().system_prompt), "无");
  EXPECT_EQ(eval({w().prompt, "get", "1.0", "end-1c"}), "我自己写的要求");
  // Down: the next instruction source, the instruction locked.
  wheel_over(w().system_prompt_box, true);
  ASSERT_TRUE(pump_until([&] { return picks() == 2; }, 20s));
  EXPECT_EQ(page_->value(v().system_prompt), "亚马逊");
  EXPECT_EQ(eval({w().prompt, "cget", "-state"}), "disabled");
  EXPECT_EQ(page_->value(v().platform), "亚马逊");
  // Up again: "无" brings the typed text back.
  wheel_over(w().system_prompt_box, false);
  ASSERT_TRUE(pump_until([&] { return picks() == 3; }, 20s));
  EXPECT_EQ(eval({w().prompt, "get", "1.0", "end-1c"}), "我自己写的要求");
  EXPECT_EQ(column_top(), top);
  // The model box, scrolled into view, takes its turn; the column stays.
  eval({w().left_canvas, "yview", "moveto", 1.0});
  const std::string bottom = column_top();
  eval({"bind", w().model_box, "<<ComboboxSelected>>", "+incr ::picks"});
  wheel_over(w().model_box, false);
  ASSERT_TRUE(pump_until([&] { return picks() == 4; }, 20s));
  EXPECT_EQ(column_top(), bottom);
}

}  // namespace
}  // namespace kestrune
