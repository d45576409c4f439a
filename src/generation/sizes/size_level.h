#pragma once
// The resolution level of a requested pixel size: the level whose pixel budget
// the size fits, by its pixel count alone.
#include <string_view>

namespace kestrune {

// "1K" for at most the 1K budget (1048576 pixels), "2K" for at most the 2K
// budget (4194304), "4K" above. Non-negative sides of any size.
std::string_view size_level_for_dimensions(long long width, long long height);

// The level of a size text: width and height in decimal digits joined by "x",
// "X" or "×", white space allowed around each part. A text of any other form
// (empty, "auto", a ratio) counts as 1048576 pixels, that is "1K".
std::string_view request_size_level(std::string_view size);

}  // namespace kestrune
