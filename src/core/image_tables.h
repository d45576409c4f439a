#pragma once
// The shared vocabulary of image sizes and image providers: size levels with
// their pixel budgets and longest edges, the named aspect-ratio presets and the
// pixel size of each at each level, the ratio choices, each provider's default
// endpoint, model and size, the built-in model choices, the cost presets and the
// generation modes.
//
// Everything is fixed once built, except PROVIDER_DEFAULTS: the relay row
// follows the runtime configuration, so that table is held as a whole value
// that is swapped, never edited in place.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_values.h"  // SUPPORTED_EXTS, AUTO_PRODUCT_RATIO
#include "core/builtin_hosts.h"

namespace kestrune {

// ---- Size levels -----------------------------------------------------------

inline constexpr std::array<std::string_view, 3> IMAGE_SIZE_LEVELS = {"1K", "2K", "4K"};

struct LevelValue {
  std::string_view level;
  long long value;
};

// Largest number of pixels (width times height) of an image of each level.
inline constexpr std::array<LevelValue, 3> IMAGE_PIXEL_BUDGETS = {{
    {"1K", 1048576},  // 1024 x 1024
    {"2K", 4194304},  // 2048 x 2048
    {"4K", 8294400},  // 3840 x 2160
}};

// Frames a GIF request may ask for.
inline constexpr long long GIF_MIN_FRAMES = 2;
inline constexpr long long GIF_MAX_FRAMES = 16;

// Longest allowed side of each level, in pixels.
inline constexpr std::array<LevelValue, 3> IMAGE_MAX_EDGES = {{
    {"1K", 1024},
    {"2K", 2048},
    {"4K", 3840},
}};

// Exact comparison; nullopt for a text that is not a level.
std::optional<long long> image_pixel_budget(std::string_view level);
std::optional<long long> image_max_edge(std::string_view level);
bool is_image_size_level(std::string_view level);
// Position of a level in IMAGE_SIZE_LEVELS, or nullopt.
std::optional<std::size_t> image_size_level_index(std::string_view level);

// ---- Ratio presets ---------------------------------------------------------

// A name is "w:h", a blank, a middle dot (U+00B7), a blank and an orientation word.
struct RatioPreset {
  std::string_view name;
  int width_ratio;
  int height_ratio;
};

inline constexpr std::array<RatioPreset, 15> IMAGE_RATIO_PRESETS = {{
    {"1:1 · 方", 1, 1},
    {"5:4 · 横", 5, 4},
    {"4:3 · 横", 4, 3},
    {"3:2 · 横", 3, 2},
    {"16:9 · 横", 16, 9},
    {"2:1 · 横", 2, 1},
    {"21:9 · 超宽", 21, 9},
    {"3:1 · 超宽", 3, 1},
    {"4:5 · 竖", 4, 5},
    {"3:4 · 竖", 3, 4},
    {"2:3 · 竖", 2, 3},
    {"9:16 · 竖", 9, 16},
    {"1:2 · 竖", 1, 2},
    {"9:21 · 竖超宽", 9, 21},
    {"1:3 · 竖", 1, 3},
}};

// Exact comparison, no trimming; nullptr when the name is not a preset.
const RatioPreset* find_ratio_preset(std::string_view name);

// The size rule: the largest size of the given proportions within the pixel
// budget and the longest edge, both sides multiples of 16 (at least 16 before
// the final shrink), never more elongated than 3:1. Returns "<w>x<h>".
// The ratio may be a preset's two numbers or an image's own width and height.
// Throws Error for a ratio term below 1 or a negative budget or edge.
std::string pixel_size_for_budget(long long width_ratio, long long height_ratio, long long budget,
                                  long long max_edge);

// The pixel size of one ratio preset at every level, in the order of
// IMAGE_SIZE_LEVELS.
struct ImageSizePreset {
  std::string_view ratio_name;
  std::array<std::string, IMAGE_SIZE_LEVELS.size()> sizes;

  // nullptr when `level` is not a level (exact comparison).
  const std::string* size_at(std::string_view level) const;
};
using ImageSizePresets = std::vector<ImageSizePreset>;

// IMAGE_SIZE_PRESETS: every preset in the order of IMAGE_RATIO_PRESETS, computed
// with pixel_size_for_budget on first use and read-only afterwards.
const ImageSizePresets& image_size_presets();
// Exact comparison, no trimming; nullptr for a name that is not a preset
// (AUTO_PRODUCT_RATIO included).
const ImageSizePreset* find_image_size_preset(std::string_view ratio_name);

// The choices of the ratio control: the fifteen preset names in table order,
// then AUTO_PRODUCT_RATIO.
inline constexpr std::array<std::string_view, IMAGE_RATIO_PRESETS.size() + 1> IMAGE_RATIO_OPTIONS = [] {
  std::array<std::string_view, IMAGE_RATIO_PRESETS.size() + 1> out{};
  for (std::size_t i = 0; i < IMAGE_RATIO_PRESETS.size(); ++i) out[i] = IMAGE_RATIO_PRESETS[i].name;
  out[IMAGE_RATIO_PRESETS.size()] = AUTO_PRODUCT_RATIO;
  return out;
}();

// ---- Output choices ---------------------------------------------------------

// The quality choices of an image run, lowest first.
inline constexpr std::array<std::string_view, 3> IMAGE_QUALITY_OPTIONS = {"low", "medium", "high"};
// The output formats of an image run; "gif" comes last, so the formats
// without it are the first four.
inline constexpr std::array<std::string_view, 5> IMAGE_FORMAT_OPTIONS = {"png", "jpg", "jpeg", "webp", "gif"};
inline constexpr std::span<const std::string_view> IMAGE_STILL_FORMAT_OPTIONS =
    std::span(IMAGE_FORMAT_OPTIONS).first<4>();

// ---- Image providers -------------------------------------------------------

inline constexpr std::string_view PROVIDER_OPENAI = "OpenAI";
inline constexpr std::string_view PROVIDER_RELAY = "中转站";
inline constexpr std::string_view PROVIDER_GEMINI = "Gemini";
inline constexpr std::string_view PROVIDER_VOLCENGINE = "火山引擎";

inline constexpr std::string_view OPENAI_IMAGE_EDIT_URL = "https://api.openai.com/v1/images/edits";
inline constexpr std::string_view GEMINI_API_BASE_URL = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view VOLCENGINE_IMAGE_GENERATION_URL =
    "https://ark.cn-beijing.volces.com/api/v3/images/generations";
// The relay row's values until the built-in service values hand over the active
// route's edit address (initialize_image_tables) and a runtime configuration is
// applied (set_relay_provider_defaults).
inline constexpr std::string_view RELAY_DEFAULT_EDIT_URL = RURUZODE_EDIT_URL;
inline constexpr std::string_view RELAY_DEFAULT_MODEL = "gpt-image-2";

struct ProviderDefault {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string size;  // "<w>x<h>"

