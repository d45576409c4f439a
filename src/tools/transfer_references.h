#pragma once
// The reference folder of the garment transfer: one picture per role.
#include <filesystem>
#include <map>
#include <string>

namespace kestrune::tools::transfer_pipeline {

// The reference pictures of `folder` by role ("front", "back", "left",
// "right", "detail"). Throws kestrune::Error with the sentence for the user
// when the folder cannot serve; this build runs no garment transfer and always
// refuses with TRANSFER_REFERENCES_PLACEHOLDER.
std::map<std::string, std::filesystem::path> references(const std::filesystem::path& folder);

}  // namespace kestrune::tools::transfer_pipeline
