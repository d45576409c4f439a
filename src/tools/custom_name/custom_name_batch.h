#pragma once
// The custom-name workflows' part in the entrance catalogue.
#include <string_view>

#include "core/json_text.h"

namespace kestrune::tools::custom_name_batch {

inline constexpr std::string_view CATEGORY_ID = "custom_name_batch";
inline constexpr std::string_view EXTRACT_CATEGORY_ID = "extract_custom_name";
inline constexpr std::string_view ENTRANCE_IMAGE = "managed/custom_name_batch_0501.png";
// Set once the custom-name entrance's blank and legacy prompts were upgraded.
inline constexpr std::string_view PROMPTS_MARKER = "custom_name_visible_prompts_v2";

// Makes sure the catalogue holds the custom-name entrance (found by id, name
// or workflow; added at the end of `categories` otherwise), sets its workflow
// and fills a missing image. Unless the marker says it was done, its blank and
// legacy style prompts become DEFAULT_PROMPT once. Nothing is ever removed and
// key order is kept. Returns `document`. A record that is not an object
// throws kestrune::Error.
ojson& install_catalog(ojson& document, std::string_view image = ENTRANCE_IMAGE);

// The same for the extract-and-rename entrance (found by id, or by a name
// holding 提取 and one of 名字, 改名, 定制), without prompt upgrade or image
// fill-in.
ojson& install_extract_catalog(ojson& document);

}  // namespace kestrune::tools::custom_name_batch
