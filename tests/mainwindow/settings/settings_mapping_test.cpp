// The settings model over in-memory variables: saved settings into the
// controls (defaults, renames, migrations), the controls back into one ordered
// settings object, provider keys and model lists, the image credential, the
// family change and the round trip through settings.json.
#include "mainwindow/settings/settings_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/credential_env.h"
#include "core/error.h"
#include "core/prompt_library.h"
#include "core/settings_file.h"
#include "generation/prompts/prompt_list.h"
#include "generation/sizes/size_model.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "platform/keystore.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace names = window_names;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::contains;

// The built-in relay address. load() and collect() are both expected to put it back into the
// address control, whatever was stored or typed there.
constexpr const char* kRelayUrl = "https://relay.example/v1/images/edits";
// The key that goes with the built-in relay. Tests look for it in the key entry and the relay's
// slot, and the last test checks that it does not reach the disk.
constexpr const char* kBuiltinKey = "sk-issued-builtin-0001";

// Key-store values a test sets, taken out again afterwards.
class KeyStoreGuard {
 public:
  // Names that held a value get it back and the others are erased. The key store is one instance
  // for the whole process, so a value left behind would change the outcome of later tests.
  ~KeyStoreGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        platform::KeyStore::instance().set(name, *old);
      } else {
        platform::KeyStore::instance().erase(name);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Only the first set of a name records the old value. A second one, as for
    // QVRN_IMAGE_ROUTE5_API_KEY in the credential test, would otherwise save the test's own value
    // and put that back at the end.
    if (!saved_.count(name)) saved_[name] = platform::KeyStore::instance().find(name);
    platform::KeyStore::instance().set(name, value);
  }

 private:
  // An empty optional means that the name had no value before the test.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The window's state as plain members, the layout's first variable values,
// and recorders in place of the widgets.
class SettingsModelTest : public ::testing::Test {
 protected:
  // The profile directories are turned to the temporary directory before anything else runs, so
  // files kept under them, such as the key cache, do not touch the real user's.
  SettingsModelTest() {
    env_.set("APPDATA", (tmp_ / "roaming").string())
        .set("LOCALAPPDATA", (tmp_ / "local").string())
        .set("XDG_CONFIG_HOME", (tmp_ / "config").string())
        .set("XDG_DATA_HOME", (tmp_ / "data").string());
    // The directory has to exist for a save to work; the test of a failing family change points
    // runtime_ at a missing one.
    fs::create_directories(runtime_);
    builtin_.provider = "中转站";
    builtin_.api_key = kBuiltinKey;
    builtin_.edit_url = kRelayUrl;
    builtin_.model = "gpt-image-2";
    // Must be set before the tables below, which are shaped after this provider list.
    builtin_.providers = std::make_shared<ProviderDefaults>(build_provider_defaults(kRelayUrl));
    // The tables and buffers are what empty settings give. load() does not derive the prompt
    // buffers itself, so a test that needs stored prompts has to rebuild them before loading.
    custom_models_ = normalize_custom_models(ojson::object(), *builtin_.providers);
    api_keys_ = normalize_provider_api_keys(ojson::object(), *builtin_.providers);
    base_urls_ = base_urls_from_settings(ojson::object(), *builtin_.providers);
    buffers_ = mode_prompt_buffers_from_settings(ojson::object());
    prompts_ = normalize_prompt_list({});
    layout_values();
  }

  // What the layout leaves in the variables before the settings load.
  void layout_values() {
    // load() replaces many of these, but some tests rely on the others: the video record is
    // collected with seedance-2.0-fast from here. Tests that swap in a new store or spoil a field
    // call this again before loading.
    const std::pair<std::string_view, const char*> values[] = {
        {names::IMAGE_MODEL_FAMILY_VAR, "gpt image2"}, {names::IMAGE_SIZE_LEVEL_VAR, "1K"},
        {names::IMAGE_RATIO_VAR, "1:1 · 方"},          {names::TEXT_PROMPT_COUNT_VAR, "1"},
        {names::MAX_REFS_VAR, "3"},                    {names::CONCURRENCY_VAR, "20"},
        {names::BUILTIN_PROMPT_COUNT_VAR, "6"},        {names::VIDEO_MODEL_VAR, "seedance-2.0-fast"},
        {names::VIDEO_RATIO_VAR, "16:9"},              {names::VIDEO_DURATION_VAR, "8"},
        {names::VIDEO_RESOLUTION_VAR, "480p"},         {names::VIDEO_GPT_ENABLED_VAR, "1"},
        {names::VIDEO_TEMPLATE_VAR, "通用商品展示"},   {names::VIDEO_LANGUAGE_VAR, "English"},
        {names::COST_MODE_VAR, "标准批量模式"},        {names::GENERATION_MODE_VAR, "实时生成"},
    };
    for (auto [name, value] : values) vars_.set(name, value);
  }

  // The family variable's trace, as the layout installs it.
  void trace_family() {
    // The handler may set the same variable and so run this trace again inside itself. The counter
    // goes up before the call, so nested runs are counted too.
    vars_.trace(names::IMAGE_MODEL_FAMILY_VAR, [this](const std::string&) {
      ++family_runs_;
      model().on_image_model_family_change();
    });
  }

  // Each call builds a new model over the fixture's members, so a load() and a later collect()
  // share state only through those members. A test can change builtin_ or a table between two
  // calls and the next model works with the change.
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
        .runtime_dir = runtime_,
    };
    // Every seam used here writes to or reads from a plain member, so the effects on widgets can
    // be compared as values.
    SettingsSeams seams;
    seams.prompt_text = [this] { return prompt_box_; };
    seams.set_prompt_text = [this](const std::string& t) { prompt_box_ = t; };
    seams.set_model_choices = [this](const std::vector<std::string>& c) { model_choices_ = c; };
    seams.set_provider_boxes_state = [this](std::string_view s) { box_states_.emplace_back(s); };
    // The views are copied into strings, so the record does not depend on how long the span's data
    // lives.
    seams.set_level_choices = [this](std::span<const std::string_view> levels) {
      level_choices_.assign(levels.begin(), levels.end());
    };
    // Both updates go into one list, which lets a test check their order as well as their number.
    seams.update_linked_image_size = [this] { calls_.push_back("linked size"); };
    seams.update_image_background_controls = [this] { calls_.push_back("background"); };
    seams.log = [this](std::string_view line) { log_.emplace_back(line); };
    return SettingsModel(window, builtin_, std::move(seams));
  }

  void load(const char* json) { model().load(ojson::parse(json)); }
  std::string var(std::string_view name) const { return vars_.get(name); }

  TempDir tmp_;
  EnvGuard env_;
  KeyStoreGuard keys_;
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path runtime_ = tmp_ / "app";
  ui::MemoryVariableStore vars_;
  BuiltinImageValues builtin_;
  std::string ui_theme_ = "dark";
  std::string api_key_var_;
  // Differs from the relay, so a load that fails to move the key entry to the built-in provider
  // shows up.
  std::string current_provider_ = "Gemini";
  ojson api_keys_, base_urls_, custom_models_, buffers_;
  ojson settings_ = ojson::object();
  std::vector<std::string> prompts_;
  bool template_enabled_ = true;
  batch::WorkspaceAttributes task_;
  std::string prompt_box_;
  std::vector<std::string> model_choices_, box_states_, level_choices_, calls_, log_;
  int family_runs_ = 0;
};

