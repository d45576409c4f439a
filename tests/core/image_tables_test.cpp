/*
 * Checks the fixed tables behind the image settings: size levels, ratios, pixel sizes, file
 * suffixes, models and cost presets, and the provider table that can change at run time. The ratio
 * and size tests compare the tables, row by row, with kGolden, so a change to a size or to the
 * order of ratios has to be made there as well. Lookups are tested for exact names, and several
 * also for returning the table's own element. The provider tests share one process-wide table,
 * which their fixture saves and puts back; the last of them reads it from four threads while it is
 * being replaced.
 */
#include "core/image_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace kestrune {
namespace {

// One ratio with the sizes expected for it. The position in sizes is also the position in
// IMAGE_SIZE_LEVELS, so both have to keep the order 1K, 2K, 4K.
struct GoldenRow {
  const char* name;
  int width_ratio;
  int height_ratio;
  const char* sizes[3];  // 1K, 2K, 4K
};

// Worked out by hand from the size rule (budget bound, edge bound, floor to 16,
// 3:1 cap), independently of the code under test.
const GoldenRow kGolden[] = {
    {"1:1 · 方", 1, 1, {"1024x1024", "2048x2048", "2880x2880"}},
    {"5:4 · 横", 5, 4, {"1024x816", "2048x1632", "3216x2560"}},
    {"4:3 · 横", 4, 3, {"1024x768", "2048x1536", "3312x2480"}},
    {"3:2 · 横", 3, 2, {"1024x672", "2048x1360", "3520x2336"}},
    {"16:9 · 横", 16, 9, {"1024x576", "2048x1152", "3840x2160"}},
    {"2:1 · 横", 2, 1, {"1024x512", "2048x1024", "3840x1920"}},
    {"21:9 · 超宽", 21, 9, {"1024x432", "2048x864", "3840x1632"}},
    {"3:1 · 超宽", 3, 1, {"1008x336", "2016x672", "3840x1280"}},
    {"4:5 · 竖", 4, 5, {"816x1024", "1632x2048", "2560x3216"}},
    {"3:4 · 竖", 3, 4, {"768x1024", "1536x2048", "2480x3312"}},
    {"2:3 · 竖", 2, 3, {"672x1024", "1360x2048", "2336x3520"}},
    {"9:16 · 竖", 9, 16, {"576x1024", "1152x2048", "2160x3840"}},
    {"1:2 · 竖", 1, 2, {"512x1024", "1024x2048", "1920x3840"}},
    {"9:21 · 竖超宽", 9, 21, {"432x1024", "864x2048", "1632x3840"}},
    {"1:3 · 竖", 1, 3, {"336x1008", "672x2016", "1280x3840"}},
};

// Turns "1024x816" into {1024, 816}. The part count is only an EXPECT, which does not stop the
// helper; with no second part it is at(1) that throws and ends the test.
std::pair<long long, long long> parse_size(const std::string& size) {
  const auto parts = text::split(size, "x");
  EXPECT_EQ(parts.size(), 2u) << size;
  return {text::parse_int(parts.at(0)).value(), text::parse_int(parts.at(1)).value()};
}

TEST(ImageTables, SizeLevelsBudgetsAndEdges) {
  EXPECT_EQ(std::vector<std::string_view>(IMAGE_SIZE_LEVELS.begin(), IMAGE_SIZE_LEVELS.end()),
            (std::vector<std::string_view>{"1K", "2K", "4K"}));
  struct Case {
    std::string_view level;
    std::optional<long long> budget, edge;
  };
  // At 1K and 2K the budget is the square of the edge, 1024 * 1024 = 1048576, so a square picture
  // may use the full edge. At 4K it is 3840 * 2160 = 8294400, so a square is held to 2880x2880 by
  // the budget, well short of the edge.
  const Case cases[] = {
      {"1K", 1048576, 1024},
      {"2K", 4194304, 2048},
      {"4K", 8294400, 3840},
      {"1k", std::nullopt, std::nullopt},  // exact names only
      {" 2K", std::nullopt, std::nullopt},
      {"8K", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level));
    EXPECT_EQ(image_pixel_budget(c.level), c.budget);
    EXPECT_EQ(image_max_edge(c.level), c.edge);
    // The three lookups have to agree on what a level is: a name without a budget has no edge
    // either and is not a level.
    EXPECT_EQ(is_image_size_level(c.level), c.budget.has_value());
  }
  EXPECT_EQ(image_size_level_index("4K"), 2u);
}

