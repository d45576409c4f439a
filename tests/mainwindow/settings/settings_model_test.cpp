// The settings model in the real window under Xvfb: the settings reach the
// controls at start, the explicit save reports where the file went or why it
// failed, and no key reaches the file or a Tcl variable.
#include <gtest/gtest.h>

#include "core/builtin_service.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/settings_mapping.h"
#include "mainwindow/window_names.h"
#include "platform/keystore.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

namespace names = window_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::contains;

constexpr const char* kImageKey = "sk-window-secret-4711";

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  void TearDown() override {
    app_.reset();
    if (key_var_.empty()) return;
    if (old_key_) {
      platform::KeyStore::instance().set(key_var_, *old_key_);
    } else {
      platform::KeyStore::instance().erase(key_var_);
    }
  }
  // The window, with the test's image key under the variable its chosen
  // family and level read.
  void make() {
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    if (!key_var_.empty()) return;
    key_var_ = image_credential_variable(builtin_service()->route.cfg, var(names::IMAGE_MODEL_FAMILY_VAR),
                                         var(names::IMAGE_SIZE_LEVEL_VAR));
    old_key_ = platform::KeyStore::instance().find(key_var_);
    platform::KeyStore::instance().set(key_var_, kImageKey);
  }
  std::string var(std::string_view name) { return app_->variables().get(name); }
  // Every Tcl variable's value, in the window's own namespace and globally.
  std::string all_tcl_values() {
    std::string out;
    auto& tk = app_->tk();
    const std::string ns = app_->variables().tcl_name("x").substr(0, app_->variables().tcl_name("x").size() - 1);
    for (const std::string& pattern : {ns + "*", std::string("::*")}) {
      for (const auto& name : widgets::split_words(tk.eval({"info", "vars", pattern}))) {
        if (tk.eval({"array", "exists", name}) == "1") {
          out += tk.eval({"array", "get", name});
        } else if (tk.eval({"info", "exists", name}) == "1") {
          out += tk.eval({"set", name});
        }
        out += "\n";
      }
    }
    return out;
  }

  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
  std::string key_var_;
  std::optional<std::string> old_key_;
};

TEST_F(SettingsWindowTest, SavedSettingsReachTheControlsAtStart) {
  write_file(runtime_ / "settings.json", R"({"work_mode": "文生图", "mode_prompts": {"文生图": "一只红色杯子"},
    "image_model_family": "gpt image2.6", "image_ratio": "3:4 · 竖", "image_size_level": "2K",
    "concurrency": "八", "provider": "OpenAI", "input_dir": "D:/输入", "ui_theme": "dark"})");
  make();
  EXPECT_EQ(var(names::WORK_MODE_VAR), "文生图");
  EXPECT_EQ(var(names::IMAGE_MODEL_FAMILY_VAR), "gpt image2.6");
  EXPECT_EQ(var(names::IMAGE_RATIO_VAR), "3:4 · 竖");
  EXPECT_EQ(var(names::IMAGE_SIZE_LEVEL_VAR), "2K");
  EXPECT_EQ(var(names::CONCURRENCY_VAR), "20") << "an unreadable number takes its default";
  EXPECT_EQ(var(names::PROVIDER_VAR), "中转站");
  EXPECT_EQ(var(names::INPUT_DIR_VAR), "D:/输入");
  EXPECT_EQ(var(names::GENERATION_MODE_VAR), "实时生成");
  auto box = app_->widget(names::TEXT_PROMPT_TEXT);
  ASSERT_TRUE(box);
  EXPECT_EQ(app_->tk().eval({*box, "get", "1.0", "end-1c"}), "一只红色杯子");
  EXPECT_EQ(app_->window_settings().key_provider(), "中转站");
  // The collected key stays out of every Tcl variable.
  EXPECT_EQ(app_->window_settings().collect()["api_key"], kImageKey);
  EXPECT_FALSE(contains(all_tcl_values(), kImageKey));
}

