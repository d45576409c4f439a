#include "imaging/jpeg_symbol_counts.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The encoder's internal parts: its entropy coder's methods, which the
// statistics pass swaps.
extern "C" {
#include <jerror.h>
#include <jpegint.h>

// libjpeg's builder of an optimal table from symbol counts, exported by the
// library but declared only in a header it keeps to itself.
void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);
}

namespace kestrune::imaging {

namespace {

// The natural position of each zigzag position. The library has the same
// table, but a program that opens libjpeg on first use reaches only its
// functions.
constexpr std::array<std::uint8_t, DCTSIZE2> ZIGZAG_TO_NATURAL = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each row of a block and each set of its coefficients that are not zero
// (bit c: column c), those coefficients' bits in zigzag order.
constexpr auto ZIGZAG_BITS_OF_ROW = [] {
  std::array<int, DCTSIZE2> zigzag_of{};
  for (int k = 0; k < DCTSIZE2; ++k) zigzag_of[ZIGZAG_TO_NATURAL[static_cast<std::size_t>(k)]] = k;
  std::array<std::array<std::uint64_t, 256>, DCTSIZE> bits{};
  for (int row = 0; row < DCTSIZE; ++row)
    for (int set = 0; set < 256; ++set)
      for (int column = 0; column < DCTSIZE; ++column)
        if (set & (1 << column))
          bits[static_cast<std::size_t>(row)][static_cast<std::size_t>(set)] |=
              std::uint64_t{1} << zigzag_of[static_cast<std::size_t>(row * DCTSIZE + column)];
  return bits;
}();

// Bit k set: the coefficient at zigzag position k is not zero. Found without
// a branch, so the zeros cost no mispredictions.
std::uint64_t nonzero_in_zigzag_order(const JCOEF* block) {
  std::uint64_t natural = 0;  // bit 8 * row + column
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int rows = 0; rows < DCTSIZE; rows += 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + rows * DCTSIZE));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + (rows + 1) * DCTSIZE));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    natural |= static_cast<std::uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF) << (rows * DCTSIZE);
  }
#else
  for (int at = 0; at < DCTSIZE2; ++at) natural |= static_cast<std::uint64_t>(block[at] != 0) << at;
#endif
  std::uint64_t zigzag = 0;
  for (int row = 0; row < DCTSIZE; ++row)
    zigzag |= ZIGZAG_BITS_OF_ROW[static_cast<std::size_t>(row)][(natural >> (row * DCTSIZE)) & 0xFF];
  return zigzag;
}

// Coefficients of 8-bit samples fit in 10 bits, DC differences in 11.
constexpr int MAX_AC_COEFFICIENT_BITS = 10;
constexpr int MAX_DC_DIFFERENCE_BITS = 11;

int coefficient_bits(int value) { return value == 0 ? 0 : std::bit_width(static_cast<unsigned>(std::abs(value))); }

JpegSymbolCounts& symbol_counts_of(j_compress_ptr codec) { return *static_cast<JpegSymbolCounts*>(codec->client_data); }

[[noreturn]] void refuse_coefficient(j_compress_ptr codec) {
  codec->err->msg_code = JERR_BAD_DCT_COEF;
  (*codec->err->error_exit)(reinterpret_cast<j_common_ptr>(codec));
  std::abort();  // error_exit never returns
}

boolean count_mcu_symbols(j_compress_ptr codec, JBLOCKROW* blocks) {
  JpegSymbolCounts& counts = symbol_counts_of(codec);
  for (int b = 0; b < codec->blocks_in_MCU; ++b) {
    const int component = codec->MCU_membership[b];
    const jpeg_component_info* info = codec->cur_comp_info[component];
    const JCOEF* block = blocks[b][0];
    if (!count_block_symbols(block, counts.last_dc[static_cast<std::size_t>(component)],
                             counts.dc[static_cast<std::size_t>(info->dc_tbl_no)].data(),
                             counts.ac[static_cast<std::size_t>(info->ac_tbl_no)].data()))
      refuse_coefficient(codec);
    counts.last_dc[static_cast<std::size_t>(component)] = block[0];
  }
  return TRUE;
}

// Each table of the scan built once from its counts, which the builder
// consumes, as libjpeg ends its own statistics pass.
void build_optimal_tables(j_compress_ptr codec) {
  JpegSymbolCounts& counts = symbol_counts_of(codec);
  bool built_dc[NUM_HUFF_TBLS] = {}, built_ac[NUM_HUFF_TBLS] = {};
  auto build = [codec](JHUFF_TBL*& table, long* frequencies) {
    if (!table) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(codec));
    if (!build_optimal_table(frequencies, *table)) jpeg_gen_optimal_table(codec, table, frequencies);
  };
  for (int c = 0; c < codec->comps_in_scan; ++c) {
    const jpeg_component_info* info = codec->cur_comp_info[c];
    const int dc = info->dc_tbl_no, ac = info->ac_tbl_no;
    if (!built_dc[dc]) {
      build(codec->dc_huff_tbl_ptrs[dc], counts.dc[static_cast<std::size_t>(dc)].data());
      built_dc[dc] = true;
    }
    if (!built_ac[ac]) {
      build(codec->ac_huff_tbl_ptrs[ac], counts.ac[static_cast<std::size_t>(ac)].data());
      built_ac[ac] = true;
    }
  }
}

}  // namespace