TEST(ImageTables, RatioPresetsMatchGoldenOrderAndNames) {
  // This has to be an ASSERT: the loop indexes both tables with the same i and would read past the
  // end of a shorter preset table.
  ASSERT_EQ(IMAGE_RATIO_PRESETS.size(), std::size(kGolden));
  for (size_t i = 0; i < std::size(kGolden); ++i) {
    SCOPED_TRACE(kGolden[i].name);
    EXPECT_EQ(IMAGE_RATIO_PRESETS[i].name, kGolden[i].name);
    EXPECT_EQ(IMAGE_RATIO_PRESETS[i].width_ratio, kGolden[i].width_ratio);
    EXPECT_EQ(IMAGE_RATIO_PRESETS[i].height_ratio, kGolden[i].height_ratio);
    // The name spells its own ratio, then " · " with the middle dot U+00B7.
    const std::string name(IMAGE_RATIO_PRESETS[i].name);
    // "16:9 · 横" splits into "16:9" and "横", and the first half into 16 and 9, so a name that
    // disagrees with its numeric ratio fails here.
    const auto halves = text::split(name, " \u00b7 ");
    ASSERT_EQ(halves.size(), 2u);
    const auto terms = text::split(halves[0], ":");
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(text::parse_int(terms[0]), IMAGE_RATIO_PRESETS[i].width_ratio);
    EXPECT_EQ(text::parse_int(terms[1]), IMAGE_RATIO_PRESETS[i].height_ratio);
    // Compares addresses: the lookup has to return the element of the table itself, not an equal
    // copy.
    EXPECT_EQ(find_ratio_preset(name), &IMAGE_RATIO_PRESETS[i]);
  }
  // Names are matched exactly. A leading space or a full stop in place of the middle dot finds
  // nothing, and neither does the automatic option, which has no ratio of its own.
  EXPECT_EQ(find_ratio_preset(" 1:1 · 方"), nullptr);
  EXPECT_EQ(find_ratio_preset("1:1 . 方"), nullptr);
  EXPECT_EQ(find_ratio_preset(AUTO_PRODUCT_RATIO), nullptr);
}

TEST(ImageTables, SizePresetsAreTheGoldenTable) {
  const ImageSizePresets& presets = image_size_presets();
  ASSERT_EQ(presets.size(), std::size(kGolden));
  for (size_t i = 0; i < std::size(kGolden); ++i) {
    const GoldenRow& g = kGolden[i];
    SCOPED_TRACE(g.name);
    EXPECT_EQ(presets[i].ratio_name, g.name);
    for (size_t l = 0; l < 3; ++l) {
      SCOPED_TRACE(std::string(IMAGE_SIZE_LEVELS[l]));
      EXPECT_EQ(presets[i].sizes[l], g.sizes[l]);
      // Stops the test before the next line dereferences a null pointer.
      ASSERT_NE(presets[i].size_at(IMAGE_SIZE_LEVELS[l]), nullptr);
      EXPECT_EQ(*presets[i].size_at(IMAGE_SIZE_LEVELS[l]), g.sizes[l]);
      // Works the size out again from ratio, budget and edge, so the stored table and the function
      // cannot drift apart. For 5:4 at 1K the width is 1024, and the height 1024 * 4 / 5 = 819.2
      // goes down to 816. For 3:1 the height 341.3 goes down to 336, and the width then drops to
      // 1008 to stay within three times the height.
      EXPECT_EQ(pixel_size_for_budget(g.width_ratio, g.height_ratio, image_pixel_budget(IMAGE_SIZE_LEVELS[l]).value(),
                                      image_max_edge(IMAGE_SIZE_LEVELS[l]).value()),
                g.sizes[l]);
    }
    // An unknown level gives null, not some default size, so callers have to test the pointer.
    EXPECT_EQ(presets[i].size_at("8K"), nullptr);
    EXPECT_EQ(find_image_size_preset(g.name), &presets[i]);
  }
  EXPECT_EQ(find_image_size_preset(AUTO_PRODUCT_RATIO), nullptr);
  EXPECT_EQ(find_image_size_preset(" 16:9 · 横"), nullptr);
}

