/*
 * Looks up limits by size level, turns aspect ratios into pixel sizes within them, and holds
 * provider defaults that can change while the program runs. Size presets are computed once, on
 * first use, from the ratio and level tables. Provider defaults sit in a shared snapshot: readers
 * load a whole table, and writers put a new one in its place. initialize_image_tables does both
 * jobs up front, and later relay settings are laid over its result.
 */
#include "core/image_tables.h"

#include "core/shared_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "core/error.h"

namespace kestrune {

namespace {

template <std::size_t N>
std::optional<long long> level_value(const std::array<LevelValue, N>& table, std::string_view level) {
  for (const auto& row : table) {
    if (row.level == level) return row.value;
  }
  return std::nullopt;
}

// Beyond this a ratio term's product with the other term is no longer exact in a
// double, and no image is that large.
constexpr long long kMaxRatioTerm = 1LL << 26;

}  // namespace

std::optional<long long> image_pixel_budget(std::string_view level) {
  return level_value(IMAGE_PIXEL_BUDGETS, level);
}

std::optional<long long> image_max_edge(std::string_view level) { return level_value(IMAGE_MAX_EDGES, level); }

// The position is also the slot in ImageSizePreset::sizes, so the presets must be filled and read
// in the order of IMAGE_SIZE_LEVELS.
std::optional<std::size_t> image_size_level_index(std::string_view level) {
  for (std::size_t i = 0; i < IMAGE_SIZE_LEVELS.size(); ++i) {
    if (IMAGE_SIZE_LEVELS[i] == level) return i;
  }
  return std::nullopt;
}

bool is_image_size_level(std::string_view level) { return image_size_level_index(level).has_value(); }

const RatioPreset* find_ratio_preset(std::string_view name) {
  for (const auto& preset : IMAGE_RATIO_PRESETS) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

std::string pixel_size_for_budget(long long width_ratio, long long height_ratio, long long budget,
                                  long long max_edge) {
  // Two terms at the limit multiply to 2^52, so the product taken below cannot overflow.
  if (width_ratio < 1 || height_ratio < 1 || width_ratio > kMaxRatioTerm || height_ratio > kMaxRatioTerm ||
      budget < 0 || max_edge < 0) {
    throw Error(fmt::format("图片尺寸参数无效：比例 {}:{}，像素上限 {}，最长边 {}", width_ratio, height_ratio,
                            budget, max_edge));
  }
  // The sides are the ratio terms times one scale. Their area meets the budget at sqrt(budget /
  // product of the terms), and the longer side meets the edge at max_edge / larger term; the
  // smaller scale respects both. For 3:2 with budget 1048576 and edge 1536 it is min(418.05, 512),
  // giving about 1254x836, which rounds down to 1248x832.
  const double by_budget =
      std::sqrt(static_cast<double>(budget) / static_cast<double>(width_ratio * height_ratio));
  const double by_edge = static_cast<double>(max_edge) / static_cast<double>(std::max(width_ratio, height_ratio));
  const double scale = std::min(by_budget, by_edge);

  // Round down to a multiple of 16, never to the nearest one, so the budget and
  // the edge hold before the shrink loop.
  auto floor16 = [](double v) { return static_cast<long long>(std::floor(v / 16.0)) * 16; };
  long long width = std::max<long long>(16, floor16(static_cast<double>(width_ratio) * scale));
  long long height = std::max<long long>(16, floor16(static_cast<double>(height_ratio) * scale));

  // No more elongated than 3:1; the width is tested first and at most one side moves.
  if (width > 3 * height) {
    // For 4:1 with budget 1048576 and edge 2048, 2048x512 becomes 1536x512: the long side is cut,
    // since raising the short one could break the budget.
    width = (3 * height) / 16 * 16;
  } else if (height > 3 * width) {
    height = (3 * width) / 16 * 16;
  }

  // Only the 16-pixel minimum can push a size over its limits; a square gives up
  // width first.
  while (width * height > budget || std::max(width, height) > max_edge) {
    // For 100:1 with budget 512 and edge 1024, the sides start at 224x16 and the 3:1 rule makes
    // them 48x16. That is 768 pixels, so one step takes the width to 32 and the area to exactly
    // 512.
    if (width >= height) {
      width -= 16;
    } else {
      height -= 16;
    }
  }
  return fmt::format("{}x{}", width, height);
}

// The pointer refers into this preset and lives no longer than it does; an unknown level gives
// null.
const std::string* ImageSizePreset::size_at(std::string_view level) const {
  const auto index = image_size_level_index(level);
  return index ? &sizes[*index] : nullptr;
}

const ImageSizePresets& image_size_presets() {
  static const ImageSizePresets presets = [] {
    ImageSizePresets out;
    out.reserve(IMAGE_RATIO_PRESETS.size());
    for (const auto& ratio : IMAGE_RATIO_PRESETS) {
      ImageSizePreset row{ratio.name, {}};
      for (std::size_t i = 0; i < IMAGE_SIZE_LEVELS.size(); ++i) {
        const std::string_view level = IMAGE_SIZE_LEVELS[i];
        // Both lookups are dereferenced unchecked, so each level in IMAGE_SIZE_LEVELS needs a row
        // in the budget table and in the edge table.
        row.sizes[i] = pixel_size_for_budget(ratio.width_ratio, ratio.height_ratio, *image_pixel_budget(level),
                                             *image_max_edge(level));
      }
      out.push_back(std::move(row));
    }
    return out;
  }();
  return presets;
}

const ImageSizePreset* find_image_size_preset(std::string_view ratio_name) {
  for (const auto& preset : image_size_presets()) {
    if (preset.ratio_name == ratio_name) return &preset;
  }
  return nullptr;
}

// ---- Provider defaults -----------------------------------------------------

ProviderDefaults build_provider_defaults(std::string_view relay_edit_url) {
  return {
      {std::string(PROVIDER_OPENAI), std::string(OPENAI_IMAGE_EDIT_URL), "gpt-image-2", "1024x1024"},
      {std::string(PROVIDER_RELAY), std::string(relay_edit_url), std::string(RELAY_DEFAULT_MODEL), "1024x1024"},
      {std::string(PROVIDER_GEMINI), std::string(GEMINI_API_BASE_URL), "gemini-3.1-flash-image", "1024x1024"},
      {std::string(PROVIDER_VOLCENGINE), std::string(VOLCENGINE_IMAGE_GENERATION_URL), "doubao-seedream-5-0-260128",
       "2048x2048"},
  };
}

namespace {

// Never destroyed: daemon threads may read it while the process ends.
SharedSnapshot<ProviderDefaults>& provider_slot() {
  static auto* slot = new SharedSnapshot<ProviderDefaults>(
      std::make_shared<const ProviderDefaults>(build_provider_defaults(RELAY_DEFAULT_EDIT_URL)));
  return *slot;
}

}  // namespace

std::shared_ptr<const ProviderDefaults> provider_defaults() { return provider_slot().load(); }

void replace_provider_defaults(ProviderDefaults table) {
  provider_slot().store(std::make_shared<const ProviderDefaults>(std::move(table)));
}

void set_relay_provider_defaults(std::string_view base_url, std::string_view model) {
  provider_slot().update([&](const ProviderDefaults& current) {
    // Edits a copy, so a reader still holding the earlier snapshot sees no change in it.
    ProviderDefaults table = current;
    auto row = std::find_if(table.begin(), table.end(),
                            [](const ProviderDefault& r) { return r.provider == PROVIDER_RELAY; });
    if (row == table.end()) {
      // A replaced table without the relay row gets it back rather than failing
      // the configuration.
      table.push_back({std::string(PROVIDER_RELAY), "", "", "1024x1024"});
      // push_back may move the rows and leaves the old end iterator invalid, so the position is
      // taken afresh.
      row = std::prev(table.end());
    }
    row->base_url = std::string(base_url);
    row->model = std::string(model);
    return table;
  });
}

// The result points into the table passed in. With provider_defaults(), keep the shared_ptr for as
// long as the row is used, since a later replacement may otherwise free it.
const ProviderDefault* find_provider_default(const ProviderDefaults& table, std::string_view provider) {
  for (const auto& row : table) {
    if (row.provider == provider) return &row;
  }
  return nullptr;
}

// Building the presets here, with the result dropped, makes a bad ratio or limit fail at start
// rather than at the first lookup. The provider table is replaced whole, so values from an earlier
// set_relay_provider_defaults are lost.
void initialize_image_tables(std::string_view relay_edit_url) {
  (void)image_size_presets();
  replace_provider_defaults(build_provider_defaults(relay_edit_url));
}

// ---- Model options and cost presets ----------------------------------------

std::span<const std::string_view> builtin_model_options_for(std::string_view provider) {
  for (const auto& row : BUILTIN_MODEL_OPTIONS) {
    if (row.provider == provider) return row.models;
  }
  // An unknown provider gives an empty span, which a caller cannot tell from a provider listed
  // without models.
  return {};
}

const CostModeConfig* find_cost_mode_config(std::string_view name) {
  for (const auto& preset : COST_MODE_CONFIGS) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

}  // namespace kestrune