bool count_block_symbols(const JCOEF* block, int last_dc, long* dc_counts, long* ac_counts) {
  const int dc_bits = coefficient_bits(block[0] - last_dc);
  if (dc_bits > MAX_DC_DIFFERENCE_BITS) return false;
  ++dc_counts[dc_bits];
  std::uint64_t nonzero = nonzero_in_zigzag_order(block) & ~std::uint64_t{1};  // the AC coefficients
  int previous = 0;  // zigzag position of the last coefficient coded
  while (nonzero != 0) {
    const int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    int run = k - previous - 1;
    for (; run > 15; run -= 16) ++ac_counts[0xF0];  // sixteen zeros
    const int bits = coefficient_bits(block[ZIGZAG_TO_NATURAL[static_cast<std::size_t>(k)]]);
    if (bits > MAX_AC_COEFFICIENT_BITS) return false;
    ++ac_counts[(run << 4) + bits];
    previous = k;
  }
  if (previous < DCTSIZE2 - 1) ++ac_counts[0];  // end of block
  return true;
}

bool build_optimal_table(long* frequencies, JHUFF_TBL& table) {
  constexpr int SYMBOLS = 257;   // the 256 of the table and the builder's own
  constexpr int MAX_LENGTH = 32;  // libjpeg's limit on a length before the JPEG one
  constexpr long NEVER_CHOSEN = 1000000000L;  // libjpeg passes over counts above this
  frequencies[SYMBOLS - 1] = 1;  // no real symbol may get the code of all ones
  long total = 0;
  for (int s = 0; s < SYMBOLS; ++s) {
    if (frequencies[s] < 0) return false;
    total += frequencies[s];
    if (total > NEVER_CHOSEN) return false;  // a merged count libjpeg would pass over
  }
  // Huffman's merging as libjpeg does it: the two smallest counts, the larger
  // symbol first among equal ones, the second merged into the first. Kept in
  // a heap, which picks in that same order, instead of two scans of every
  // symbol for each merge.
  struct Entry {
    long count;
    int symbol;
  };
  auto picked_later = [](const Entry& a, const Entry& b) {
    return a.count != b.count ? a.count > b.count : a.symbol < b.symbol;
  };
  std::array<Entry, SYMBOLS> heap;
  std::size_t size = 0;
  for (int s = 0; s < SYMBOLS; ++s)
    if (frequencies[s] != 0) heap[size++] = {frequencies[s], s};
  std::make_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(size), picked_later);
  auto pop = [&] {
    std::pop_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(size), picked_later);
    return heap[--size];
  };
  std::array<int, SYMBOLS> length{};
  std::array<int, SYMBOLS> next_in_branch;
  next_in_branch.fill(-1);
  while (size >= 2) {
    const Entry first = pop();
    const Entry second = pop();
    int c1 = first.symbol, c2 = second.symbol;
    ++length[static_cast<std::size_t>(c1)];
    while (next_in_branch[static_cast<std::size_t>(c1)] >= 0) {
      c1 = next_in_branch[static_cast<std::size_t>(c1)];
      ++length[static_cast<std::size_t>(c1)];
    }
    next_in_branch[static_cast<std::size_t>(c1)] = c2;
    ++length[static_cast<std::size_t>(c2)];
    while (next_in_branch[static_cast<std::size_t>(c2)] >= 0) {
      c2 = next_in_branch[static_cast<std::size_t>(c2)];
      ++length[static_cast<std::size_t>(c2)];
    }
    heap[size++] = {first.count + second.count, first.symbol};
    std::push_heap(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(size), picked_later);
  }
  std::array<UINT8, MAX_LENGTH + 1> bits{};
  for (int s = 0; s < SYMBOLS; ++s) {
    const int l = length[static_cast<std::size_t>(s)];
    if (l > MAX_LENGTH) return false;  // libjpeg's own refusal
    if (l != 0) ++bits[static_cast<std::size_t>(l)];
  }
  // No code longer than 16 bits: the adjustment of the JPEG standard (K.3),
  // which takes the longest codes two at a time.
  int i = MAX_LENGTH;
  for (; i > 16; --i) {
    while (bits[static_cast<std::size_t>(i)] > 0) {
      int j = i - 2;
      while (bits[static_cast<std::size_t>(j)] == 0) --j;
      bits[static_cast<std::size_t>(i)] -= 2;
      ++bits[static_cast<std::size_t>(i - 1)];
      bits[static_cast<std::size_t>(j + 1)] += 2;
      --bits[static_cast<std::size_t>(j)];
    }
  }
  while (i > 0 && bits[static_cast<std::size_t>(i)] == 0) --i;
  if (i == 0) return false;  // no symbol counted: no scan gives that
  --bits[static_cast<std::size_t>(i)];  // the builder's own symbol goes
  std::copy_n(bits.begin(), sizeof(table.bits), table.bits);
  // The symbols by the length Huffman gave them, each length in symbol order.
  int at = 0;
  for (int l = 1; l <= MAX_LENGTH; ++l)
    for (int s = 0; s < SYMBOLS - 1; ++s)
      if (length[static_cast<std::size_t>(s)] == l) table.huffval[at++] = static_cast<UINT8>(s);
  table.sent_table = FALSE;
  return true;
}

bool count_symbols_quickly(jpeg_compress_struct& codec, JpegSymbolCounts& counts) {
  if (!codec.optimize_coding || codec.progressive_mode || codec.arith_code || codec.restart_interval != 0 ||
      codec.num_scans != 1 || codec.comps_in_scan < 1 || codec.comps_in_scan > MAX_COMPS_IN_SCAN || !codec.entropy)
    return false;
  counts = {};
  codec.client_data = &counts;
  codec.entropy->encode_mcu = count_mcu_symbols;
  codec.entropy->finish_pass = build_optimal_tables;
  return true;
}

}  // namespace kestrune::imaging