TEST(ImageTables, SizePresetsStayWithinLimitsAndAreDistinct) {
  // Collects the sizes of all ratios and levels together, so two ratios that round to the same
  // size are caught even when they belong to different levels.
  std::set<std::string> seen;
  for (const auto& preset : image_size_presets()) {
    for (size_t l = 0; l < IMAGE_SIZE_LEVELS.size(); ++l) {
      const std::string& size = preset.sizes[l];
      SCOPED_TRACE(std::string(preset.ratio_name) + " " + size);
      const auto [w, h] = parse_size(size);
      EXPECT_EQ(w % 16, 0);
      EXPECT_EQ(h % 16, 0);
      // Budgets and edges are taken by the level's index, which ties the order of those two tables
      // to that of IMAGE_SIZE_LEVELS.
      EXPECT_LE(w * h, IMAGE_PIXEL_BUDGETS[l].value);
      EXPECT_LE(std::max(w, h), IMAGE_MAX_EDGES[l].value);
      // The two checks together hold the 3:1 cap for wide and tall pictures alike. 1008x336 sits
      // exactly on it, while 1024x336 would be over.
      EXPECT_LE(w, 3 * h);
      EXPECT_LE(h, 3 * w);
      EXPECT_TRUE(seen.insert(size).second) << "duplicate size";
    }
  }
  // 15 ratios times 3 levels.
  EXPECT_EQ(seen.size(), 45u);
}

TEST(ImageTables, RatioOptionsEndWithAutomaticRatio) {
  // The 15 presets come first, in table order, and the automatic choice is last. The size is
  // asserted because the loop below indexes the options.
  ASSERT_EQ(IMAGE_RATIO_OPTIONS.size(), 16u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(IMAGE_RATIO_OPTIONS[i], kGolden[i].name);
  EXPECT_EQ(IMAGE_RATIO_OPTIONS.back(), "自动识别产品比例");
  EXPECT_EQ(IMAGE_RATIO_OPTIONS.back(), AUTO_PRODUCT_RATIO);
}

TEST(ImageTables, SupportedSuffixesAreLowerCaseAndCapitalsCountAfterLowering) {
  // Going through a set leaves the order of the table out of the comparison.
  std::set<std::string_view> exts(SUPPORTED_EXTS.begin(), SUPPORTED_EXTS.end());
  EXPECT_EQ(exts, (std::set<std::string_view>{".jpeg", ".jpg", ".png", ".webp"}));
  // The table holds lower-case suffixes only, so code that looks up a file's suffix has to lower
  // it first, as is done here.
  for (const char* suffix : {".JPG", ".Png", ".WEBP", ".jpeg"}) {
    EXPECT_TRUE(exts.count(text::lower(suffix))) << suffix;
  }
  for (const char* suffix : {".gif", ".bmp", ".tif", ""}) EXPECT_FALSE(exts.count(text::lower(suffix))) << suffix;
}

TEST(ImageTables, BuiltinModelOptions) {
  struct Case {
    std::string_view provider;
    std::vector<std::string_view> models;
  };
  const std::vector<Case> cases = {
      {"OpenAI", {"gpt-image-2", "gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"}},
      {"中转站",
       {"gpt-image-2", "gemini-3.1-flash-image", "gemini-3-pro-image", "doubao-seedream-5-0-260128",
        "doubao-seedream-5-0-lite-260128", "flux-kontext-pro", "flux-kontext-max", "recraft-v3", "ideogram-v3"}},
      {"Gemini", {"gemini-3-pro-image", "gemini-3.1-flash-image", "gemini-2.5-flash-image"}},
      {"火山引擎",
       {"doubao-seedream-5-0-260128", "doubao-seedream-5-0-lite-260128", "doubao-seedream-4-5-251128",
        "doubao-seedream-4-0-250828"}},
  };
  // The loop indexes BUILTIN_MODEL_OPTIONS by the case number, so a shorter table must end the
  // test here.
  ASSERT_EQ(BUILTIN_MODEL_OPTIONS.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].provider));
    EXPECT_EQ(BUILTIN_MODEL_OPTIONS[i].provider, cases[i].provider);
    const auto models = builtin_model_options_for(cases[i].provider);
    // Compared as vectors, so the order of the models counts as well as their names.
    EXPECT_EQ(std::vector<std::string_view>(models.begin(), models.end()), cases[i].models);
  }
  // An unknown provider yields an empty list instead of an error, and "openai" is unknown because
  // letter case counts.
  EXPECT_TRUE(builtin_model_options_for("openai").empty());
  EXPECT_TRUE(builtin_model_options_for("").empty());
}

