#pragma once
// Our own PNG writer for 8-bit pictures of 1 to 4 bands (grey, grey and alpha,
// RGB, RGBA): each row through the filter whose output has the smallest sum of
// absolute values (libpng's adaptive choice), deflated as png_deflate.h
// chooses (runs alone for a photo, libdeflate's full search for graphics):
// files no larger than zlib's at the same level with the strategy for
// filtered data, in a fraction of its time. The pixels alone, no metadata
// chunk.
//
// A large picture can be spread over several threads: the rows are cut into
// parts, each part filtered and deflated on its own thread (with the previous
// part's last 32 KiB as its dictionary) by zlib, runs alone where they
// suffice, and the parts joined into one zlib stream, as parallel gzip does.
// The file is an ordinary PNG.
#include <vips/vips8>

#include <string>

namespace kestrune::imaging {

// `image` must be 8-bit with 1 to 4 bands. `threads`: 1 writes on the calling
// thread alone; 0 uses one thread per processor. Throws vips::VError when the
// pixels cannot be computed.
std::string encode_filtered_png(const vips::VImage& image, int compression, int threads = 1);

}  // namespace kestrune::imaging
