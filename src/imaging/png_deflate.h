#pragma once
// The deflate of the PNGs the program writes. zlib's search for earlier
// matches at level 6 was most of the time of a PNG written, and of a photo's
// filtered rows it finds little a run does not: runs alone (zlib's run-length
// strategy) leave a photo as small, several times faster. Graphics and
// palettes with long repeats go through libdeflate's full search three levels
// up, a fifth smaller than zlib's level 6 there; where neither is smaller,
// zlib's strategy for filtered data as before. A slice of the data tells a
// photo; the rest is deflated both other ways and the smaller kept, so files
// come out no larger than zlib's.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::imaging {

// Whether runs alone leave `data` no larger than the other ways at zlib's
// `level` (0-9), judged on up to 256 KiB from its middle.
bool runs_suffice(std::string_view data, int level);

// `data` as one zlib stream at `level` (0-9): by runs where runs_suffice
// says so, else the smaller of the other two ways; data of up to 512 KiB is
// deflated every way and the smallest kept.
std::string zlib_stream(std::string_view data, int level);

}  // namespace kestrune::imaging