TEST(ImageTables, CostPresetsAndGenerationModes) {
  struct Case {
    std::string_view name, provider, model, size, quality;
    int max_refs, retries;
    double delay;
    std::string_view note;
  };
  const Case cases[] = {
      {"省钱测试模式", "Gemini", "gemini-3.1-flash-image", "1024x1024", "low", 1, 0, 0.5,
       "最低成本：1K图、每组1张参考图、不重试，适合先看构图。"},
      {"标准批量模式", "Gemini", "gemini-3.1-flash-image", "1024x1024", "medium", 1, 1, 1.0,
       "常规批量：1024图、1张参考图、重试1次，适合正式跑货。"},
      {"高质量精选模式", "Gemini", "gemini-3-pro-image", "2048x2048", "high", 2, 1, 1.5,
       "高质量：更贵，只建议用于爆款主图、广告图。"},
  };
  ASSERT_EQ(COST_MODE_CONFIGS.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    // A reference, not a copy: its address is compared below with the one the lookup returns.
    const CostModeConfig& p = COST_MODE_CONFIGS[i];
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(p.model, c.model);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.quality, c.quality);
    EXPECT_EQ(p.max_refs, c.max_refs);
    EXPECT_EQ(p.retries, c.retries);
    EXPECT_DOUBLE_EQ(p.delay, c.delay);
    EXPECT_EQ(p.note, c.note);
    EXPECT_EQ(find_cost_mode_config(c.name), &p);
    // The preset's size must be one the size controls can show.
    EXPECT_EQ(*find_image_size_preset("1:1 · 方")->size_at(i == 2 ? "2K" : "1K"), c.size);
  }
  // The start of a name is not enough to find its preset.
  EXPECT_EQ(find_cost_mode_config("省钱测试"), nullptr);
  EXPECT_EQ(std::vector<std::string_view>(GENERATION_MODES.begin(), GENERATION_MODES.end()),
            (std::vector<std::string_view>{"实时生成", "半价省钱模式"}));
}

// Puts the process-wide provider table back after each test.
class ProviderDefaultsTest : public ::testing::Test {
 protected:
  // Keeps a shared pointer to the table as it was, which stays readable however often the test
  // replaces the current one.
  void SetUp() override { saved_ = provider_defaults(); }
  // Without this a relay address set by one test would still be there for the next one in the same
  // process.
  void TearDown() override { replace_provider_defaults(*saved_); }
  std::shared_ptr<const ProviderDefaults> saved_;
};

TEST_F(ProviderDefaultsTest, BuiltTableHasFourRowsInOrder) {
  const ProviderDefaults expected = {
      {"OpenAI", "https://api.openai.com/v1/images/edits", "gpt-image-2", "1024x1024"},
      {"中转站", "https://relay.example/v1/images/edits", "gpt-image-2", "1024x1024"},
      {"Gemini", "https://generativelanguage.googleapis.com/v1beta", "gemini-3.1-flash-image", "1024x1024"},
      {"火山引擎", "https://ark.cn-beijing.volces.com/api/v3/images/generations", "doubao-seedream-5-0-260128",
       "2048x2048"},
  };
  // Checks the returned value alone. The lines after it check the same rows once they have been
  // put in place as the process-wide table.
  EXPECT_EQ(build_provider_defaults("https://relay.example/v1/images/edits"), expected);

  initialize_image_tables("https://relay.example/v1/images/edits");
  EXPECT_EQ(*provider_defaults(), expected);
  // The snapshot passed in is released at the end of this statement. The pointer stays valid
  // because the process-wide table still owns these rows, so nothing may replace that table before
  // the last use of gemini.
  const ProviderDefault* gemini = find_provider_default(*provider_defaults(), "Gemini");
  ASSERT_NE(gemini, nullptr);
  EXPECT_TRUE(text::ends_with(gemini->base_url, "/v1beta"));
  EXPECT_EQ(find_provider_default(*provider_defaults(), "gemini"), nullptr);
}

