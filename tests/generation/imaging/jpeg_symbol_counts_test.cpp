#include "generation/imaging/jpeg_symbol_counts.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace kestrune::imaging
