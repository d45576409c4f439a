#pragma once
// The base-photo print transfer: the print of each material picture laid on
// one fixed product base photo. The task page offers it as a reference usage
// and seeds its prompt rows with the workflow's own prompt.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::tools::print_transfer {

// The reference usage that selects the print transfer.
extern const std::string_view MODE;
// The prompt the task page offers while its rows are empty.
extern const std::string_view DEFAULT_PROMPT;
// The suffixes, in lower case, that count as pictures in the base photo folder.
inline constexpr std::string_view EXTENSIONS[] = {".bmp", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"};

// The one picture directly in `folder`. Throws kestrune::Error with an
// "E-MOCKUP-BASE：" sentence when the folder is missing or holds no picture or
// more than one.
std::filesystem::path base_photo(const std::string& folder);

// The fixed role text of a print-transfer request, then the user's prompt
// (trimmed; DEFAULT_PROMPT when blank).
std::string transfer_prompt(const std::string& user_prompt);

}  // namespace kestrune::tools::print_transfer
