#pragma once
// The optional parameters that some entrances offer on the task page, a
// background scene ("背景场景") and a model gender ("模特性别"): which of them
// apply to an entrance, and how typed values join every prompt of a run. An
// empty value changes nothing, so the catalogue's prompts stay as they are.
#include <string>
#include <string_view>

namespace kestrune::catalog {

inline constexpr std::string_view SCOPE_TRANSFER_DETAIL = "transfer_detail";
inline constexpr std::string_view SCOPE_VT_DETAIL = "vt_detail";

// "transfer_detail" (only the model gender applies), "vt_detail" (both apply)
// or the empty text (none applies) for an entrance.
std::string parameter_scope(std::string_view category_key = "", std::string_view entry_name = "",
                            std::string_view playbook_name = "", std::string_view workflow = "");

// The prompt with the filled parameters put into its placeholders and the
// parameter block appended; exactly as given when no parameter of the scope is
// filled.
std::string apply_entry_parameters(std::string_view prompt, std::string_view scope,
                                   std::string_view background_scene = "", std::string_view model_gender = "");

}  // namespace kestrune::catalog
