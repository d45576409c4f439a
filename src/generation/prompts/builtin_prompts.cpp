/*
 * Builds the list of built-in prompts for a mode, style and kind. Each of the three falls back to
 * a default when the library does not know it, and the entry found is either a list of templates
 * or a single one. Tokens are filled in first, then the framework instruction is applied to the
 * result.
 */
#include "generation/prompts/builtin_prompts.h"

#include <algorithm>

#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/prompt_assembly.h"

namespace kestrune {

namespace {

constexpr std::array<TextPair, 2> PROMPT_KIND_ALIASES = {{
    {"单条提示词", "Amazon A+ 提示词"},
    {"多条提示词", "轮播图提示词"},
}};

constexpr long long DEFAULT_PROMPT_COUNT = 6;

// Accepts the standard mode by display name or key; an unknown mode becomes the standard key.
std::string library_mode(std::string_view generation_mode) {
  std::string mode = text::strip(generation_mode);
  if (mode == STANDARD_PRODUCT_MODE) mode = STANDARD_PRODUCT_MODE_KEY;
  if (!builtin_prompt_library().contains(mode)) mode = STANDARD_PRODUCT_MODE_KEY;
  return mode;
}

}  // namespace

// Takes an alias, a display name or a storage key and returns a display name. An alias is
// translated first and must still be in the display table to be kept.
std::string normalize_builtin_prompt_kind(std::string_view value) {
  std::string kind = text::strip(value);
  if (auto display = find_text_pair(PROMPT_KIND_ALIASES, kind)) kind = std::string(*display);
  if (find_text_pair(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY, kind)) return kind;
  if (auto display = find_text_pair(BUILTIN_PROMPT_KIND_KEY_TO_DISPLAY, kind)) return std::string(*display);
  return std::string(DEFAULT_BUILTIN_PROMPT_KIND);
}

std::string builtin_prompt_kind_storage_key(std::string_view display_value) {
  const std::string display = normalize_builtin_prompt_kind(display_value);
  auto key = find_text_pair(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY, display);
  if (!key) key = find_text_pair(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY, DEFAULT_BUILTIN_PROMPT_KIND);
  return std::string(*key);
}

std::vector<std::string> build_builtin_prompt_list(std::string_view generation_mode, std::string_view style,
                                                   std::string_view prompt_kind, const ojson& prompt_count,
                                                   std::string_view product_name, std::string_view custom_size,
                                                   std::string_view output_language, bool strict_language,
                                                   std::string_view framework) {
  const std::string mode = library_mode(generation_mode);
  // Dereferenced unchecked: library_mode returns a mode the library holds or the standard key, so
  // the standard entry must exist.
  const auto& styles = *builtin_prompt_library().find(mode);
  const std::string chosen_style(styles.contains(style) ? style : DEFAULT_BUILTIN_STYLE);
  const auto* kinds = styles.find(chosen_style);
  std::vector<std::string> out;
  if (kinds == nullptr) return out;

  const PromptLibraryValue* value = kinds->find(builtin_prompt_kind_storage_key(prompt_kind));
  if (value == nullptr) value = kinds->find(builtin_prompt_kind_storage_key(DEFAULT_BUILTIN_PROMPT_KIND));
  if (value == nullptr) return out;

  std::vector<std::string> templates;
  if (const auto* list = std::get_if<std::vector<std::string>>(value)) {
    // The count is held to 1 to 10 and then to the list's length: 25 becomes 10, and 6 from a list
    // of four gives four. A single-string entry ignores it.
    const long long count =
        std::clamp(json_count(prompt_count, DEFAULT_PROMPT_COUNT, "builtin_prompt_count"), 1LL, 10LL);
    const auto n = std::min(list->size(), static_cast<size_t>(count));
    templates.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    templates.push_back(text::strip(std::get<std::string>(*value)));
  }

  for (const auto& t : templates) {
    // Blank templates are dropped after the cut, so the result can be shorter than the count.
    if (text::strip(t).empty()) continue;
    out.push_back(apply_framework_instruction(
        apply_builtin_prompt_tokens(t, product_name, custom_size, mode, chosen_style, output_language,
                                    strict_language),
        framework));
  }
  return out;
}

}  // namespace kestrune