  bool operator==(const ProviderDefault&) const = default;
};
// Ordered rows: OpenAI, 中转站, Gemini, 火山引擎.
using ProviderDefaults = std::vector<ProviderDefault>;

// The four rows, the relay row with the given edit address and RELAY_DEFAULT_MODEL.
ProviderDefaults build_provider_defaults(std::string_view relay_edit_url);

// PROVIDER_DEFAULTS: the current table as one whole value. Readers keep the
// pointer for as long as they need a consistent view.
std::shared_ptr<const ProviderDefaults> provider_defaults();
// Replaces the whole table at once; readers see the old or the new one.
void replace_provider_defaults(ProviderDefaults table);
// Applying a runtime configuration: a new table equal to the current one except
// the relay row's base_url and model.
void set_relay_provider_defaults(std::string_view base_url, std::string_view model);
// nullptr when the table has no row for the provider.
const ProviderDefault* find_provider_default(const ProviderDefaults& table, std::string_view provider);

// Start-up step of the size, ratio and provider tables: computes every preset
// size and builds PROVIDER_DEFAULTS with the route's edit address. Runs after the
// built-in service values are set, before any worker thread exists.
void initialize_image_tables(std::string_view relay_edit_url);

// Built-in model choices of each provider, in order (users' own models are kept
// elsewhere).
namespace model_options_detail {
inline constexpr std::array<std::string_view, 4> OPENAI = {"gpt-image-2", "gpt-image-1.5", "gpt-image-1",
                                                           "gpt-image-1-mini"};
inline constexpr std::array<std::string_view, 9> RELAY = {
    "gpt-image-2",      "gemini-3.1-flash-image", "gemini-3-pro-image",
    "doubao-seedream-5-0-260128", "doubao-seedream-5-0-lite-260128", "flux-kontext-pro",
    "flux-kontext-max", "recraft-v3",             "ideogram-v3"};
inline constexpr std::array<std::string_view, 3> GEMINI = {"gemini-3-pro-image", "gemini-3.1-flash-image",
                                                           "gemini-2.5-flash-image"};
inline constexpr std::array<std::string_view, 4> VOLCENGINE = {
    "doubao-seedream-5-0-260128", "doubao-seedream-5-0-lite-260128", "doubao-seedream-4-5-251128",
    "doubao-seedream-4-0-250828"};
}  // namespace model_options_detail

struct ProviderModelOptions {
  std::string_view provider;
  std::span<const std::string_view> models;
};

inline constexpr std::array<ProviderModelOptions, 4> BUILTIN_MODEL_OPTIONS = {{
    {PROVIDER_OPENAI, model_options_detail::OPENAI},
    {PROVIDER_RELAY, model_options_detail::RELAY},
    {PROVIDER_GEMINI, model_options_detail::GEMINI},
    {PROVIDER_VOLCENGINE, model_options_detail::VOLCENGINE},
}};

// Empty for a provider without built-in choices.
std::span<const std::string_view> builtin_model_options_for(std::string_view provider);

// ---- Cost presets and generation modes -------------------------------------

struct CostModeConfig {
  std::string_view name;
  std::string_view provider;  // kept with the preset, not applied to the controls
  std::string_view model;     // likewise
  std::string_view size;
  std::string_view quality;
  int max_refs;  // most reference images a task takes from its product group
  int retries;   // retry count of the image client
  double delay;  // delay setting of a batch run
  std::string_view note;  // logged when the preset is applied
};

inline constexpr std::array<CostModeConfig, 3> COST_MODE_CONFIGS = {{
    {"省钱测试模式", "Gemini", "gemini-3.1-flash-image", "1024x1024", "low", 1, 0, 0.5,
     "最低成本：1K图、每组1张参考图、不重试，适合先看构图。"},
    {"标准批量模式", "Gemini", "gemini-3.1-flash-image", "1024x1024", "medium", 1, 1, 1.0,
     "常规批量：1024图、1张参考图、重试1次，适合正式跑货。"},
    {"高质量精选模式", "Gemini", "gemini-3-pro-image", "2048x2048", "high", 2, 1, 1.5,
     "高质量：更贵，只建议用于爆款主图、广告图。"},
}};

// nullptr for a name that is not a preset.
const CostModeConfig* find_cost_mode_config(std::string_view name);

// Real time (the default), then the half-price batch mode.
inline constexpr std::array<std::string_view, 2> GENERATION_MODES = {"实时生成", "半价省钱模式"};

}  // namespace kestrune
