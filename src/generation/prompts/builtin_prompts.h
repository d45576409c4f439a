#pragma once
// Lookup in the built-in prompt library by generation mode, style, prompt kind
// and count, and the prompt-kind vocabulary between the settings' display names
// and the library keys.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/prompt_library.h"

namespace kestrune {

// The display name of a prompt kind ("Amazon A+ 提示词" or "轮播图提示词") for a
// display name, a storage key or an older alias ("单条提示词", "多条提示词"),
// trimmed; DEFAULT_BUILTIN_PROMPT_KIND for anything else.
std::string normalize_builtin_prompt_kind(std::string_view value);
// The library key of a prompt kind given in any of the forms above.
std::string builtin_prompt_kind_storage_key(std::string_view display_value);

// The finished prompts of the built-in library: the templates of the mode
// ("标准商品模式" and "标品产品模式" are one mode; unknown modes count as it),
// the style (exact key; DEFAULT_BUILTIN_STYLE otherwise) and the kind, each with
// the product tokens (apply_builtin_prompt_tokens) and the framework
// instruction. A carousel gives its first `prompt_count` texts (a count that is
// not set means 6; fractions cut towards zero; bounded to 1..10); a whole-page
// kind gives one text and never reads the count. Throws kestrune::Error when a
// count that must be read is no whole number.
std::vector<std::string> build_builtin_prompt_list(std::string_view generation_mode, std::string_view style,
                                                   std::string_view prompt_kind, const ojson& prompt_count = 6,
                                                   std::string_view product_name = "",
                                                   std::string_view custom_size = "",
                                                   std::string_view output_language = DEFAULT_OUTPUT_LANGUAGE,
                                                   bool strict_language = true,
                                                   std::string_view framework = DEFAULT_FRAMEWORK);

}  // namespace kestrune
