/*
 * Picks the one source a run's base prompts come from and returns their texts. The checks in
 * resolve_prompts_from_settings run in a fixed order and each returns at once, so an earlier
 * source hides the later ones. Print transfer, reference and manual texts leave here without
 * product, language, framework or canvas blocks. The common minimal library is finished here with
 * all of them, while the built-in library is handed to build_builtin_prompt_list with the same
 * choices.
 */
#include "generation/prompts/prompt_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/error.h"
#include "core/prompt_library.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/builtin_prompts.h"
#include "generation/prompts/prompt_assembly.h"

namespace kestrune {

namespace {

// The library and manual sources read the same setting, builtin_prompt_count, but with different
// defaults and upper bounds.
constexpr long long LIBRARY_PROMPT_DEFAULT_COUNT = 6;
constexpr long long MANUAL_PROMPT_DEFAULT_COUNT = 10;
constexpr long long MANUAL_PROMPT_MAX_COUNT = 999;

// What every library-based source reads the same way.
struct LibraryChoices {
  std::string output_language;
  // Has no initialiser, so it must be assigned before the choices are passed on;
  // resolve_prompts_from_settings does this at its start.
  bool strict_language;
  std::string framework;
  std::string product_name;
  std::string product_size;
};

std::vector<std::string> reference_prompt(const ojson& settings) {
  const std::string text = settings_text(settings, "main_text_prompts");
  // The empty check comes before the role rules, so a rule is never returned without a user prompt
  // behind it.
  if (text.empty()) return {};
  // The style reference wins when both flags are set, and only one role rule is put in front.
  if (settings_flag(settings, "tertiary_style_reference")) return {std::string(STYLE_REFERENCE_ROLE_RULE) + text};
  if (settings_flag(settings, "optional_reference_enabled")) return {std::string(OPTIONAL_REFERENCE_ROLE_RULE) + text};
  return {text};
}

// The "single" text or the first carousel texts of one common minimal entry.
std::vector<std::string> common_minimal_templates(const TextMap<PromptLibraryValue>& entry, const ojson& settings) {
  const std::string kind = normalize_builtin_prompt_kind(
      settings_stored_text(settings, "builtin_prompt_kind", DEFAULT_BUILTIN_PROMPT_KIND));
  // The default kind is the one with several texts. Because normalising turns an unknown kind into
  // the default, such a kind also takes this branch.
  if (kind == DEFAULT_BUILTIN_PROMPT_KIND) {
    const long long count =
        std::clamp(settings_count(settings, "builtin_prompt_count", LIBRARY_PROMPT_DEFAULT_COUNT), 1LL, 10LL);
    const PromptLibraryValue* multi = entry.find(COMMON_MINIMAL_MULTI_KEY);
    // A value stored under the key with another type counts as missing and gives no prompts.
    const auto* list = multi ? std::get_if<std::vector<std::string>>(multi) : nullptr;
    if (list == nullptr) return {};
    // The list may be shorter than the count: a count of 8 with 5 stored texts gives 5.
    const auto n = std::min(list->size(), static_cast<size_t>(count));
    return {list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n)};
  }
  const PromptLibraryValue* single = entry.find(COMMON_MINIMAL_SINGLE_KEY);
  const auto* text = single ? std::get_if<std::string>(single) : nullptr;
  // A missing single text comes back as one empty item, which common_minimal_prompts skips.
  return {text ? text::strip(*text) : std::string()};
}

std::vector<std::string> common_minimal_prompts(const ojson& settings, const LibraryChoices& choices) {
  const std::string raw_mode =
      text::strip(settings_stored_text(settings, "builtin_generation_mode", DEFAULT_BUILTIN_GENERATION_MODE));
  // Only these two spellings select the standard mode; every other value is looked up under
  // PRINT_PATTERN_MODE.
  const bool standard = raw_mode == STANDARD_PRODUCT_MODE || raw_mode == STANDARD_PRODUCT_MODE_KEY;
  const std::string_view mode = standard ? STANDARD_PRODUCT_MODE_KEY : PRINT_PATTERN_MODE;
  const std::string style = settings_stored_text(settings, "builtin_style", DEFAULT_BUILTIN_STYLE);
  // The multi-reference texts apply only outside the standard mode, which ignores ref_mode.
  const std::string_view reference_key =
      !standard && settings_stored_text(settings, "ref_mode", SINGLE_REFERENCE_KEY) == MULTI_REFERENCE_KEY
          ? MULTI_REFERENCE_KEY
          : SINGLE_REFERENCE_KEY;

  const auto* styles = common_minimal_prompt_library().find(mode);
  const auto* references = styles ? styles->find(style) : nullptr;
  // The style is an exact key with no fallback, so an unknown style gives an empty list.
  if (references == nullptr) return {};
  const auto* entry = references->find(reference_key);
  // A missing or empty multi-reference entry falls back to the single-reference one.
  if (entry == nullptr || entry->empty()) entry = references->find(SINGLE_REFERENCE_KEY);
  if (entry == nullptr || entry->empty()) return {};

  const std::string size = settings_stored_text(settings, "size");
  std::vector<std::string> out;
  for (const auto& t : common_minimal_templates(*entry, settings)) {
    // Blank templates must be dropped before the blocks are added, because afterwards no prompt
    // would be empty.
    if (text::strip(t).empty()) continue;
    // The call order fixes the layout of the prompt: name rule, template, anti-confusion rule,
    // language, then framework, and the canvas requirement last.
    std::string prompt = apply_builtin_prompt_tokens(t, choices.product_name, choices.product_size, mode, style,
                                                     choices.output_language, choices.strict_language);
    prompt = apply_framework_instruction(prompt, choices.framework);
    out.push_back(apply_canvas_size_instruction(prompt, size));
  }
  return out;
}

std::vector<std::string> manual_prompts(const ojson& settings) {
  // Read before the list, so the count is needed even when no prompts are stored.
  const long long count = std::clamp(
      settings_count(settings, "builtin_prompt_count", MANUAL_PROMPT_DEFAULT_COUNT), 1LL, MANUAL_PROMPT_MAX_COUNT);
  std::vector<std::string> items;
  const ojson* stored = settings_value(settings, "user_prompts");
  // A missing or null list means no prompts; any other value that is not an array is an error.
  if (stored != nullptr && !stored->is_null()) {
    if (!stored->is_array()) {
      throw Error("设置项 user_prompts 不是提示词列表", ErrorOptions{.kinds = kinds_of(Kind::wrong_type)});
    }
    for (const auto& item : *stored) {
      if (!item.is_string()) {
        throw Error(fmt::format("设置项 user_prompts 含有不是文字的项：{}", json_text_form(item)),
                    ErrorOptions{.kinds = kinds_of(Kind::wrong_type)});
      }
      items.push_back(item.get<std::string>());
    }
  }
  // Blanks are dropped before the cut, so they do not use up the count: with a count of 2, the
  // items "", "a", "b", "c" give "a" and "b".
  std::vector<std::string> active = active_prompts(items);
  if (active.size() > static_cast<size_t>(count)) active.resize(static_cast<size_t>(count));
  return active;
}

}  // namespace

