#pragma once
// The instruction blocks that turn a base prompt into what the image service is
// told: the product-photography frame, the layout framework, the output
// language, the output canvas, the product tokens with the product-size rules,
// and an entrance's common generation rule.
//
// Every block is appended after two line feeds, lines inside a block are
// separated by one line feed, and the wording is fixed: the provider receives
// these texts byte for byte. All functions are pure over constant tables.
#include <string>
#include <string_view>

#include "core/prompt_library.h"

namespace kestrune {

// Whether the entrance (trimmed, compared exactly) is one of
// BUILTIN_PRODUCT_RULE_ENTRIES and so gets the product-photography frame.
bool should_load_builtin_product_rules(std::string_view entry_name);

// The product-photography frame around a task's base prompt, for the built-in
// product-rule entrances only; any other entrance gets `base_prompt` unchanged.
// With two or more reference images a note says whether they show several
// products ("POD产品一键套图", "AI一键套图") or one product from several sides.
// A count of 0 counts as 1. The result is trimmed at both ends.
// `scene_index`, `total`, `canvas_size` and `source_mode` do not change the result.
std::string build_prompt(std::string_view base_prompt, long long scene_index, long long total, long long ref_count = 1,
                         std::string_view canvas_size = "", std::string_view source_mode = "",
                         std::string_view rule_entry = "");

// The canonical framework name of a (trimmed) choice; DEFAULT_FRAMEWORK for a
// name that is not a framework.
std::string normalize_framework_name(std::string_view framework);

// `text`, two line feeds and the framework's layout requirement; `text` itself
// when the framework has no description (DEFAULT_FRAMEWORK and unknown names).
// `text` is not trimmed.
std::string apply_framework_instruction(std::string_view text, std::string_view framework = DEFAULT_FRAMEWORK);

// The trimmed text, two line feeds and the language rule of the output language
// (exact key; the English rule for any other), followed by the single-language
// sentence when `strict_language` is set. Added even to an empty text.
std::string apply_output_language_instruction(std::string_view text,
                                              std::string_view output_language = DEFAULT_OUTPUT_LANGUAGE,
                                              bool strict_language = true);

// The trimmed text, two line feeds and the output canvas requirement: the
// canvas's aspect ratio, orientation and level, with the warning that canvas
// pixels are no product size. A size of the size table is named by its table
// ratio and level; any other readable size by its own reduced ratio and the
// level its pixel count falls in. A size that cannot be read (no "x", a part
// that is no whole number, a side that is not positive) gets the fallback
// sentence instead. An empty size or "auto" adds nothing.
std::string apply_canvas_size_instruction(std::string_view text, std::string_view canvas_size);

// Fills a built-in template or a custom entrance's prompt for the product: a
// product-name rule in front when a name is given, the name (or the output
// language's word for "product") in place of the name tokens, the user's real
// product size (or the rule against made-up sizes) in place of the templates'
// old size sentences, the rule that canvas pixels are no product size, and the
// output-language instruction. `generation_mode` and `style` do not change the
// result.
std::string apply_builtin_prompt_tokens(std::string_view text, std::string_view product_name = "",
                                        std::string_view custom_size = "",
                                        std::string_view generation_mode = STANDARD_PRODUCT_MODE_KEY,
                                        std::string_view style = DEFAULT_BUILTIN_STYLE,
                                        std::string_view output_language = DEFAULT_OUTPUT_LANGUAGE,
                                        bool strict_language = true);

// The trimmed text with the entrance's common rule (trimmed) appended after two
// line feeds, unless the text or the rule is empty or the text already holds
// the rule.
std::string apply_custom_prompt_common_rules(std::string_view text, std::string_view configured_rule = "");

}  // namespace kestrune
