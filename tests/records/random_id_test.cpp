// Task ids and file names made of random ids: 32 lower-case hexadecimal
// digits, each of which carries the full sixteen values, so that two runs or
// two processes never pick the same name.
#include "records/random_id.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>

namespace kestrune {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

// Which digits each of the 32 places took over `draws` ids; every id is
// checked for its length and alphabet on the way. With 512 draws a place that
// really takes all sixteen values shows them all but once in about 10^12 runs.
struct DigitsSeen {
  std::array<std::set<char>, 32> at;
  std::set<std::string> ids;
};

DigitsSeen draw_ids(const std::function<std::string()>& make, int draws = 512) {
  DigitsSeen seen;
  for (int i = 0; i < draws; ++i) {
    const std::string id = make();
    EXPECT_EQ(id.size(), 32u) << id;
    if (id.size() != 32) continue;
    for (std::size_t place = 0; place < id.size(); ++place) {
      EXPECT_NE(kLowerHex.find(id[place]), std::string_view::npos) << id;
      seen.at[place].insert(id[place]);
    }
    seen.ids.insert(id);
  }
  EXPECT_EQ(seen.ids.size(), static_cast<std::size_t>(draws)) << "an id came twice";
  return seen;
}

TEST(RandomIds, EveryDigitOfAHexIdTakesAllSixteenValues) {
  const DigitsSeen seen = draw_ids(random_hex_id);
  for (std::size_t place = 0; place < seen.at.size(); ++place)
    EXPECT_EQ(seen.at[place].size(), 16u) << "place " << place;
}

// The version digit is 4 and the variant digit one of 8, 9, a, b (the two top
// bits 10); every other digit stays random.
TEST(RandomIds, AUuidCarriesItsVersionAndVariantAndIsRandomElsewhere) {
  const DigitsSeen seen = draw_ids(random_uuid_hex);
  for (std::size_t place = 0; place < seen.at.size(); ++place) {
    SCOPED_TRACE(place);
    if (place == 12) {
      EXPECT_EQ(seen.at[place], (std::set<char>{'4'}));
    } else if (place == 16) {
      EXPECT_EQ(seen.at[place], (std::set<char>{'8', '9', 'a', 'b'}));
    } else {
      EXPECT_EQ(seen.at[place].size(), 16u);
    }
  }
}

}  // namespace
}  // namespace kestrune
