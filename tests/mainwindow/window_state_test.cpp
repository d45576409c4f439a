// What the window takes from its settings when it is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "generation/video/video_prompt_templates.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/window_state.h"

namespace kestrune {
namespace {

// Checks the functions that turn saved settings into the window's starting state: geometry, colour
// mode, provider keys and URLs, custom models, prompt buffers and the video choosers, plus the
// palette for a colour mode. Most tests are tables that parse a small JSON text, pass it to one or
// more functions and compare the whole result, so a row shows both what is kept and what falls
// back. Missing or unusable settings mostly give defaults; the manual prompts are the exception
// and throw on a wrong type. The provider tests share the one table built here.
const ProviderDefaults& providers() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every test.
  static const ProviderDefaults table = build_provider_defaults("https://relay.example/v1/images/edits");
  return table;
}

// The size is the screen less 80 by 100, capped at 1600x1000, and the window is centred. For
// 1920x1080 that gives 1600x980 at x (1920-1600)/2 = 160 and y (1080-980)/2 = 50. For 1366x768
// neither cap applies, giving 1286x668 at 40 and 50.
TEST(WindowState, GeometryFromTheScreen) {
  struct Case {
    int w, h;
    const char* geometry;
  };
  const Case cases[] = {
      {1920, 1080, "1600x980+160+50"}, {2560, 1440, "1600x1000+480+220"}, {3840, 2160, "1600x1000+1120+580"},
      {1366, 768, "1286x668+40+50"},   {1600, 1000, "1520x900+40+50"},    {1680, 1100, "1600x1000+40+50"},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_window_geometry(c.w, c.h), c.geometry) << c.w << "x" << c.h;
}

// Case is ignored but blanks are not trimmed: "LiGhT" is light while " light" is dark. Any other
// value or type, and settings that are not an object, give dark.
TEST(WindowState, ColourModeFromTheSettings) {
  struct Case {
    const char* settings;
    const char* theme;
  };
  const Case cases[] = {
      {R"({})", "dark"},
      {R"({"ui_theme": ""})", "dark"},
      {R"({"ui_theme": null})", "dark"},
      {R"({"ui_theme": "light"})", "light"},
      {R"({"ui_theme": "LiGhT"})", "light"},
      {R"({"ui_theme": " light"})", "dark"},
      {R"({"ui_theme": "blue"})", "dark"},
      {R"({"ui_theme": true})", "dark"},
      {R"([])", "dark"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_theme_from_settings(ojson::parse(c.settings)), c.theme) << c.settings;
}

// Each row feeds the same settings to three functions: the key table, the URL table and the
// current provider. The single api_key and base_url values belong to the saved provider, but they
// rank differently: a key already in the map beats api_key, while base_url beats the URL map.
TEST(WindowState, ProviderTablesMergeSavedAndLegacyValues) {
  struct Case {
    const char* name;
    const char* settings;
    const char* keys;  // OpenAI, 中转站, Gemini, 火山引擎
    const char* gemini_url;
    const char* current_provider;
  };
  // Rows with a null gemini_url expect this built-in address to come through unchanged.
  const std::string gemini_default = find_provider_default(providers(), "Gemini")->base_url;
  const Case cases[] = {
      {"nothing saved", R"({})", R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})", nullptr, "中转站"},
      {"saved keys trimmed, unknown providers dropped",
       R"({"api_keys_by_provider": {"OpenAI": " sk-a ", "Gemini": null, "别家": "x"}})",
       R"({"OpenAI": "sk-a", "中转站": "", "Gemini": "", "火山引擎": ""})", nullptr, "中转站"},
      {"legacy key goes to the saved provider without one",
       R"({"provider": "Gemini", "api_key": " g-1 "})", R"({"OpenAI": "", "中转站": "", "Gemini": "g-1", "火山引擎": ""})",
       nullptr, "Gemini"},
      {"legacy key never replaces a saved one",
       R"({"provider": "Gemini", "api_key": "old", "api_keys_by_provider": {"Gemini": "new"}})",
       R"({"OpenAI": "", "中转站": "", "Gemini": "new", "火山引擎": ""})", nullptr, "Gemini"},
      {"legacy key without a provider goes to the relay", R"({"api_key": "r"})",
       R"({"OpenAI": "", "中转站": "r", "Gemini": "", "火山引擎": ""})", nullptr, "中转站"},
      {"saved URL map: trimmed, blanks and unknown names ignored",
       R"({"base_urls_by_provider": {"Gemini": "  https://g.example  ", "OpenAI": "  ", "别家": "https://x"}})",
       R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})", "https://g.example", "中转站"},
      {"legacy URL wins for its provider",
       R"({"provider": "Gemini", "base_url": " https://legacy ", "base_urls_by_provider": {"Gemini": "https://map"}})",
       R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})", "https://legacy", "Gemini"},
      {"legacy URL of an unknown provider changes nothing", R"({"provider": "别家", "base_url": "https://x"})",
       R"({"OpenAI": "", "中转站": "", "Gemini": "", "火山引擎": ""})", nullptr, "别家"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson settings = ojson::parse(c.settings);
    ojson keys = normalize_provider_api_keys(settings, providers());
    EXPECT_EQ(keys, ojson::parse(c.keys));
    ojson urls = base_urls_from_settings(settings, providers());
    // Same size as the provider table, so an unknown name such as 别家 is never added as an entry.
    EXPECT_EQ(urls.size(), providers().size());
    EXPECT_EQ(urls.begin().key(), "OpenAI") << "in the table's order";
    EXPECT_EQ(urls["Gemini"], c.gemini_url ? std::string(c.gemini_url) : gemini_default);
    // No row gives OpenAI a usable URL; the one that saves only blanks for it must keep the
    // default too.
    EXPECT_EQ(urls["OpenAI"], find_provider_default(providers(), "OpenAI")->base_url);
    // The saved name comes back even when the table does not know it: the last row expects 别家.
    // With no provider saved the answer is 中转站.
    EXPECT_EQ(current_api_key_provider(settings), c.current_provider);
  }
}