TEST_F(ProviderDefaultsTest, BuiltInRelayRowBeforeStartUpHandsOverTheRoute) {
  // Reads the table saved by SetUp. That it still holds the built-in relay address depends on
  // TearDown, since another test of this fixture sets a different one.
  const ProviderDefault* relay = find_provider_default(*saved_, "中转站");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->base_url, RELAY_DEFAULT_EDIT_URL);
  EXPECT_TRUE(text::starts_with(relay->base_url, "https://"));
  EXPECT_TRUE(text::ends_with(relay->base_url, "/v1/images/edits"));
  EXPECT_EQ(relay->model, "gpt-image-2");
}

TEST_F(ProviderDefaultsTest, RelayUpdateReplacesOnlyTheRelayRowAndKeepsOldSnapshots) {
  // Starts from a known relay row, so the old values checked below do not depend on what the
  // process had before.
  replace_provider_defaults(build_provider_defaults("https://a.example/v1/images/edits"));
  const auto before = provider_defaults();
  set_relay_provider_defaults("https://b.example/v1/images/edits", "gpt-image-2-custom");
  const auto after = provider_defaults();

  // A reader that took the table earlier still sees the whole old table.
  EXPECT_EQ(find_provider_default(*before, "中转站")->base_url, "https://a.example/v1/images/edits");
  EXPECT_EQ(find_provider_default(*before, "中转站")->model, "gpt-image-2");

  ASSERT_EQ(after->size(), 4u);
  for (size_t i = 0; i < after->size(); ++i) {
    SCOPED_TRACE((*after)[i].provider);
    if ((*after)[i].provider == "中转站") {
      EXPECT_EQ((*after)[i].base_url, "https://b.example/v1/images/edits");
      EXPECT_EQ((*after)[i].model, "gpt-image-2-custom");
      EXPECT_EQ((*after)[i].size, "1024x1024");
      // The relay row has to keep its place as the second row, not move to the end.
      EXPECT_EQ(i, 1u);
    } else {
      // The other rows are compared whole, so an update that also touched their address, model or
      // size would show.
      EXPECT_EQ((*after)[i], (*before)[i]);
    }
  }
}

TEST_F(ProviderDefaultsTest, RelayUpdateRestoresAMissingRelayRow) {
  ProviderDefaults table = build_provider_defaults("x");
  // Row 1 is the relay row, which leaves three rows without it. The update then has to add a row
  // instead of changing one.
  table.erase(table.begin() + 1);
  replace_provider_defaults(table);
  set_relay_provider_defaults("https://c.example/v1/images/edits", "m");
  const auto now = provider_defaults();
  ASSERT_EQ(now->size(), 4u);
  const ProviderDefault* relay = find_provider_default(*now, "中转站");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->base_url, "https://c.example/v1/images/edits");
  EXPECT_EQ(relay->model, "m");
}

TEST_F(ProviderDefaultsTest, ReadersNeverSeeAHalfWrittenTable) {
  // The writer keeps the relay address and model paired ("u<n>", "m<n>"); every
  // table a reader gets must hold a matching pair.
  set_relay_provider_defaults("u0", "m0");
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  // The readers may start only now that the pair u0 and m0 is in place. The built-in address and
  // model do not match after their first letter and would be counted as mismatches.
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Holding the shared pointer for the whole pass keeps the rows alive while relay points
        // into them, even if the writer replaces the table meanwhile.
        const auto table = provider_defaults();
        const ProviderDefault* relay = find_provider_default(*table, "中转站");
        // The null test has to come first, as the last condition dereferences relay. Dropping the
        // first letter turns "u17" and "m17" both into "17".
        if (relay == nullptr || table->size() != 4 ||
            relay->base_url.substr(1) != relay->model.substr(1)) {
          ++mismatches;
        }
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    const std::string id = std::to_string(n);
    // Odd numbers use the relay update and even ones replace the whole table, so the readers run
    // against both ways of writing.
    if (n % 2) {
      set_relay_provider_defaults("u" + id, "m" + id);
    } else {
      ProviderDefaults table = build_provider_defaults("u" + id);
      // The built row carries the default model, so the matching one has to be filled in before
      // the table is published, or readers would see a pair that does not match.
      table[1].model = "m" + id;
      replace_provider_defaults(std::move(table));
    }
  }
  // Has to be set before the joins, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 2000 is even, so the final table comes from a whole replacement.
  EXPECT_EQ(find_provider_default(*provider_defaults(), "中转站")->model, "m2000");
}

}  // namespace
}  // namespace kestrune
