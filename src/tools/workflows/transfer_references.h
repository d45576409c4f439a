#pragma once
// The reference folder of the garment transfer: one picture per role.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::tools::transfer_pipeline {

// Reference words and the role each names, in this order; each word between
// square brackets is also a later stage's tag.
inline constexpr std::pair<std::string_view, std::string_view> ROLES[] = {
    {"正面", "front"}, {"front", "front"}, {"背面", "back"},   {"反面", "back"},
    {"back", "back"},  {"左侧", "left"},   {"left", "left"},   {"右侧", "right"},
    {"right", "right"}, {"细节", "detail"}, {"detail", "detail"},
};

// The suffixes a reference picture may have, compared in lower case.
inline constexpr std::string_view EXTENSIONS[] = {".tiff", ".tif", ".jpeg", ".jpg", ".png", ".webp", ".bmp"};

// The role of a reference word, or "" when `word` is none (exact text).
std::string_view role_of_word(std::string_view word);

// The reference pictures of `folder` by role ("front", "back", "left",
// "right", "detail"): named pictures take their role, the others fill the
// free roles in natural order. Always holds "front". Throws kestrune::Error
// with the sentence for the user when the folder cannot serve.
std::map<std::string, std::filesystem::path> references(const std::filesystem::path& folder);

}  // namespace kestrune::tools::transfer_pipeline