// Entries are trimmed, blanks and repeats dropped, and numbers turned into text, so " m1 ", "m2",
// "m1", "", 7 becomes m1, m2, 7. Repeats count within one provider only: both providers may list
// m1.
TEST(WindowState, CustomModelsPerProvider) {
  struct Case {
    const char* data;
    const char* openai;
    const char* gemini;
  };
  const Case cases[] = {
      {R"({"OpenAI": [" m1 ", "m2", "m1", "", 7], "Gemini": "not a list", "别家": ["x"]})", R"(["m1", "m2", "7"])",
       "[]"},
      {R"({"Gemini": ["m1"], "OpenAI": ["m1"]})", R"(["m1"])", R"(["m1"])"},
      {R"(["OpenAI"])", "[]", "[]"},
      {R"(null)", "[]", "[]"},
  };
  for (const auto& c : cases) {
    ojson models = normalize_custom_models(ojson::parse(c.data), providers());
    // All four providers get a list even when the data is null or an array, so a lookup by
    // provider finds one.
    EXPECT_EQ(models.size(), 4u) << c.data;
    EXPECT_EQ(models["OpenAI"], ojson::parse(c.openai)) << c.data;
    EXPECT_EQ(models["Gemini"], ojson::parse(c.gemini)) << c.data;
  }
}

