#pragma once
// The statistics pass of an optimised baseline JPEG, counted here instead of
// by libjpeg. Its own counting walks each block's 63 coefficients one by one,
// branching on every zero, and was the single dearest step of an upload copy
// (more than the DCT and both entropy passes together); this one finds the
// coefficients that are not zero from a bit mask. The counts, and so the
// tables and every byte written, are the same as libjpeg's.
#include "imaging/jpeg_codec_parts.h"

#include <array>

namespace kestrune::imaging {

// The Huffman symbol frequencies of one scan, per table, as libjpeg's table
// builder takes them (257 entries: the last is the builder's own).
struct JpegSymbolCounts {
  std::array<std::array<long, 257>, NUM_HUFF_TBLS> dc{};
  std::array<std::array<long, 257>, NUM_HUFF_TBLS> ac{};
  std::array<int, MAX_COMPS_IN_SCAN> last_dc{};
};

// Takes over the statistics pass of `codec`, which jpeg_start_compress has
// just begun, keeping the counts in `counts` until the pass ends and the
// tables are built from them; the output pass is libjpeg's own. Leaves the
// codec to libjpeg (false) where it does more than one sequential Huffman
// scan without restart markers. `counts` outlives the compression; the
// codec's client_data points at it.
bool count_symbols_quickly(jpeg_compress_struct& codec, JpegSymbolCounts& counts);

// The symbols of one quantised block (natural order), added to the tables'
// counts, as libjpeg's statistics pass counts them; `last_dc` is the DC value
// of the component's previous block. False for a coefficient too large for
// 8-bit samples, which libjpeg refuses.
bool count_block_symbols(const JCOEF* block, int last_dc, long* dc_counts, long* ac_counts);

// The optimal table of `frequencies` (257 counts, consumed), the same table
// libjpeg's builder makes from them, found with a heap where libjpeg scans
// every symbol twice for each of up to 256 merges. False, with the table
// untouched, for counts too large for libjpeg's own choice of the smallest,
// and for codes longer than libjpeg builds: its builder then decides.
bool build_optimal_table(long* frequencies, JHUFF_TBL& table);

}  // namespace kestrune::imaging