std::vector<std::string> resolve_prompts_from_settings(const ojson& settings) {
  LibraryChoices choices;
  choices.output_language = settings_stored_text(settings, "output_language", DEFAULT_OUTPUT_LANGUAGE);
  choices.strict_language = settings_flag(settings, "strict_language", true);
  const std::string source = settings_stored_text(settings, "prompt_source_mode", DEFAULT_PROMPT_SOURCE_MODE);

  // Checked before the source mode, so a print transfer run ignores whichever source is stored.
  if (settings_flag(settings, "print_transfer")) {
    std::string text = settings_text(settings, "main_text_prompts");
    return {text.empty() ? std::string(PRINT_TRANSFER_DEFAULT_PROMPT) : std::move(text)};
  }
  if (source == PROMPT_SOURCE_REFERENCE_IMAGE) return reference_prompt(settings);

  choices.framework =
      normalize_framework_name(settings_stored_text(settings, "builtin_framework", DEFAULT_FRAMEWORK));
  choices.product_name = settings_stored_text(settings, "builtin_product_name");
  choices.product_size = settings_stored_text(settings, "builtin_product_size");

  // The manual source is excluded here because the framework setting may still hold the common
  // minimal style while the user's own prompts are meant to be used.
  if (source != PROMPT_SOURCE_MANUAL && choices.framework == COMMON_MINIMAL_FRAMEWORK) {
    return common_minimal_prompts(settings, choices);
  }
  if (source == PROMPT_SOURCE_MANUAL) return manual_prompts(settings);

  // The canvas size is not passed on, so unlike the common minimal prompts these carry no canvas
  // requirement from this function.
  return build_builtin_prompt_list(
      settings_stored_text(settings, "builtin_generation_mode", DEFAULT_BUILTIN_GENERATION_MODE),
      settings_stored_text(settings, "builtin_style", DEFAULT_BUILTIN_STYLE),
      settings_stored_text(settings, "builtin_prompt_kind", DEFAULT_BUILTIN_PROMPT_KIND),
      settings_count(settings, "builtin_prompt_count", LIBRARY_PROMPT_DEFAULT_COUNT), choices.product_name,
      choices.product_size, choices.output_language, choices.strict_language, choices.framework);
}

std::vector<std::string> active_prompts(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t = text::strip(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> normalize_prompt_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(std::max(items.size(), static_cast<size_t>(MAX_PROMPTS)));
  // Empty items stay so that each prompt keeps its position. A list longer than MAX_PROMPTS is not
  // cut; only shorter ones are padded.
  for (const auto& item : items) out.push_back(text::strip(item));
  while (out.size() < static_cast<size_t>(MAX_PROMPTS)) out.emplace_back();
  return out;
}

}  // namespace kestrune
