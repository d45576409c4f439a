#pragma once
// The size model: a named aspect ratio and a size level to the pixel size an
// image request carries, and a stored pixel size back to the pair.
//
// The size rule itself, pixel_size_for_budget, and the preset table it fills
// (image_size_presets) live with the shared tables in core/image_tables.h, which
// this header brings in: the tables are built before anything of this layer.
#include <string>
#include <string_view>

#include "core/image_tables.h"

namespace kestrune {

inline constexpr std::string_view DEFAULT_RATIO_NAME = "1:1 · 方";
inline constexpr std::string_view DEFAULT_SIZE_LEVEL = "1K";

// The preset size of a ratio name and level. A name that is not a preset (exact
// comparison: a leading blank or AUTO_PRODUCT_RATIO is not one) counts as the
// square; a level that is not one of IMAGE_SIZE_LEVELS counts as "1K".
std::string selected_image_pixel_size(std::string_view ratio_name = DEFAULT_RATIO_NAME,
                                      std::string_view level = DEFAULT_SIZE_LEVEL);

struct SizeSelection {
  std::string ratio_name;
  std::string level;

  bool operator==(const SizeSelection&) const = default;
};

// The ratio name and level whose preset size equals the text after trimming,
// lower-casing and turning "×" into "x"; ("1:1 · 方", "1K") when none does.
// Always a valid key pair of the preset table.
SizeSelection infer_image_size_selection(std::string_view pixel_size);

}  // namespace kestrune