TEST_F(SettingsWindowTest, ExplicitSaveTellsWhereAndKeepsKeysOffDisk) {
  make();
  app_->window_settings().set_provider_key("OpenAI", "sk-user-typed-99");
  app_->save_current_settings();
  const std::string path = (runtime_ / "settings.json").string();
  const std::string first = read_file(path);
  app_->save_current_settings();
  EXPECT_EQ(read_file(path), first);

  ASSERT_EQ(dialogs_->calls.size(), 2u);
  for (const auto& call : dialogs_->calls) {
    EXPECT_EQ(call.kind, "info");
    EXPECT_EQ(call.title, "已保存");
    EXPECT_EQ(call.message, "设置已保存到本地：" + path);
  }
  for (const char* secret : {kImageKey, "sk-user-typed-99"}) {
    EXPECT_FALSE(contains(first, secret)) << secret;
    EXPECT_FALSE(contains(all_tcl_values(), secret)) << secret;
  }
  // The window's settings in memory keep the key a run needs.
  EXPECT_EQ(app_->window_settings().settings().at("api_key"), kImageKey);
  EXPECT_EQ(app_->window_settings().settings().at("api_keys_by_provider").at("中转站"), builtin_service()->api_key);

  // The other writers of the file (the look, the family choice) hand it the
  // same in-memory settings; the file still holds no key.
  app_->apply_color_theme("light");
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2-2");
  const std::string later = read_file(path);
  EXPECT_TRUE(contains(later, "\"ui_theme\": \"light\"")) << later;
  EXPECT_TRUE(contains(later, "gpt image2-2")) << later;
  for (const char* secret : {kImageKey, "sk-user-typed-99"}) EXPECT_FALSE(contains(later, secret)) << secret;
  if (!builtin_service()->api_key.empty()) {
    EXPECT_FALSE(contains(later, builtin_service()->api_key));
  }

  // The user's key comes back with the next start, the issued one does not.
  app_.reset();
  make();
  EXPECT_EQ(app_->window_settings().provider_key("OpenAI"), "sk-user-typed-99");
  EXPECT_EQ(app_->window_settings().settings().at("api_keys_by_provider").value("中转站", ""), "");
}

TEST_F(SettingsWindowTest, FailedSaveSaysSoAndTheWindowGoesOn) {
  make();
  const ojson before = app_->window_settings().settings();
  // A folder that cannot take the file (even for a privileged user): a
  // directory stands where the file would go.
  fs::remove(runtime_ / "settings.json");
  write_file(runtime_ / "settings.json" / "occupied", "x");
  app_->save_current_settings();
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "error");
  EXPECT_EQ(dialogs_->calls[0].title, "保存失败");
  EXPECT_TRUE(dialogs_->calls[0].message.starts_with("设置保存失败：")) << dialogs_->calls[0].message;
  EXPECT_FALSE(contains(dialogs_->calls[0].message, kImageKey));
  EXPECT_EQ(app_->window_settings().settings(), before);

  // A control that holds no whole number fails the same way.
  fs::remove_all(runtime_ / "settings.json");
  app_->variables().set(names::CONCURRENCY_VAR, "很多");
  app_->save_current_settings();
  ASSERT_EQ(dialogs_->calls.size(), 2u);
  EXPECT_EQ(dialogs_->calls[1].title, "保存失败");

  app_->variables().set(names::CONCURRENCY_VAR, "5");
  app_->save_current_settings();
  ASSERT_EQ(dialogs_->calls.size(), 3u);
  EXPECT_EQ(dialogs_->calls[2].title, "已保存");
  EXPECT_EQ(app_->window_settings().settings().at("concurrency"), 5);
}

TEST_F(SettingsWindowTest, FamilyChoiceIsStoredAtOnce) {
  make();
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2-3");
  EXPECT_EQ(ojson::parse(read_file(runtime_ / "settings.json"))["image_model_family"], "gpt image2-3");
  EXPECT_EQ(app_->window_settings().settings().at("image_model_family"), "gpt image2-3");
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "midjourney");
  EXPECT_EQ(var(names::IMAGE_MODEL_FAMILY_VAR), "gpt image2");
  EXPECT_EQ(ojson::parse(read_file(runtime_ / "settings.json"))["image_model_family"], "gpt image2");
  auto box = app_->widget(names::IMAGE_SIZE_LEVEL_BOX);
  ASSERT_TRUE(box);
  EXPECT_EQ(app_->tk().eval({*box, "cget", "-values"}), "1K 2K 4K");
}

}  // namespace
}  // namespace kestrune
