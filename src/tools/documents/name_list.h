#pragma once
// Name lists of the image finder: the text a user pastes or imports becomes the
// distinct names to look for, each under the comparison key that image file
// names get too. Pure functions; any thread.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kestrune::tools::documents {

// Input the finder refuses before any work: the page shows it in a warning.
KESTRUNE_ERROR_CLASS(NameListError, Error);

// The suffixes that make a file an image (lower case, dot included).
inline constexpr std::array<std::string_view, 11> IMAGE_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tif", ".tiff", ".heic", ".heif", ".avif"};
// The hidden file that marks a result folder, which later searches pass over.
inline constexpr std::string_view MARKER = ".qvrn_image_search";
// Most characters (code points) of name-list text, and of text taken from a document.
inline constexpr std::size_t MAX_TEXT = 2000000;
// Most distinct names in one search.
inline constexpr std::size_t MAX_NAMES = 10000;

// Whether a suffix, compared in lower case, is one of IMAGE_EXTENSIONS.
bool is_image_suffix(std::string_view suffix);

// The comparison key of a name or of an image's file name: NFKC, leading
// byte-order marks, white space and quote marks trimmed, the last path
// component, one image suffix dropped, full case folding. May be empty.
std::string normalize_name(std::string_view value);

// The names of a list in first-seen order: (key, display name as written after
// the token clean-up). Throws NameListError with the sentence for the user for
// too much text, no usable name or more than MAX_NAMES distinct names.
using NameMap = std::vector<std::pair<std::string, std::string>>;
NameMap parse_names(std::string_view text);

// The fields of one line read as a comma-separated record in the common
// spreadsheet dialect, spaces after each comma skipped.
std::vector<std::string> csv_line_fields(std::string_view line);

}  // namespace kestrune::tools::documents