// ---- settings into the controls ---------------------------------------------

TEST_F(SettingsModelTest, EmptySettingsGiveTheDefaults) {
  // Set away from the relay first, so the check below proves that loading writes the provider and
  // does not just find it there.
  vars_.set(names::PROVIDER_VAR, "OpenAI");
  load("{}");
  // The list covers controls that load() has to fill even when nothing is stored. GIF count and
  // duration are blank rather than 0, because a blank means that no value was chosen.
  const std::map<std::string_view, std::string> expected = {
      {names::IMAGE_MODEL_FAMILY_VAR, "gpt image2"},
      {names::PROVIDER_VAR, "中转站"},
      {names::BASE_URL_VAR, kRelayUrl},
      {names::MODEL_VAR, "gpt-image-2"},
      {names::COST_MODE_VAR, "标准批量模式"},
      {names::GENERATION_MODE_VAR, "实时生成"},
      {names::INPUT_DIR_VAR, ""},
      {names::OUTPUT_DIR_VAR, ""},
      {names::REFERENCE_DIR_VAR, ""},
      {names::GROUP_MODE_VAR, "自动识别"},
      {names::PROMPT_MODE_VAR, "每组跑全部提示词"},
      {names::IMAGE_RATIO_VAR, "1:1 · 方"},
      {names::IMAGE_SIZE_LEVEL_VAR, "1K"},
      {names::QUALITY_VAR, "high"},
      {names::FORMAT_VAR, "jpg"},
      {names::GIF_FRAME_COUNT_VAR, ""},
      {names::GIF_FRAME_DURATION_VAR, ""},
      {names::IMAGE_BACKGROUND_VAR, "正常"},
      {names::STORAGE_MODE_VAR, "总文件夹"},
      {names::ART_STYLE_VAR, "无"},
      {names::ARTIST_STYLE_VAR, "无"},
      {names::PATTERN_LAYOUT_VAR, "无"},
      {names::ORNAMENT_PATTERN_VAR, "无"},
      {names::SIMILARITY_VAR, "无"},
      {names::REF_MODE_VAR, "单参考图"},
      {names::MAX_REFS_VAR, "3"},
      {names::TIMEOUT_VAR, "1800"},
      {names::RETRIES_VAR, "1"},
      {names::DELAY_VAR, "1.0"},
      {names::CONCURRENCY_VAR, "20"},
      {names::OUTPUT_LANGUAGE_VAR, "English"},
      {names::PROMPT_SOURCE_MODE_VAR, "一键出图"},
      {names::BUILTIN_GENERATION_MODE_VAR, "标准商品模式"},
      {names::BUILTIN_STYLE_VAR, "亚马逊风格"},
      {names::BUILTIN_FRAMEWORK_VAR, "常用极简风格"},
      {names::BUILTIN_PROMPT_KIND_VAR, "轮播图提示词"},
      {names::BUILTIN_PROMPT_COUNT_VAR, "6"},
      {names::BUILTIN_PRODUCT_NAME_VAR, ""},
      {names::BUILTIN_PRODUCT_LENGTH_VAR, ""},
      {names::HOT_ELEMENT_TEXT_VAR, ""},
      {names::WORK_MODE_VAR, "图生图"},
      {names::TEXT_PROMPT_COUNT_VAR, "1"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(var(name), value) << name;
  EXPECT_EQ(api_key_var_, kBuiltinKey);
  EXPECT_EQ(current_provider_, "中转站");
  EXPECT_EQ(prompt_box_, "");
  // The pixel size follows the size choice, the format the background.
  EXPECT_EQ(calls_, (std::vector<std::string>{"linked size", "background"}));
  // Neither the window's settings nor the file change while loading.
  EXPECT_EQ(settings_, ojson::object());
  // Opening the window must not create a settings file; writing is left to a save or a change of
  // family.
  EXPECT_FALSE(fs::exists(runtime_ / "settings.json"));
}

TEST_F(SettingsModelTest, StoredValuesRenamesAndMigrations) {
  // One setting, one variable and the text it must hold after loading; the other controls are not
  // looked at.
  struct Case {
    const char* settings;
    std::string_view var;
    const char* expected;
  };
  // A ratio counts only together with a level: 16:9 without one is dropped, and 1024x1024 gives
  // 1:1. Numbers are cut, so 7.9 gives 7, but "1e3" is not read as a whole number and takes the
  // default 20. Loading keeps out-of-range values such as concurrency 99, which collect() limits
  // later; the text prompt count is the exception and is raised to at least 1 here.
  const Case cases[] = {
      // The stored provider, key, address, model and modes play no part.
      {R"({"provider": "OpenAI", "base_url": "https://x", "model": "m"})", names::PROVIDER_VAR, "中转站"},
      {R"({"provider": "OpenAI", "base_url": "https://x"})", names::BASE_URL_VAR, kRelayUrl},
      {R"({"model": "dall-e"})", names::MODEL_VAR, "gpt-image-2"},
      {R"({"cost_mode": "半价批量"})", names::COST_MODE_VAR, "标准批量模式"},
      {R"({"generation_mode": "半价"})", names::GENERATION_MODE_VAR, "实时生成"},
      // Families the window does not offer.
      {R"({"image_model_family": "gpt image2.6"})", names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6"},
      {R"({"image_model_family": "midjourney"})", names::IMAGE_MODEL_FAMILY_VAR, "gpt image2"},
      // Size: a valid pair wins, anything else comes from the pixel size.
      {R"({"image_ratio": "16:9 · 横", "image_size_level": "2K", "size": "1024x1024"})", names::IMAGE_RATIO_VAR,
       "16:9 · 横"},
      {R"({"image_ratio": "16:9 · 横", "size": "1024x1024"})", names::IMAGE_RATIO_VAR, "1:1 · 方"},
      {R"({"image_ratio": "自动识别产品比例", "image_size_level": "4K"})", names::IMAGE_RATIO_VAR, "自动识别产品比例"},
      {R"({"image_ratio": "bad", "image_size_level": "2K", "size": "2048X2048"})", names::IMAGE_SIZE_LEVEL_VAR, "2K"},
      {R"({"size": " 2048×2048 "})", names::IMAGE_SIZE_LEVEL_VAR, "2K"},
      {R"({"size": "999x999"})", names::IMAGE_SIZE_LEVEL_VAR, "1K"},
      {R"({"format": ""})", names::FORMAT_VAR, "jpg"},
      {R"({"format": "png"})", names::FORMAT_VAR, "png"},
      {R"({"background": ""})", names::IMAGE_BACKGROUND_VAR, "正常"},
      {R"({"background": "透明背景"})", names::IMAGE_BACKGROUND_VAR, "透明背景"},
      {R"({"gif_frame_count": 0})", names::GIF_FRAME_COUNT_VAR, ""},
      {R"({"gif_frame_count": false})", names::GIF_FRAME_COUNT_VAR, ""},
      {R"({"gif_frame_count": 12})", names::GIF_FRAME_COUNT_VAR, "12"},
      {R"({"gif_frame_duration_ms": "80"})", names::GIF_FRAME_DURATION_VAR, "80"},
      // Storage mode only under its flag.
      {R"({"storage_mode": "单独文件夹"})", names::STORAGE_MODE_VAR, "总文件夹"},
      {R"({"storage_mode": "单独文件夹", "storage_default_v64316_applied": true})", names::STORAGE_MODE_VAR,
       "单独文件夹"},
      {R"({"storage_mode": "别处", "storage_default_v64316_applied": true})", names::STORAGE_MODE_VAR, "总文件夹"},
      // Art and artist styles only under theirs.
      {R"({"art_style": "现代水彩"})", names::ART_STYLE_VAR, "无"},
      {R"({"art_style": "现代水彩", "style_defaults_v637_applied": true})", names::ART_STYLE_VAR, "现代水彩"},
      {R"({"art_style": "不存在", "style_defaults_v637_applied": true})", names::ART_STYLE_VAR, "无"},
      {R"({"pattern_layout": "不存在", "style_defaults_v637_applied": true})", names::PATTERN_LAYOUT_VAR, "无"},
      {R"({"ornament_pattern": "不存在"})", names::ORNAMENT_PATTERN_VAR, "无"},
      {R"({"similarity": "高"})", names::SIMILARITY_VAR, "高"},
      {R"({"similarity": "很高"})", names::SIMILARITY_VAR, "无"},
      // Renames.
      {R"({"prompt_source_mode": "内置一键出图"})", names::PROMPT_SOURCE_MODE_VAR, "一键出图"},
      {R"({"prompt_source_mode": "手动10条提示词"})", names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词"},
      {R"({"builtin_generation_mode": "标品产品模式"})", names::BUILTIN_GENERATION_MODE_VAR, "标准商品模式"},
      {R"({"builtin_prompt_kind": "多条提示词"})", names::BUILTIN_PROMPT_KIND_VAR, "轮播图提示词"},
      {R"({"builtin_prompt_kind": "单条提示词"})", names::BUILTIN_PROMPT_KIND_VAR, "Amazon A+ 提示词"},
      {R"({"builtin_framework": "不存在的框架"})", names::BUILTIN_FRAMEWORK_VAR, "品牌封面横幅"},
      // Numbers: cut toward zero, taken from text, no range here.
      {R"({"max_refs": 7.9})", names::MAX_REFS_VAR, "7"},
      {R"({"max_refs": "12"})", names::MAX_REFS_VAR, "12"},
      {R"({"max_refs": 0})", names::MAX_REFS_VAR, "0"},
      {R"({"concurrency": 99})", names::CONCURRENCY_VAR, "99"},
      {R"({"delay": "2.5"})", names::DELAY_VAR, "2.5"},
      {R"({"timeout": 60})", names::TIMEOUT_VAR, "60"},
      // A value a hand-edited file made unreadable takes the default.
      {R"({"max_refs": "三张"})", names::MAX_REFS_VAR, "3"},
      {R"({"timeout": null})", names::TIMEOUT_VAR, "1800"},
      {R"({"retries": [1]})", names::RETRIES_VAR, "1"},
      {R"({"delay": "slow"})", names::DELAY_VAR, "1.0"},
      {R"({"concurrency": "1e3"})", names::CONCURRENCY_VAR, "20"},
      {R"({"builtin_prompt_count": {}})", names::BUILTIN_PROMPT_COUNT_VAR, "6"},
      {R"({"main_text_prompt_count": 0})", names::TEXT_PROMPT_COUNT_VAR, "1"},
      {R"({"main_text_prompt_count": false})", names::TEXT_PROMPT_COUNT_VAR, "1"},
      {R"({"main_text_prompt_count": -3})", names::TEXT_PROMPT_COUNT_VAR, "1"},
      {R"({"main_text_prompt_count": "x"})", names::TEXT_PROMPT_COUNT_VAR, "1"},
      {R"({"main_text_prompt_count": 250})", names::TEXT_PROMPT_COUNT_VAR, "250"},
      // Text keys as stored.
      {R"({"input_dir": " D:/图 "})", names::INPUT_DIR_VAR, " D:/图 "},
      {R"({"group_mode": ""})", names::GROUP_MODE_VAR, ""},
      {R"({"work_mode": "文生图"})", names::WORK_MODE_VAR, "文生图"},
      {R"({"work_mode": "视频"})", names::WORK_MODE_VAR, "图生图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // A new store drops what the previous case left, so a control that load() forgets to write
    // reads the layout's value and not an older result.
    vars_ = ui::MemoryVariableStore();
    layout_values();
    load(c.settings);
    EXPECT_EQ(var(c.var), c.expected) << c.var;
  }
}

TEST_F(SettingsModelTest, WorkModeSetsTheTemplateSwitchAndThePromptBox) {
  struct Case {
    const char* mode;
    bool remembered;
    const char* switch_after;
  };
  // Text to video turns the switch off even when the remembered flag is on, and image to video
  // copies that flag. Other modes leave the variable alone.
  const Case cases[] = {
      {"文生视频", true, "0"}, {"图生视频", true, "1"}, {"图生视频", false, "0"},
      {"文生图", false, "untouched"}, {"别的", false, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A text that loading would not write itself, so a variable that was not touched can be told
    // from one set to "0" or "1".
    vars_.set(names::VIDEO_GPT_ENABLED_VAR, "untouched");
    template_enabled_ = c.remembered;
    ojson s = {{"work_mode", c.mode}, {"mode_prompts", {{"文生图", "一只猫"}, {"文生视频", "海浪"}}}};
    // Has to come before the load, which takes the prompt box from these buffers.
    buffers_ = mode_prompt_buffers_from_settings(s);
    model().load(s);
    EXPECT_EQ(var(names::VIDEO_GPT_ENABLED_VAR), c.switch_after);
    // Read back from the control and not from the case, because an unknown mode such as 别的 is
    // replaced while loading.
    const std::string mode = var(names::WORK_MODE_VAR);
    EXPECT_EQ(prompt_box_, buffers_[mode].get<std::string>());
  }
  // The older single box fills the starting mode's buffer.
  buffers_ = mode_prompt_buffers_from_settings(ojson{{"work_mode", "文生图"}, {"main_text_prompts", "旧的提示词"}});
  // The JSON given here lacks the old prompt text, so it can only come from the buffers derived
  // above.
  load(R"({"work_mode": "文生图"})");
  EXPECT_EQ(prompt_box_, "旧的提示词");
}

// ---- the controls as settings -----------------------------------------------

TEST_F(SettingsModelTest, CollectedKeysInTheirFixedOrder) {
  load("{}");
  ojson s = model().collect();
  std::vector<std::string> keys;
  // ojson keeps its keys in the order of insertion, so this is the order in which they reach the
  // file.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "ui_theme", "work_mode", "main_text_prompts", "mode_prompts", "main_text_prompt_count", "provider",
      "cost_mode", "generation_mode", "api_key", "api_keys_by_provider", "base_url", "base_urls_by_provider",
      "model", "input_dir", "output_dir", "reference_dir", "tertiary_style_reference", "tertiary_prompt_jobs",
      "runner_text_mode", "runner_text_layout", "runner_manual_text", "multi_style_selection",
      "optional_reference_enabled", "print_transfer", "transfer_pipeline", "reference_batch", "custom_name_batch",
      "custom_extract_name", "custom_name_document", "group_mode", "prompt_mode", "image_ratio", "gif_frame_count",
      "gif_frame_duration_ms", "image_model_family", "image_size_level", "size", "quality", "format", "background",
      "storage_mode", "storage_default_v64316_applied", "art_style", "artist_style", "style_defaults_v634_applied",
      "style_defaults_v637_applied", "pattern_layout", "ornament_pattern", "similarity", "ref_mode", "max_refs",
      "timeout", "retries", "delay", "concurrency", "output_language", "strict_language", "prompt_source_mode",
      "prompt_rule_entry", "custom_img2img_entry", "custom_prompt_common_rule", "root_images_only",
      "builtin_generation_mode", "builtin_style", "builtin_framework", "builtin_prompt_kind", "builtin_prompt_count",
      "builtin_product_name", "builtin_product_length", "builtin_product_width", "builtin_product_height",
      "builtin_product_size", "pet_outfit_requirement", "hot_element_text", "vt_background_scene", "vt_model_gender",
      "transfer_model_gender", "entry_category_key", "user_prompts", "custom_model_options", "video_generation"};
  // A new key has to be added to the list at its exact place; the comparison covers both the names
  // and the order.
  EXPECT_EQ(keys, expected);
  std::vector<std::string> video_keys;
  for (auto it = s["video_generation"].begin(); it != s["video_generation"].end(); ++it) video_keys.push_back(it.key());
  EXPECT_EQ(video_keys, (std::vector<std::string>{"model", "aspect_ratio", "duration", "resolution", "audio",
                                                  "gpt_enabled", "prompt_template", "language"}));

  // Fixed values, and the workspace's state before its first run.
  const ojson fixed = ojson::parse(R"({
    "timeout": 1800, "retries": 0, "delay": 1.0, "strict_language": true, "print_transfer": false,
    "storage_default_v64316_applied": true, "style_defaults_v634_applied": true, "style_defaults_v637_applied": true,
    "tertiary_prompt_jobs": [], "multi_style_selection": false, "optional_reference_enabled": false,
    "transfer_pipeline": false, "reference_batch": false, "custom_name_batch": false, "custom_extract_name": false,
    "custom_img2img_entry": false, "root_images_only": false, "tertiary_style_reference": "",
    "custom_name_document": "", "prompt_rule_entry": "", "custom_prompt_common_rule": "", "entry_category_key": "",
    "runner_text_mode": "自动生成", "runner_text_layout": "自动多样", "image_ratio": "1:1 · 方", "size": "1024x1024",
    "image_size_level": "1K", "output_language": "English", "gif_frame_count": null, "gif_frame_duration_ms": null
  })");
  // Only the listed keys are compared, so a failure names the key. The retries are written as 0
  // although the control holds "1" after this load, so they do not follow the control.
  for (const auto& [key, value] : fixed.items()) EXPECT_EQ(s[key], value) << key;
  // Checked apart from the loop, because the JSON comparison takes 1 and 1.0 as equal and would
  // not notice a whole number.
  EXPECT_TRUE(s["delay"].is_number_float());
  // The fixture started from an empty prompt list; normalising fills it up to ten slots.
  EXPECT_EQ(s["user_prompts"].size(), 10u);
  EXPECT_EQ(s["video_generation"]["audio"], true);
}

TEST_F(SettingsModelTest, VideoRecordKeepsTheVideoWindowsOwnFields) {
  load("{}");
  // The record as the stand-alone video window saved it last.
  settings_["video_generation"] = ojson::parse(R"({
    "mode": "图生视频", "model": "seedance-2.0", "aspect_ratio": "9:16", "duration": 12, "resolution": "720p",
    "audio": false, "concurrency": 4, "image_dir": "/refs", "output_dir": "", "prompt_count": 50,
    "prompts": "  一\n\n二  ", "gpt_enabled": false})");
  // collect() takes the stored record from settings_, which load() leaves alone, and merges it
  // with the controls.
  ojson video = model().collect()["video_generation"];
  std::vector<std::string> keys;
  for (auto it = video.begin(); it != video.end(); ++it) keys.push_back(it.key());
  // The eight fields of the main window come first in their own order. The other six follow in the
  // order in which the video window stored them.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "aspect_ratio", "duration", "resolution", "audio", "gpt_enabled",
                                            "prompt_template", "language", "mode", "concurrency", "image_dir",
                                            "output_dir", "prompt_count", "prompts"}));
  // The fields both write come from the main window's controls; the window's
  // own stay as it stored them.
  EXPECT_EQ(video["model"], "seedance-2.0-fast");
  EXPECT_EQ(video["audio"], true);
  EXPECT_EQ(video["gpt_enabled"], true);
  EXPECT_EQ(video["mode"], "图生视频");
  EXPECT_EQ(video["concurrency"], 4);
  EXPECT_EQ(video["output_dir"], "");
  EXPECT_EQ(video["prompt_count"], 50);
  EXPECT_EQ(video["prompts"], "  一\n\n二  ");
}

TEST_F(SettingsModelTest, NumericRules) {
  struct Case {
    std::string_view var;
    const char* value;
    const char* key;
    long long expected;
    // Several references by default, since the max_refs control counts only then. Rows that test
    // the single mode or an empty one name it themselves.
    const char* ref_mode = "多参考图";
  };
  // Zero stands for "not set" in some fields: concurrency 0 gives the default 20, while -4 is
  // raised to 1 and 35 cut to 20. The prompt count goes from 1 to 999, the text count has no such
  // limit at 250. max_refs is capped at 9 without a lower bound, so -1 stays. In single mode it is
  // 1 and its text is not even read, as "not read" shows; an empty mode counts as single.
  const Case cases[] = {
      {names::CONCURRENCY_VAR, "0", "concurrency", 20},
      {names::CONCURRENCY_VAR, "35", "concurrency", 20},
      {names::CONCURRENCY_VAR, "-4", "concurrency", 1},
      {names::CONCURRENCY_VAR, " 7 ", "concurrency", 7},
      {names::BUILTIN_PROMPT_COUNT_VAR, "0", "builtin_prompt_count", 6},
      {names::BUILTIN_PROMPT_COUNT_VAR, "1500", "builtin_prompt_count", 999},
      {names::BUILTIN_PROMPT_COUNT_VAR, "-2", "builtin_prompt_count", 1},
      {names::TEXT_PROMPT_COUNT_VAR, "0", "main_text_prompt_count", 1},
      {names::TEXT_PROMPT_COUNT_VAR, "250", "main_text_prompt_count", 250},
      {names::TEXT_PROMPT_COUNT_VAR, "-5", "main_text_prompt_count", 1},
      {names::MAX_REFS_VAR, "7", "max_refs", 1, "单参考图"},
      {names::MAX_REFS_VAR, "not read", "max_refs", 1, "单参考图"},
      {names::MAX_REFS_VAR, "12", "max_refs", 9},
      {names::MAX_REFS_VAR, "0", "max_refs", 0},
      {names::MAX_REFS_VAR, "-1", "max_refs", -1},
      {names::MAX_REFS_VAR, "4", "max_refs", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // The load puts the controls changed by the previous row back to their defaults, so it has to
    // come before the two sets.
    load("{}");
    vars_.set(names::REF_MODE_VAR, c.ref_mode);
    vars_.set(c.var, c.value);
    EXPECT_EQ(model().collect()[c.key], c.expected);
  }
}

// collect() files the prompt and restores the built-in provider before it reads the numbers. A bad
// number therefore stops the collection without losing the text on the screen.
TEST_F(SettingsModelTest, WholeNumberFieldsFailTheCollectionAfterThePromptIsFiled) {
  struct Case {
    std::string_view var;
    const char* value;
  };
  const Case cases[] = {
      {names::GIF_FRAME_COUNT_VAR, "12a"}, {names::GIF_FRAME_DURATION_VAR, "8 0"},
      {names::CONCURRENCY_VAR, "many"},   {names::TEXT_PROMPT_COUNT_VAR, ""},
      {names::BUILTIN_PROMPT_COUNT_VAR, "六"}, {names::VIDEO_DURATION_VAR, "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    // Restores the video fields as well, which are not among the defaults that the first test
    // expects from load().
    layout_values();
    load("{}");
    vars_.set(names::REF_MODE_VAR, "多参考图");
    vars_.set(c.var, c.value);
    // Set after the load, which writes the prompt box itself.
    prompt_box_ = "屏幕上的提示词";
    vars_.set(names::PROVIDER_VAR, "OpenAI");
    // Text after the digits, blanks between them, an empty count and words are each refused. The
    // collection does not fall back to a default here, unlike load() with an unreadable stored
    // number.
    EXPECT_THROW(model().collect(), Error);
    EXPECT_EQ(buffers_["图生图"], "屏幕上的提示词");
    // The provider was set to OpenAI just before, so finding the relay shows that this step ran
    // ahead of the failure.
    EXPECT_EQ(var(names::PROVIDER_VAR), "中转站");
  }
  // Blank GIF fields are empty values; surrounding blanks are allowed.
  layout_values();
  load("{}");
  vars_.set(names::GIF_FRAME_COUNT_VAR, " 12 ");
  vars_.set(names::GIF_FRAME_DURATION_VAR, "   ");
  ojson s = model().collect();
  EXPECT_EQ(s["gif_frame_count"], 12);
  // A GIF field of blanks only becomes null, not 0 and not an error.
  EXPECT_TRUE(s["gif_frame_duration_ms"].is_null());
}

TEST_F(SettingsModelTest, RunnerDesignAsksForTheHalfSize) {
  // One flagged job among three is enough to switch the whole collection to the runner's size.
  const ojson runner_jobs = ojson::parse(
      R"([{"prompt": "a"}, {"prompt": "b", "runner_design": true}, {"prompt": "c", "runner_design": false}])");
  struct Case {
    const char* label;
    ojson jobs;
    const char* mode;
    const char* level;
    const char* ratio;
    std::string size;
  };
  // Taken from the size model, so the rows without a runner check that the normal size is used and
  // do not repeat its numbers.
  const std::string wide = selected_image_pixel_size("16:9 · 横", "2K");
  // The runner size replaces the chosen 16:9 with 1:3: 336x1008 at 1K, twice that, 672x2016, at
  // 2K, and 1280x3840 at 4K. An empty level counts as 1K. A flag of false or 0 or a missing one
  // leaves the normal size, and so does text to image even with a flagged job.
  const Case cases[] = {
      {"runner at 2K", runner_jobs, "图生图", "2K", "1:3", "672x2016"},
      {"runner at 1K", runner_jobs, "图生图", "1K", "1:3", "336x1008"},
      {"runner at 4K", runner_jobs, "图生图", "4K", "1:3", "1280x3840"},
      {"runner with an empty level", runner_jobs, "图生图", "", "1:3", "336x1008"},
      {"not in text to image", runner_jobs, "文生图", "2K", "16:9 · 横", wide},
      {"flags false or missing", ojson::parse(R"([{"runner_design": false}, {"runner_design": 0}, {}])"), "图生图",
       "2K", "16:9 · 横", wide},
      {"no jobs", ojson::array(), "图生图", "2K", "16:9 · 横", wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    load("{}");
    // The jobs and controls are set after the load, which writes the mode, ratio and level itself.
    task_.tertiary_prompt_jobs = c.jobs;
    vars_.set(names::WORK_MODE_VAR, c.mode);
    vars_.set(names::IMAGE_RATIO_VAR, "16:9 · 横");
    vars_.set(names::IMAGE_SIZE_LEVEL_VAR, c.level);
    ojson s = model().collect();
    EXPECT_EQ(s["image_ratio"], c.ratio);
    EXPECT_EQ(s["size"], c.size);
    // The level is stored as chosen, also for the runner; only an empty one is filled in as 1K.
    EXPECT_EQ(s["image_size_level"], *c.level ? c.level : "1K");
    // The jobs are written out unchanged, including their flags.
    EXPECT_EQ(s["tertiary_prompt_jobs"], c.jobs);
  }
}

TEST_F(SettingsModelTest, RequestModelAndBuiltInProvider) {
  struct Case {
    const char* family;
    const char* builtin_model;
    const char* model;
    const char* model_var;
    bool logged;
  };
  // The first family uses the built-in model, so a special route name goes out as it is. Other
  // families send a name of their own while the model control keeps the built-in one. With no
  // built-in model, only the first family fills in the default and logs it; gpt image2-3 does not
  // need the control, so that stays empty without a message.
  const Case cases[] = {
      {"gpt image2", "gpt-image-2-route", "gpt-image-2-route", "gpt-image-2-route", false},
      {"gpt image2.6", "gpt-image-2", "gpt-image-2.6-sunburst", "gpt-image-2", false},
      {"midjourney", "gpt-image-2", "mj2-midjourney", "gpt-image-2", false},
      {"gpt image2-3", "", "gpt image2-3", "", false},
      {"gpt image2", "", "gpt-image-2", "gpt-image-2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    builtin_.model = c.builtin_model;
    load("{}");
    // Drops lines logged by the load, so only those of collect() are compared.
    log_.clear();
    vars_.set(names::IMAGE_MODEL_FAMILY_VAR, c.family);
    vars_.set(names::PROVIDER_VAR, "OpenAI");
    vars_.set(names::BASE_URL_VAR, "https://elsewhere.example");
    // The controls and tables are all turned away from the built-in provider here. collect() has
    // to overwrite the relay's key and address in the controls, the tables and the result alike.
    api_keys_["中转站"] = "stale";
    base_urls_["中转站"] = "https://stale.example";
    current_provider_ = "Gemini";
    ojson s = model().collect();
    // The request model and the model control are checked apart, since for gpt image2.6 they
    // differ: gpt-image-2.6-sunburst goes out while the control shows gpt-image-2.
    EXPECT_EQ(s["model"], c.model);
    EXPECT_EQ(var(names::MODEL_VAR), c.model_var);
    EXPECT_EQ(log_, c.logged ? std::vector<std::string>{"模型名为空，已自动使用默认模型：gpt-image-2"}
                             : std::vector<std::string>{});
    EXPECT_EQ(s["image_model_family"], c.family);
    EXPECT_EQ(s["provider"], "中转站");
    EXPECT_EQ(s["base_url"], kRelayUrl);
    EXPECT_EQ(var(names::PROVIDER_VAR), "中转站");
    EXPECT_EQ(var(names::BASE_URL_VAR), kRelayUrl);
    EXPECT_EQ(api_keys_["中转站"], kBuiltinKey);
    EXPECT_EQ(s["api_keys_by_provider"]["中转站"], kBuiltinKey);
    EXPECT_EQ(base_urls_["中转站"], kRelayUrl);
    EXPECT_EQ(current_provider_, "中转站");
    EXPECT_EQ(api_key_var_, kBuiltinKey);
  }
}

TEST_F(SettingsModelTest, WorkspaceStateAndTextRules) {
  load("{}");
  // This exact key is what turns reference_batch on; the end of the test adds one trailing blank
  // and expects false.
  task_.active_entry_category_key = "reference_render";
  task_.tertiary_style_reference_path = " D:/风格/参考.png ";
  task_.active_prompt_rule_entry = "  规则  ";
  task_.custom_name_batch_active = true;
  // Set by its plain name. The layout variable is left unset, which makes collect() write its
  // default 自动多样.
  vars_.set("runner_text_mode_var", "手动输入");
  // One control fills two keys: runner_manual_text keeps the blanks, hot_element_text is trimmed.
  vars_.set(names::HOT_ELEMENT_TEXT_VAR, "  新年快乐  ");
  vars_.set(names::IMAGE_RATIO_VAR, "");
  vars_.set(names::IMAGE_SIZE_LEVEL_VAR, "");
  vars_.set(names::OUTPUT_LANGUAGE_VAR, " ");
  vars_.set(names::BUILTIN_PRODUCT_LENGTH_VAR, " 30 ");
  vars_.set(names::STORAGE_MODE_VAR, " ");
  ojson s = model().collect();
  EXPECT_EQ(s["reference_batch"], true);
  EXPECT_EQ(s["entry_category_key"], "reference_render");
  // The path is stored as it stands, with its blanks, while the rule entry on the next line is
  // trimmed.
  EXPECT_EQ(s["tertiary_style_reference"], " D:/风格/参考.png ");
  EXPECT_EQ(s["prompt_rule_entry"], "规则");
  EXPECT_EQ(s["custom_name_batch"], true);
  EXPECT_EQ(s["runner_text_mode"], "手动输入");
  EXPECT_EQ(s["runner_text_layout"], "自动多样");
  EXPECT_EQ(s["runner_manual_text"], "  新年快乐  ");
  EXPECT_EQ(s["hot_element_text"], "新年快乐");
  EXPECT_EQ(s["image_ratio"], "1:1 · 方");
  EXPECT_EQ(s["image_size_level"], "1K");
  EXPECT_EQ(s["output_language"], "English");
  EXPECT_EQ(s["builtin_product_length"], "30");
  // Derived from the length, width and height fields. Length alone was filled in, and that already
  // makes it non-empty; the wording is left open.
  EXPECT_NE(s["builtin_product_size"], "");
  EXPECT_EQ(s["storage_mode"], "总文件夹");
  task_.active_entry_category_key = "reference_render ";
  EXPECT_EQ(model().collect()["reference_batch"], false);
}

// ---- provider keys, model lists and the image credential --------------------

TEST_F(SettingsModelTest, KeyAndModelTablesFromAnyShape) {
  const ProviderDefaults& providers = *builtin_.providers;
  struct KeyCase {
    const char* settings;
    const char* keys;
  };
  // Each result has the four providers and no others, whatever the input looks like. A false value
  // becomes empty, the number 12 becomes the text "12", and an unknown provider's key is dropped.
  // A single older api_key goes to the provider stored beside it, or to the relay if that is
  // empty; under an unknown name it is lost.
  const KeyCase key_cases[] = {
      {R"("not a map")", R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})"},
      {R"({"api_keys_by_provider": ["sk"]})", R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})"},
      {R"({"api_keys_by_provider": {"OpenAI": false, "Gemini": 12, "别家": "x"}})",
       R"({"OpenAI": "", "中转站": "", "Gemini": "12", "火山引擎": ""})"},
      {R"({"provider": "别家", "api_key": "sk-lost"})", R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})"},
      {R"({"provider": "", "api_key": " sk-r "})", R"({"OpenAI": "", "中转站": "sk-r", "Gemini": "", "火山引擎": ""})"},
  };
  for (const auto& c : key_cases)
    EXPECT_EQ(normalize_provider_api_keys(ojson::parse(c.settings), providers), ojson::parse(c.keys)) << c.settings;

  struct ModelCase {
    const char* data;
    const char* relay;
    const char* openai;
  };
  // Entries are trimmed and turned into text before duplicates are dropped, so 3 and "3" are one
  // model, but MY-MODEL differs from my-model. A plain string in place of a list is ignored and
  // not taken as one name.
  const ModelCase model_cases[] = {
      {R"({"中转站": [" my-model ", "my-model", "", "second", "MY-MODEL"]})", R"(["my-model", "second", "MY-MODEL"])",
       "[]"},
      {R"({"中转站": "my-model"})", "[]", "[]"},
      {R"({"OpenAI": [3, "3"]})", "[]", R"(["3"])"},
      {R"("text")", "[]", "[]"},
  };
  for (const auto& c : model_cases) {
    ojson models = normalize_custom_models(ojson::parse(c.data), providers);
    EXPECT_EQ(models["中转站"], ojson::parse(c.relay)) << c.data;
    EXPECT_EQ(models["OpenAI"], ojson::parse(c.openai)) << c.data;
  }
}

TEST_F(SettingsModelTest, ModelOptionsAndBothRefreshModes) {
  custom_models_ = normalize_custom_models(ojson::parse(R"({"OpenAI": ["gpt-image-2", "", "  mine  "]})"),
                                           *builtin_.providers);
  // Built-in models come first and own ones follow. An own entry that repeats gpt-image-2 is not
  // listed twice.
  EXPECT_EQ(model().provider_model_options("OpenAI"),
            (std::vector<std::string>{"gpt-image-2", "gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini", "mine"}));
  EXPECT_TRUE(model().provider_model_options("别家").empty());

  struct Case {
    const char* provider;
    const char* current;
    bool keep;
    const char* model_after;
    const char* first_choice;
  };
  // Without keep, the provider's default replaces even a model on offer: gemini-2.5-flash-image
  // gives gemini-3.1-flash-image. With keep, a model that is not offered is put at the head of the
  // choices so it stays selectable, and a blank one still takes the default. An unknown provider
  // gives no choices but sets gpt-image-2.
  const Case cases[] = {
      {"别家", "x", false, "gpt-image-2", nullptr},
      {"Gemini", "gemini-2.5-flash-image", false, "gemini-3.1-flash-image", "gemini-3-pro-image"},
      {"Gemini", "not-offered", true, "not-offered", "not-offered"},
      {"Gemini", "gemini-2.5-flash-image", true, "gemini-2.5-flash-image", "gemini-3-pro-image"},
      {"火山引擎", "  ", true, "doubao-seedream-5-0-260128", "doubao-seedream-5-0-260128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.current);
    // Cleared for each case, or the choices of the previous provider would hide that none were
    // given.
    model_choices_.clear();
    vars_.set(names::MODEL_VAR, c.current);
    model().refresh_model_options(c.provider, c.keep);
    EXPECT_EQ(var(names::MODEL_VAR), c.model_after);
    if (c.first_choice) {
      // ASSERT, because front() on an empty list is undefined.
      ASSERT_FALSE(model_choices_.empty());
      EXPECT_EQ(model_choices_.front(), c.first_choice);
    } else {
      EXPECT_TRUE(model_choices_.empty());
    }
  }
}

TEST_F(SettingsModelTest, ProviderLockOnlyForTheExactRelayName) {
  vars_.set(names::PROVIDER_VAR, "中转站");
  vars_.set(names::COST_MODE_VAR, "半价批量");
  vars_.set(names::GENERATION_MODE_VAR, "半价");
  // The relay allows one cost mode and one generation mode, so both are forced back and the boxes
  // are disabled.
  model().update_provider_locked_options();
  EXPECT_EQ(var(names::COST_MODE_VAR), "标准批量模式");
  EXPECT_EQ(var(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_EQ(box_states_, (std::vector<std::string>{"disabled"}));

  // The trailing blank makes this another name; the lock does not trim, so the typed cost mode
  // stays and the boxes open again.
  vars_.set(names::PROVIDER_VAR, "中转站 ");
  vars_.set(names::COST_MODE_VAR, "半价批量");
  model().update_provider_locked_options();
  EXPECT_EQ(var(names::COST_MODE_VAR), "半价批量");
  EXPECT_EQ(box_states_.back(), "readonly");
}

TEST_F(SettingsModelTest, CredentialByFamilyLevelAndOverrides) {
  // One override with a key, one empty and one that sets only a model. The last two say nothing
  // about the credential, so at 2K and 1K the route's own key applies.
  const ojson route = ojson::parse(R"({"credential_key": "image_rozuza",
      "level_overrides": {"4K": {"credential_key": "image_route5"}, "2K": {}, "1K": {"model": "m"}}})");
  const ojson bare_route = ojson::parse(R"({"level_overrides": {"4K": {"credential_key": "image_route5"}}})");
  const ojson family_route_with_keys = ojson::parse(R"({"credential_key": "image", "families": {"gpt image2.6":
      {"credential_key": "image_rozuza", "level_overrides": {"4K": {"credential_key": "image"}}}}})");
  struct Case {
    const char* label;
    ojson route;
    const char* family;
    const char* level;
    std::string variable;
  };
  // The first family, and an unknown one treated like it, takes the key of its level's override,
  // then the route's, then the plain image key. At 4K the route gives QVRN_IMAGE_ROUTE5_API_KEY,
  // at 2K QVRN_ROZUZA_IMAGE_API_KEY. The other families each have one variable for all levels and
  // ignore the route's keys, even those in a profile under their own name.
  const Case cases[] = {
      {"empty route, first family", ojson::object(), "gpt image2", "1K", "QVRN_IMAGE_API_KEY"},
      {"empty route, 2.6", ojson::object(), "gpt image2.6", "1K", credential_env_name("route_image26")},
      {"empty route, 2-2", ojson::object(), "gpt image2-2", "4K", credential_env_name("route_image2_2")},
      {"empty route, 2-3", ojson::object(), "gpt image2-3", "2K", credential_env_name("route_image2_3")},
      {"empty route, midjourney", ojson::object(), "midjourney", "1K", credential_env_name("route_midjourney")},
      {"route's own key", route, "gpt image2", "1K", "QVRN_ROZUZA_IMAGE_API_KEY"},
      {"override at its level only", route, "gpt image2", "4K", "QVRN_IMAGE_ROUTE5_API_KEY"},
      {"empty override falls back", route, "gpt image2", "2K", "QVRN_ROZUZA_IMAGE_API_KEY"},
      {"level trimmed", route, "gpt image2", " 4K ", "QVRN_IMAGE_ROUTE5_API_KEY"},
      {"empty level reads 1K", bare_route, "gpt image2", "", "QVRN_IMAGE_API_KEY"},
      {"no key anywhere reads image", bare_route, "gpt image2", "2K", "QVRN_IMAGE_API_KEY"},
      {"family key everywhere", route, "gpt image2.6", "4K", credential_env_name("route_image26")},
      {"unknown family like the first", route, "gpt image9", "4K", "QVRN_IMAGE_ROUTE5_API_KEY"},
      // A profile's own keys never select another variable than the family's.
      {"profile override names a plain key", family_route_with_keys, "gpt image2.6", "4K",
       credential_env_name("route_image26")},
      {"extra family drops the route's overrides", route, "gpt image2-3", "4K", credential_env_name("route_image2_3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(image_credential_variable(c.route, c.family, c.level), c.variable);
    // The value carries the row's label, so a key left by an earlier row with the same variable
    // cannot pass the check.
    keys_.set(c.variable, std::string("sk-test-") + c.label);
    EXPECT_EQ(selected_image_credential(c.route, c.family, c.level), std::string("sk-test-") + c.label);
  }
  // A null route is read like an empty object.
  EXPECT_EQ(image_credential_variable(nullptr, "gpt image2", "1K"), "QVRN_IMAGE_API_KEY");

  // The collected key is the chosen one; an unset variable gives the empty text.
  builtin_.route = route;
  // The route has to be in builtin_ before this, because the model built for the call works with
  // it.
  load("{}");
  keys_.set("QVRN_IMAGE_ROUTE5_API_KEY", "sk-four-k");
  vars_.set(names::IMAGE_SIZE_LEVEL_VAR, "4K");
  EXPECT_EQ(model().collect()["api_key"], "sk-four-k");
  // Erased directly in the store; the guard still knows the name from the sets above and restores
  // the earlier value at the end.
  platform::KeyStore::instance().erase("QVRN_IMAGE_ROUTE5_API_KEY");
  // A missing credential is collected as empty text, and neither the built-in key nor the route's
  // general one takes its place.
  EXPECT_EQ(model().collect()["api_key"], "");
}

// ---- the family change --------------------------------------------------------

TEST_F(SettingsModelTest, FamilyChangeStoresTheSettledFamilyOnce) {
  // With the trace in place, setting the variable is enough to run the change handler, as a choice
  // in the window does.
  trace_family();
  write_file(runtime_ / "settings.json", R"({"ui_theme": "light", "image_model_family": "gpt image2"})");
  // The window's settings start without a family, so the later check shows that the handler
  // updates them as well as the file.
  settings_ = ojson{{"ui_theme", "light"}};

  vars_.set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  EXPECT_EQ(load_settings(runtime_)["image_model_family"], "gpt image2.6");
  // The family is written into the existing file; its other keys have to survive.
  EXPECT_EQ(load_settings(runtime_)["ui_theme"], "light");
  EXPECT_EQ(settings_["image_model_family"], "gpt image2.6");
  EXPECT_EQ(level_choices_, (std::vector<std::string>{"1K", "2K", "4K"}));

  // A family the file already holds is not written again.
  const std::string hand_written = R"({"image_model_family":"gpt image2.6","x":1})";
  write_file(runtime_ / "settings.json", hand_written);
  vars_.set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  // Compared byte by byte. The text has no blanks after its colons and an extra key, so a rewrite,
  // even with equal values, would be likely to show.
  EXPECT_EQ(read_file(runtime_ / "settings.json"), hand_written);

  // A family the window does not offer settles on the first one; the inner
  // run does the work, the outer one finds nothing left to write.
  vars_.set(names::IMAGE_SIZE_LEVEL_VAR, "4K");
  vars_.set(names::IMAGE_BACKGROUND_VAR, "透明背景");
  // The two sets above also ran the trace, so the count starts again here.
  family_runs_ = 0;
  // The outer run finds midjourney and sets the variable to gpt image2, which starts the inner run
  // through the trace: two runs in all.
  vars_.set(names::IMAGE_MODEL_FAMILY_VAR, "midjourney");
  EXPECT_EQ(family_runs_, 2);
  EXPECT_EQ(var(names::IMAGE_MODEL_FAMILY_VAR), "gpt image2");
  EXPECT_EQ(load_settings(runtime_)["image_model_family"], "gpt image2");
  EXPECT_EQ(settings_["image_model_family"], "gpt image2");
  // Falling back to the first family must not reset the level or the background chosen just
  // before.
  EXPECT_EQ(var(names::IMAGE_SIZE_LEVEL_VAR), "4K");
  EXPECT_EQ(var(names::IMAGE_BACKGROUND_VAR), "透明背景");
  EXPECT_EQ(level_choices_, (std::vector<std::string>{"1K", "2K", "4K"}));
}

TEST_F(SettingsModelTest, FamilyChangeThatCannotBeStoredChangesNothingElse) {
  // A directory that was not created, so the settings file cannot be written there.
  runtime_ = tmp_ / "missing";
  settings_ = ojson{{"image_model_family", "gpt image2"}};
  vars_.set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2-2");
  // Called directly, as no trace is installed in this test. The file is written before settings_
  // and the level choices change, so a failed write leaves both as they were; updating them first
  // would make the window disagree with the disk.
  EXPECT_THROW(model().on_image_model_family_change(), Error);
  EXPECT_EQ(settings_["image_model_family"], "gpt image2");
  EXPECT_TRUE(level_choices_.empty());
}

// ---- the round trip and the keys on disk --------------------------------------

TEST_F(SettingsModelTest, LoadCollectSaveLoadGivesTheSameControlsAndFile) {
  // The family's own credential carries the run's key.
  keys_.set(credential_env_name("route_image26"), "sk-image-secret-77");
  // The values differ from the defaults where possible, so a field lost on the way shows up. Both
  // migration flags are set, since without them the storage mode and art style would fall back.
  // The relay's stored key is stale and has to give way to the built-in one.
  const ojson stored = ojson::parse(R"({
    "ui_theme": "light", "work_mode": "文生图", "image_model_family": "gpt image2.6",
    "mode_prompts": {"文生图": "红色杯子\n\n蓝色杯子", "图生图": "换背景"},
    "main_text_prompt_count": 3, "input_dir": "D:/输入", "output_dir": "D:/输出", "group_mode": "递归扫描全部图片",
    "image_ratio": "3:4 · 竖", "image_size_level": "2K", "quality": "medium", "format": "gif",
    "gif_frame_count": 6, "gif_frame_duration_ms": 120, "background": "自动", "storage_mode": "无文件夹",
    "storage_default_v64316_applied": true, "style_defaults_v637_applied": true, "art_style": "现代水彩",
    "pattern_layout": "无", "similarity": "中", "ref_mode": "多参考图", "max_refs": 5, "concurrency": 8,
    "output_language": "日本語", "prompt_source_mode": "手动10条提示词", "builtin_style": "亚马逊风格",
    "builtin_framework": "品牌封面横幅", "builtin_prompt_kind": "Amazon A+ 提示词", "builtin_prompt_count": 4,
    "builtin_product_name": "保温杯", "builtin_product_length": "20", "hot_element_text": "春节",
    "user_prompts": ["一", "二"],
    "custom_model_options": {"OpenAI": ["mine"]},
    "api_keys_by_provider": {"OpenAI": "sk-user-openai-55", "中转站": "sk-relay-stale"}
  })");
  // Repeats the start of the window on given settings, so the second pass carries nothing over
  // from the first in the controls.
  auto start = [&](const ojson& settings) {
    // What the constructor derives before the layout, then the load.
    settings_ = settings;
    ui_theme_ = ui_theme_from_settings(settings);
    api_keys_ = normalize_provider_api_keys(settings, *builtin_.providers);
    custom_models_ = normalize_custom_models(settings.value("custom_model_options", ojson::object()),
                                             *builtin_.providers);
    prompts_ = prompt_values_from_settings(settings);
    buffers_ = mode_prompt_buffers_from_settings(settings);
    vars_ = ui::MemoryVariableStore();
    layout_values();
    // Installed before the load, so a family set while loading runs the change handler, as it does
    // in the window.
    trace_family();
    model().load(settings);
  };
  start(stored);
  EXPECT_EQ(prompt_box_, "红色杯子\n\n蓝色杯子");
  const ojson first = model().collect();
  // The family gpt image2.6 has its own variable, so its key is collected and not the built-in
  // one.
  EXPECT_EQ(first["api_key"], "sk-image-secret-77");
  save_settings(first, runtime_);
  const std::string file = read_file(runtime_ / "settings.json");

  const ojson reloaded = load_settings(runtime_);
  // The reloaded table holds OpenAI's key again, while the relay's slot is gone: that key is set
  // anew from the built-in values at each collection.
  EXPECT_EQ(reloaded["api_keys_by_provider"], ojson::parse(R"({"OpenAI": "sk-user-openai-55"})"));
  // Taken before the second start, which replaces the variable store.
  std::map<std::string, std::string> controls_before;
  for (std::string_view name : {names::WORK_MODE_VAR, names::IMAGE_RATIO_VAR, names::GIF_FRAME_COUNT_VAR,
                                names::STORAGE_MODE_VAR, names::ART_STYLE_VAR, names::MAX_REFS_VAR,
                                names::OUTPUT_LANGUAGE_VAR, names::IMAGE_MODEL_FAMILY_VAR})
    controls_before[std::string(name)] = var(name);
  start(reloaded);
  for (const auto& [name, value] : controls_before) EXPECT_EQ(var(name), value) << name;
  EXPECT_EQ(prompt_box_, "红色杯子\n\n蓝色杯子");
  EXPECT_EQ(api_keys_["OpenAI"], "sk-user-openai-55");

  const ojson second = model().collect();
  // The relay's key is missing from the reloaded settings, yet the collections are equal, because
  // collect() fills that slot from the built-in values both times.
  EXPECT_EQ(second, first);
  save_settings(second, runtime_);
  // Saving what was loaded gives the same bytes, so repeated starts and saves do not drift.
  EXPECT_EQ(read_file(runtime_ / "settings.json"), file);

  // No key on disk in the clear; the relay's key is not cached at all.
  for (const char* secret : {"sk-image-secret-77", "sk-user-openai-55", "sk-relay-stale", kBuiltinKey}) {
    // The first collection held both the run's key and the built-in one, so their absence here is
    // the work of save_settings and not of collect().
    EXPECT_FALSE(contains(file, secret)) << secret;
    EXPECT_FALSE(contains(read_file(provider_key_cache_file()), secret)) << secret;
  }
  EXPECT_FALSE(load_settings(runtime_)["api_keys_by_provider"].contains("中转站"));
}

}  // namespace
}  // namespace kestrune
