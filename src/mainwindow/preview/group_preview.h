#pragma once
// The texts of the two checks of an input folder before a run: the product
// listing and the group browser's rows and heading.
#include <cstddef>
#include <string>
#include <vector>

#include "core/product_group.h"

namespace kestrune {

// The listing shows this many groups; the rest are only counted.
inline constexpr std::size_t LISTED_GROUPS = 200;
// Thumbnails of the group browser fit into a square of this side.
inline constexpr int GROUP_THUMBNAIL_SIDE = 320;

// "共发现 N 组产品：", an empty line, one numbered line per group (at most
// LISTED_GROUPS), and a count of the rest when there are more.
std::string group_listing_text(const std::vector<ProductGroup>& groups);
// A row of the browser's group list: "<stem>  (<count>张)".
std::string group_list_row(const ProductGroup& group);
// The browser's heading over the pictures of a group.
std::string group_heading(const ProductGroup& group);

}  // namespace kestrune
