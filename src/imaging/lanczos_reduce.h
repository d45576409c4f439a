#pragma once
// Lanczos-3 reduction of 8-bit pictures in fixed point, the shrinking half of
// an exact resize. It reads its source a strip of rows at a time, in
// increasing order, and keeps only the rows the vertical taps still need, so a
// picture decoded as it is read is never held whole; the (smaller) output is.
//
// The filter is the one of libvips' reducer without its box pre-average (a
// reducing gap of 0): the window stretched by the whole factor, output sample
// i centred on input position (i + 0.5) * in / out, edge samples repeated
// beyond the borders. Fine patterns reduced by any factor then stay within
// the rounding of an exact Lanczos-3 convolution, where a box average first
// folds them into moiré. The outputs differ from libvips' (gap 0) by
// rounding only.
#include <vips/vips8>

namespace kestrune::imaging {

// Which inner loops do the arithmetic: the widest vector instructions of the
// processor (AVX2 where it has them), the SSE2 every x86-64 has, or plain
// code. All give the same bytes; plain is there for other processors and for
// tests that compare the three.
enum class ReduceLoops { vector, sse2, plain };

// Whether `lanczos_reduce` takes this picture: 8-bit samples, one to four bands.
bool lanczos_reducible(const vips::VImage& image);

// The picture reduced to exactly `width` x `height`, neither more than it is;
// an axis of unchanged length is copied. The bands are filtered alike (alpha
// is the caller's to premultiply) and the fields of the source (profile,
// resolution, interpretation) are kept. Decoding errors of the source surface
// here as vips::VError.
vips::VImage lanczos_reduce(const vips::VImage& image, int width, int height,
                            ReduceLoops loops = ReduceLoops::vector);

// The same reduction of a picture whose last band is its alpha, with the other
// bands multiplied by it first (rounded to 8 bits, as a premultiplied 8-bit
// picture holds them), so that the colour of transparent pixels does not
// bleed into their neighbours. The result stays premultiplied: dividing the
// alpha out is the caller's.
vips::VImage lanczos_reduce_premultiplied(const vips::VImage& image, int width, int height,
                                          ReduceLoops loops = ReduceLoops::vector);

}  // namespace kestrune::imaging
