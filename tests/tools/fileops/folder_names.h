#pragma once
// The names in a folder, for the file operation tests.
#include <filesystem>
#include <set>
#include <string>

namespace kestrune::tools {

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace kestrune::tools
