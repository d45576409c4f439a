#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {

// One product to generate for: its display name, its photos in reference order,
// and the stem its output file names are made from.
struct ProductGroup {
  std::string name;
  std::vector<std::filesystem::path> images;
  std::string base_stem;

  bool operator==(const ProductGroup&) const = default;
};

}  // namespace kestrune
