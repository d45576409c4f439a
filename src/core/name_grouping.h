#pragma once
// Groups the photos of one folder into products by a name key taken from each
// file's stem: SKU123-1.jpg and SKU123-2.jpg, or Bag（正面）.jpg and
// Bag（背面）.jpg, travel together as the reference images of one product.
// Only the names are read; the disk is never touched.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/product_group.h"

namespace kestrune {

// The candidate name keys of one stem, most specific first: the cleaned stem,
// then successively shorter keys, each with one trailing token (a number, a
// short view word, a bracketed note) removed. Empty for a blank stem.
std::vector<std::string> build_group_key_candidates(std::string_view stem);

// Groups photos (normally the photos directly in one folder) into products of
// at most `max_refs` photos (values below 1 count as 1). Every photo lands in
// exactly one group; `name` and `base_stem` of each group are the same text.
std::vector<ProductGroup> build_groups_from_images(const std::vector<std::filesystem::path>& images,
                                                   long long max_refs);

// The suffix of a file name as photo listing sees it: the text from the last
// "." on, unless that dot is the first or the last character ("" then).
std::string file_name_suffix(std::string_view name);
// The name without that suffix.
std::string file_name_stem(std::string_view name);

}  // namespace kestrune