// The old main_text_prompts text moves into the buffer of the saved work mode only when no usable
// mode_prompts object exists. With work mode 文生图 and text abc, an absent object puts abc in that
// buffer, while a saved empty buffer stays empty and abc is ignored.
TEST(WindowState, PromptBuffersAndTheirOneTimeMigration) {
  struct Case {
    const char* name;
    const char* settings;
    const char* buffers;  // 图生图, 文生图, 图生视频, 文生视频
  };
  const Case cases[] = {
      {"old single box fills the saved mode", R"({"work_mode": "文生图", "main_text_prompts": "abc"})",
       R"({"图生图": "", "文生图": "abc", "图生视频": "", "文生视频": ""})"},
      {"an empty saved buffer counts as present",
       R"({"work_mode": "文生图", "mode_prompts": {"文生图": ""}, "main_text_prompts": "abc"})",
       R"({"图生图": "", "文生图": "", "图生视频": "", "文生视频": ""})"},
      {"unknown mode migrates to 图生图", R"({"work_mode": "别的", "main_text_prompts": "abc"})",
       R"({"图生图": "abc", "文生图": "", "图生视频": "", "文生视频": ""})"},
      {"mode_prompts as a list counts as absent", R"({"mode_prompts": ["x"], "main_text_prompts": "abc"})",
       R"({"图生图": "abc", "文生图": "", "图生视频": "", "文生视频": ""})"},
      {"mode_prompts as text counts as absent", R"({"mode_prompts": "x", "work_mode": "图生视频"})",
       R"({"图生图": "", "文生图": "", "图生视频": "", "文生视频": ""})"},
      {"saved buffers kept, null ones empty",
       R"({"work_mode": "图生图", "mode_prompts": {"图生图": "p1", "文生视频": null, "文生图": "p2"}, "main_text_prompts": "old"})",
       R"({"图生图": "p1", "文生图": "p2", "图生视频": "", "文生视频": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson buffers = mode_prompt_buffers_from_settings(ojson::parse(c.settings));
    EXPECT_EQ(buffers, ojson::parse(c.buffers));
    // The comparison above covers the contents; this pins which mode comes first.
    EXPECT_EQ(buffers.begin().key(), "图生图");
  }
}

// Values are trimmed and padded with empty texts up to ten slots, so three entries become ten. Ten
// is a minimum, not a cap: twelve entries stay twelve.
TEST(WindowState, ManualPromptsInTheirTenSlotForm) {
  auto three = prompt_values_from_settings(ojson::parse(R"({"user_prompts": [" a ", "b", ""]})"));
  EXPECT_EQ(three, (std::vector<std::string>{"a", "b", "", "", "", "", "", "", "", ""}));
  ojson twelve = ojson::object();
  twelve["user_prompts"] = ojson::array();
  // Stored as texts, since a bare number in the list makes the function throw, as checked below.
  for (int i = 0; i < 12; ++i) twelve["user_prompts"].push_back(std::to_string(i));
  EXPECT_EQ(prompt_values_from_settings(twelve).size(), 12u);
  EXPECT_EQ(prompt_values_from_settings(ojson::object()).size(), 10u);
  EXPECT_THROW(prompt_values_from_settings(ojson::parse(R"({"user_prompts": [1]})")), Error);
  // A single text is not taken as a list of one prompt; it throws like a wrong element does.
  EXPECT_THROW(prompt_values_from_settings(ojson::parse(R"({"user_prompts": "abc"})")), Error);
}

TEST(WindowState, VideoChoosersFallBackToTheFirstFrameworkAndEnglish) {
  // Index 19 is the twentieth entry. Using a name other than the default proves that a known name
  // is kept and not simply replaced.
  const std::string twentieth(VIDEO_PROMPT_TEMPLATES[19].first);
  struct Case {
    const char* what;
    ojson block;
    std::string prompt_template;
    std::string language;
  };
  // Template and language must match a known value in full. A prefix of a name, an empty text, a
  // number or null falls back to the default template and English without an error.
  const std::vector<Case> cases = {
      {"known name and label", ojson{{"prompt_template", twentieth}, {"language", "Français"}}, twentieth, "Français"},
      {"unknown name and label", ojson{{"prompt_template", "模板二十四：未知"}, {"language", "Klingon"}},
       std::string(default_video_prompt_template()), "English"},
      {"a name by its prefix only", ojson{{"prompt_template", "模板二十"}, {"language", ""}},
       std::string(default_video_prompt_template()), "English"},
      {"not texts", ojson{{"prompt_template", 3}, {"language", nullptr}},
       std::string(default_video_prompt_template()), "English"},
      {"no block", ojson(), std::string(default_video_prompt_template()), "English"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ojson settings = ojson::object();
    // The "no block" row holds a null value, and skipping it leaves the key out entirely, so a
    // missing block is tested and not a null one.
    if (!c.block.is_null()) settings["video_generation"] = c.block;
    const VideoPageSettings page = video_page_settings(settings);
    EXPECT_EQ(page.prompt_template, c.prompt_template);
    EXPECT_EQ(page.language, c.language);
  }
}

// The mode must be exactly "light" here, and "Light" gives the dark colours. This is stricter than
// ui_theme_from_settings, which ignores case and returns the lowercase form this function expects.
TEST(Palette, FifteenColoursPerLookOnlyExactLightIsLight) {
  const char* keys[] = {"root",  "panel",         "field", "text",  "muted",        "disabled", "border",
                        "button", "button_active", "track", "thumb", "thumb_active", "title",    "title_text",
                        "select"};
  struct Case {
    const char* mode;
    const char* root;
    const char* select;
  };
  const Case cases[] = {{"light", "#ececec", "#3478b8"}, {"dark", "#1e1e1e", "#145d91"},
                        {"Light", "#1e1e1e", "#145d91"}, {"", "#1e1e1e", "#145d91"},
                        {" light", "#1e1e1e", "#145d91"}};
  for (const auto& c : cases) {
    ColourPalette p = theme_palette(c.mode);
    auto entries = p.entries();
    // Has to stop the test on a mismatch, because the loop below indexes keys, which holds exactly
    // 15 names.
    ASSERT_EQ(entries.size(), 15u);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].first, keys[i]);
    EXPECT_EQ(p.root, c.root) << c.mode;
    EXPECT_EQ(p.get("select"), c.select) << c.mode;
    // An unknown colour name gives an empty optional, not an error or a substitute colour.
    EXPECT_EQ(p.get("accent"), std::nullopt);
  }
  ColourPalette dark = theme_palette("dark");
  EXPECT_EQ(dark.panel, "#2b2b2b");
  EXPECT_EQ(dark.border, "#343434");
  EXPECT_EQ(dark.muted, "#a6a6a6");
  EXPECT_EQ(dark.disabled, "#707070");
  ColourPalette first = theme_palette("light");
  // Changes only the local palette; asking for light again must still give #3478b8.
  first.select = "#000000";
  EXPECT_EQ(theme_palette("light").select, "#3478b8") << "every call is a new value";
}

}  // namespace
}  // namespace kestrune
