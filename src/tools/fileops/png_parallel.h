#pragma once
// A PNG encoder that spreads the work of one large picture over the
// processors: the rows are cut into parts, each part is filtered and deflated
// on its own thread (with the previous part's last 32 KiB as its dictionary),
// and the parts are joined into one zlib stream, as parallel gzip does. The
// file is an ordinary PNG; only the time to make it changes.
#include <vips/vips8>

#include <string>

namespace kestrune::tools {

// 8-bit pictures of 1 to 4 bands (grey, grey and alpha, RGB, RGBA) at zlib
// level 6 with adaptive per-row filters; the pixels alone, no metadata chunk.
// Any other picture goes to the image library's own PNG encoder, also without
// metadata. `threads` cuts the rows into that many parts, each on a thread of
// its own (0: one per processor; 1: on the calling thread alone, for callers
// that keep every processor busy themselves). Throws vips::VError when the
// pixels cannot be computed.
std::string encode_png_in_parallel(const vips::VImage& image, int threads = 0);

}  // namespace kestrune::tools
