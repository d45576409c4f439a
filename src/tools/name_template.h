#pragma once
// The name template of the custom-name order batch: the one prompt of a
// custom-name entrance, with a token where each order row's new name goes.
#include <array>
#include <string>
#include <string_view>

namespace kestrune::tools::custom_name_batch {

// The tokens a name template may mark the new name with.
inline constexpr std::array<std::string_view, 3> NAME_TOKENS = {"{{文字内容}}", "{{姓名}}", "{{name}}"};

// The template trimmed. Throws kestrune::Error with the sentence for the user
// when it is empty or holds none of NAME_TOKENS.
std::string validate_template(std::string_view name_template);

}  // namespace kestrune::tools::custom_name_batch
