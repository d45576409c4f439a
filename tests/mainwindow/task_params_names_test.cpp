// The task page's parameter controls against the main window: every control
// shows the variable the window's settings are collected from, and a value
// written there (a combobox, a spinbox, an entry, a product size entry and
// both runner variables) is the value the settings hold.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/image_tables.h"
#include "generation/prompts/prompt_list.h"
#include "mainwindow/settings/settings_mapping.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "support/test_support.h"
#include "workspace/task_page/task_params_rules.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace ws = workspace;

// Finds one row of the parameter table by attribute or by label. The pair list is part of the key
// because a label alone is not unique: "模特性别" stands in both the vt and the transfer_gender list,
// each with its own variable. An unknown name throws instead of handing back some default row, so
// a relabelled control fails the test by name.
const ws::ParamControl& control(std::string_view attribute_or_label, ws::PairList list = ws::PairList::base) {
  for (const ws::ParamControl& c : ws::task_param_controls())
    if ((c.attribute == attribute_or_label || c.label == attribute_or_label) && c.list == list) return c;
  throw std::logic_error("no control " + std::string(attribute_or_label));
}

// Checks the table from both sides. The count shows that no main-window control lacks a row here,
// and the loop shows that each row finds its control and names the right variable.
TEST(TaskParamsNames, ControlsShowTheMainWindowsVariables) {
  using enum ws::PairList;
  struct Case {
    std::string_view control;
    ws::PairList list;
    std::string_view variable;
  };
  // The list column chooses the row where labels repeat. The three product sizes are left out
  // because they are entries of one size frame, and the runner pair because its variables are not
  // compared in this test.
  const Case cases[] = {
      {"尺寸", base, names::IMAGE_RATIO_VAR},
      {"分辨率", base, names::IMAGE_SIZE_LEVEL_VAR},
      {"质量", base, names::QUALITY_VAR},
      {"背景", base, names::IMAGE_BACKGROUND_VAR},
      {"格式", base, names::FORMAT_VAR},
      {"并发数", base, names::CONCURRENCY_VAR},
      {"储存位置", base, names::STORAGE_MODE_VAR},
      {"艺术风格", base, names::ART_STYLE_VAR},
      {"艺术家风格", base, names::ARTIST_STYLE_VAR},
      {"图案排列", base, names::PATTERN_LAYOUT_VAR},
      {"装饰纹样", base, names::ORNAMENT_PATTERN_VAR},
      {"相似度", base, names::SIMILARITY_VAR},
      {"语言", base, names::OUTPUT_LANGUAGE_VAR},
      {"GIF帧数（2–16）", base, names::GIF_FRAME_COUNT_VAR},
      {"每帧时长ms（20–2000）", base, names::GIF_FRAME_DURATION_VAR},
      {"参考图模式", reference, names::REF_MODE_VAR},
      {"每组参考图", reference, names::MAX_REFS_VAR},
      {"产品分组", custom_full, names::GROUP_MODE_VAR},
      {"提示词模式", one_click, names::BUILTIN_PROMPT_KIND_VAR},
      {"产品名字", one_click, names::BUILTIN_PRODUCT_NAME_VAR},
      {"换装要求", pet_outfit, names::PET_OUTFIT_REQUIREMENT_VAR},
      {"增加文字", hot_element_text, names::HOT_ELEMENT_TEXT_VAR},
      {"背景场景", vt, names::VT_BACKGROUND_SCENE_VAR},
      {"模特性别", vt, names::VT_MODEL_GENDER_VAR},
      {"模特性别", transfer_gender, names::TRANSFER_MODEL_GENDER_VAR},
  };
  // Counts with the same exclusions as the table above. A control added for a main-window variable
  // raises this number and fails the comparison until it gets a row of its own.
  size_t main_window = 0;
  for (const ws::ParamControl& c : ws::task_param_controls())
    if (c.owner == ws::VariableOwner::main_window && c.list != runner && c.kind != ws::ControlKind::size_frame)
      ++main_window;
  EXPECT_EQ(main_window, std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(control(c.control, c.list).variable, c.variable) << c.control;
  // The order of the size entries is fixed as length, width, height. The collection test below
  // relies on it when it takes entry 0 for "builtin_product_length".
  EXPECT_EQ(ws::PRODUCT_SIZE_ENTRIES[0].variable, names::BUILTIN_PRODUCT_LENGTH_VAR);
  EXPECT_EQ(ws::PRODUCT_SIZE_ENTRIES[1].variable, names::BUILTIN_PRODUCT_WIDTH_VAR);
  EXPECT_EQ(ws::PRODUCT_SIZE_ENTRIES[2].variable, names::BUILTIN_PRODUCT_HEIGHT_VAR);
  // The boxes whose choices the card copies, and the format box the window's
  // background rule reaches.
  EXPECT_EQ(control("尺寸").values_box, names::IMAGE_RATIO_BOX);
  EXPECT_EQ(control("分辨率").values_box, names::IMAGE_SIZE_LEVEL_BOX);
  EXPECT_EQ(control("背景").values_box, names::IMAGE_BACKGROUND_BOX);
  EXPECT_EQ(control("语言").values_box, names::OUTPUT_LANGUAGE_BOX);
  // The format control is compared by its attribute, not by values_box as the four above are.
  EXPECT_EQ(control("格式").attribute, names::TASK_FORMAT_BOX);
}

// The settings collection over in-memory variables.
class CollectedFromTheCard : public ::testing::Test {
 protected:
  // The steps depend on each other: the directories are redirected first, the provider defaults
  // are built from the edit address, the maps are normalized against those defaults, and load()
  // runs last over the filled variables.
  CollectedFromTheCard() {
    env_.set("APPDATA", (tmp_ / "roaming").string())
        .set("LOCALAPPDATA", (tmp_ / "local").string())
        .set("XDG_CONFIG_HOME", (tmp_ / "config").string())
        .set("XDG_DATA_HOME", (tmp_ / "data").string());
    builtin_.provider = "中转站";
    builtin_.edit_url = "https://relay.example/v1/images/edits";
    builtin_.model = "gpt-image-2";
    // Needs edit_url from the line before the model. The key, address and model maps below
    // dereference this pointer, so it has to be set ahead of them.
    builtin_.providers = std::make_shared<ProviderDefaults>(build_provider_defaults(builtin_.edit_url));
    custom_models_ = normalize_custom_models(ojson::object(), *builtin_.providers);
    api_keys_ = normalize_provider_api_keys(ojson::object(), *builtin_.providers);
    base_urls_ = base_urls_from_settings(ojson::object(), *builtin_.providers);
    buffers_ = mode_prompt_buffers_from_settings(ojson::object());
    prompts_ = normalize_prompt_list({});
    // Only the first element spells out std::pair. The list's element type is deduced from it, and
    // the plain braces after it convert to that type.
    for (auto [name, value] : {std::pair{names::IMAGE_MODEL_FAMILY_VAR, "gpt image2"},
                               {names::IMAGE_SIZE_LEVEL_VAR, "1K"}, {names::IMAGE_RATIO_VAR, "1:1 · 方"},
                               {names::TEXT_PROMPT_COUNT_VAR, "1"}, {names::MAX_REFS_VAR, "3"},
                               {names::CONCURRENCY_VAR, "20"}, {names::BUILTIN_PROMPT_COUNT_VAR, "6"},
                               {names::VIDEO_MODEL_VAR, "seedance-2.0-fast"}, {names::VIDEO_DURATION_VAR, "8"}})
      vars_.set(name, value);
    // Loading an empty record puts the fixture in the state of a window with no saved settings, so
    // each test starts from the defaults.
    model().load(ojson::object());
  }

  // Builds a new SettingsModel on every call. The one that loads in the constructor is not the one
  // a test collects with, so whatever must last between the two has to live in the fixture's
  // members.
  SettingsModel model() {
    SettingsWindow window{
        .vars = vars_,
        .ui_theme = ui_theme_,
        .api_key_var = api_key_var_,
        .current_api_key_provider = current_provider_,
        .api_keys_by_provider = api_keys_,
        .base_urls_by_provider = base_urls_,
        .custom_model_options = custom_models_,
        .mode_prompt_buffers = buffers_,
        .prompt_values = prompts_,
        .image_video_template_enabled = template_enabled_,
        .workspace = task_,
        .settings = settings_,
        .runtime_dir = tmp_ / "app",
    };
    return SettingsModel(window, builtin_, SettingsSeams{});
  }

  // Members are destroyed in reverse order, so env_ goes while the directory its values point to
  // still exists.
  testing::TempDir tmp_;
  testing::EnvGuard env_;
  ui::MemoryVariableStore vars_;
  BuiltinImageValues builtin_;
  std::string ui_theme_ = "dark";
  std::string api_key_var_;
  std::string current_provider_ = "中转站";
  ojson api_keys_, base_urls_, custom_models_, buffers_;
  ojson settings_ = ojson::object();
  std::vector<std::string> prompts_;
  bool template_enabled_ = true;
  batch::WorkspaceAttributes task_;
};

TEST_F(CollectedFromTheCard, RunnerVariablesHaveTheirDefaultsUntilTheCardCreatesThem) {
  // Guards the meaning of the test: with the variable already present, the collected value could
  // come from it and not from the default.
  ASSERT_FALSE(vars_.exists(ws::RUNNER_TEXT_MODE_VAR));
  ojson s = model().collect();
  EXPECT_EQ(s["runner_text_mode"], ws::RUNNER_TEXT_MODE_DEFAULT);
  EXPECT_EQ(s["runner_text_layout"], ws::RUNNER_TEXT_LAYOUT_DEFAULT);
}

TEST_F(CollectedFromTheCard, AValueWrittenOnTheCardIsCollected) {
  struct Case {
    std::string_view variable;
    const char* value;
    const char* key;
    ojson collected;
  };
  // The last column differs from the written text where the collection converts it: "7" for the
  // concurrency becomes the number 7 and " 蓝色外套 " loses its outer spaces, while the product length
  // "30" stays a string.
  const Case cases[] = {
      {ws::RUNNER_TEXT_MODE_VAR, "手动输入", "runner_text_mode", "手动输入"},
      {ws::RUNNER_TEXT_LAYOUT_VAR, "两行", "runner_text_layout", "两行"},
      {control("质量").variable, "medium", "quality", "medium"},                       // combobox
      {control("并发数").variable, "7", "concurrency", 7},                              // spinbox
      {control("换装要求", ws::PairList::pet_outfit).variable, " 蓝色外套 ", "pet_outfit_requirement", "蓝色外套"},
      {ws::PRODUCT_SIZE_ENTRIES[0].variable, "30", "builtin_product_length", "30"},  // the size frame
      {control("增加文字", ws::PairList::hot_element_text).variable, "新年快乐", "hot_element_text", "新年快乐"},
  };
  // All values are written before the single collect(), so one setting overwriting another would
  // show up as well.
  for (const Case& c : cases) vars_.set(c.variable, c.value);
  ojson s = model().collect();
  for (const Case& c : cases) EXPECT_EQ(s[c.key], c.collected) << c.key;
}

}  // namespace
}  // namespace kestrune
