#include "imaging/jpeg_symbol_counts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

extern "C" {
// libjpeg's own builder, exported but declared only in its private header.
void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);
}

namespace kestrune::imaging {
namespace {

using Symbols = std::map<int, long>;  // symbol -> how often it was counted

Symbols counted(const std::array<long, 257>& counts) {
  Symbols out;
  for (int symbol = 0; symbol < 257; ++symbol)
    if (counts[static_cast<std::size_t>(symbol)] != 0) out[symbol] = counts[static_cast<std::size_t>(symbol)];
  return out;
}

// The symbols of one block as the JPEG standard codes them (sizes of DC
// differences; run of zeros and size of each AC coefficient in zigzag order,
// 0xF0 for sixteen zeros, 0x00 for the end of the block).
TEST(JpegSymbolCounts, CountsEachBlockAsTheStandardCodesIt) {
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> coefficients;  // natural position, value
    int last_dc;
    Symbols dc, ac;
  } cases[] = {
      {"nothing but zeros", {}, 0, {{0, 1}}, {{0x00, 1}}},
      {"a DC step down", {{0, -5}}, 3, {{4, 1}}, {{0x00, 1}}},
      {"the first AC coefficient", {{1, 1}}, 0, {{0, 1}}, {{0x01, 1}, {0x00, 1}}},
      {"a negative coefficient", {{8, -6}}, 0, {{0, 1}}, {{0x13, 1}, {0x00, 1}}},
      {"fifteen zeros before", {{12, 255}}, 0, {{0, 1}}, {{0xF8, 1}, {0x00, 1}}},
      {"sixteen zeros before", {{19, 1}}, 0, {{0, 1}}, {{0xF0, 1}, {0x01, 1}, {0x00, 1}}},
      {"the last coefficient, no end of block", {{63, -3}}, 0, {{0, 1}}, {{0xF0, 3}, {0xE2, 1}}},
      // Zigzag positions 2 (natural 8), 4 (natural 9) and 5 (natural 2).
      {"coefficients in zigzag, not natural, order", {{2, 1}, {8, 1}, {9, 1}}, 0, {{0, 1}},
       {{0x11, 2}, {0x01, 1}, {0x00, 1}}},
      {"every coefficient", {}, 0, {{0, 1}}, {{0x01, 63}}},
      {"the largest sizes", {{0, 1023}, {1, -1023}}, -1024, {{11, 1}}, {{0x0A, 1}, {0x00, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<JCOEF, DCTSIZE2> block{};
    if (c.ac.count(0x01) && c.ac.at(0x01) == 63)
      for (int at = 1; at < DCTSIZE2; ++at) block[static_cast<std::size_t>(at)] = 1;
    for (const auto& [at, value] : c.coefficients) block[static_cast<std::size_t>(at)] = static_cast<JCOEF>(value);
    std::array<long, 257> dc{}, ac{};
    ASSERT_TRUE(count_block_symbols(block.data(), c.last_dc, dc.data(), ac.data()));
    EXPECT_EQ(counted(dc), c.dc);
    EXPECT_EQ(counted(ac), c.ac);
  }
}

// Values no 8-bit picture gives: libjpeg refuses them, and so does the count.
TEST(JpegSymbolCounts, RefusesCoefficientsTooLargeForEightBitSamples) {
  const struct {
    const char* what;
    int at, value, last_dc;
  } cases[] = {
      {"an AC coefficient of 11 bits", 5, 1024, 0},
      {"a negative AC coefficient of 11 bits", 63, -1024, 0},
      {"a DC difference of 12 bits", 0, 1024, -1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<JCOEF, DCTSIZE2> block{};
    block[static_cast<std::size_t>(c.at)] = static_cast<JCOEF>(c.value);
    std::array<long, 257> dc{}, ac{};
    EXPECT_FALSE(count_block_symbols(block.data(), c.last_dc, dc.data(), ac.data()));
  }
}

// The table built from a scan's counts is libjpeg's own, byte for byte, over
// counts of every shape: sparse and full, heavy ties, skewed enough that
// Huffman's codes pass 16 bits and the standard's adjustment runs, and a
// single symbol. (A scan always counts some symbol: every block has its DC.)
TEST(JpegSymbolCounts, BuildsTheTableLibjpegBuildsFromTheSameCounts) {
  using Counts = std::array<long, 257>;
  std::vector<std::pair<std::string, Counts>> cases;
  Counts one{};
  one[0x00] = 5000;
  cases.push_back({"a single symbol", one});
  Counts equal{};
  for (int s = 0; s < 256; ++s) equal[static_cast<std::size_t>(s)] = 7;
  cases.push_back({"every symbol as often", equal});
  Counts doubling{};
  for (int s = 0; s < 25; ++s) doubling[static_cast<std::size_t>(s * 5)] = 1L << s;
  cases.push_back({"counts doubling: codes past 16 bits", doubling});
  Counts fibonacci{};
  long a = 1, b = 1;
  for (int s = 0; s < 27; ++s) {
    fibonacci[static_cast<std::size_t>(255 - s)] = a;
    const long next = a + b;
    a = b;
    b = next;
  }
  cases.push_back({"Fibonacci counts: the deepest tree", fibonacci});
  std::mt19937 random(20261220);
  for (int round = 0; round < 300; ++round) {
    Counts counts{};
    const int used = 1 + static_cast<int>(random() % 256);
    const long spread = round % 3 == 0 ? 3 : round % 3 == 1 ? 1000 : 2000000;
    for (int k = 0; k < used; ++k) counts[random() % 256] = 1 + static_cast<long>(random() % spread);
    cases.push_back({"random counts, round " + std::to_string(round), counts});
  }

  jpeg_compress_struct codec{};
  jpeg_error_mgr errors{};
  codec.err = jpeg_std_error(&errors);
  jpeg_create_compress(&codec);
  for (const auto& [what, counts] : cases) {
    SCOPED_TRACE(what);
    Counts ours = counts, theirs = counts;
    JHUFF_TBL built{}, expected{};
    ASSERT_TRUE(build_optimal_table(ours.data(), built));
    jpeg_gen_optimal_table(&codec, &expected, theirs.data());
    EXPECT_EQ(0, std::memcmp(built.bits, expected.bits, sizeof(built.bits)));
    int symbols = 0;
    for (int l = 1; l <= 16; ++l) symbols += expected.bits[l];
    EXPECT_EQ(0, std::memcmp(built.huffval, expected.huffval, static_cast<std::size_t>(symbols)));
    EXPECT_EQ(built.sent_table, FALSE);
  }
  jpeg_destroy_compress(&codec);
}

// Counts whose merged sum libjpeg's choice of the smallest would pass over
// are left to libjpeg.
TEST(JpegSymbolCounts, LeavesCountsTooLargeForLibjpegsChoiceToLibjpeg) {
  std::array<long, 257> counts{};
  counts[1] = 600000000L;
  counts[2] = 600000000L;
  JHUFF_TBL table{};
  table.bits[1] = 9;
  EXPECT_FALSE(build_optimal_table(counts.data(), table));
  EXPECT_EQ(table.bits[1], 9);
}

}  // namespace
}  // namespace kestrune::imaging
