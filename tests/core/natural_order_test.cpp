#include "core/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names, NaturalCase mapping) {
  std::stable_sort(names.begin(), names.end(), [mapping](const std::string& a, const std::string& b) {
    return natural_key(a, mapping) < natural_key(b, mapping);
  });
  return names;
}

TEST(NaturalKey, PiecesAlternateAndBeginAndEndWithText) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"abc", {"abc"}},
      {"1", {"", "1", ""}},
      {"a1", {"a", "1", ""}},
      {"1a", {"", "1", "a"}},
      {"a01b002c", {"a", "1", "b", "2", "c"}},
      {"x000", {"x", "", ""}},
      {"IMG10.JPG", {"img", "10", ".jpg"}},
      // Full-width and Arabic-Indic digits are digits by their value.
      {"图１２.png", {"图", "12", ".png"}},
      {"صورة٣٤", {"صورة", "34", ""}},
      // Mixed scripts in one run still make one number.
      {"a1２٣", {"a", "123", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(natural_key(c.name, NaturalCase::fold).pieces(), c.pieces);
  }
}

TEST(NaturalKey, ComparesLikePeopleCount) {
  struct Case {
    std::string a, b;
    int order;  // -1: a first, 0: equal, 1: b first
  };
  const std::vector<Case> cases = {
      {"1.jpg", "2.jpg", -1},
      {"2.jpg", "10.jpg", -1},
      {"img2.png", "IMG10.png", -1},
      {"a01", "a1", 0},
      {"01.jpg", "1.jpg", 0},
      {"a1.jpg", "A1.JPG", 0},
      {"a.jpg", "a.png", -1},
      {"a", "a1", -1},
      {"a1", "a1b", -1},
      {"a2", "a10", -1},
      // A name that begins with digits comes before one that begins with text.
      {"9zzz", "a", -1},
      {"99", "_", -1},
      // Numbers far beyond a machine integer compare by value.
      {"n123456789012345678901234567890", "n123456789012345678901234567891", -1},
      {"n99999999999999999999999", "n100000000000000000000000", -1},
      {"n0000000000000000000000007", "n7", 0},
      {"第１０张", "第9张", 1},
      {"٢", "10", -1},
      // Text compares by code point after mapping.
      {"b", "a", 1},
      {"Zeta", "alpha", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    for (auto mapping : {NaturalCase::lower, NaturalCase::fold}) {
      const auto ka = natural_key(c.a, mapping), kb = natural_key(c.b, mapping);
      const auto order = ka <=> kb;
      EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
      EXPECT_EQ(ka == kb, c.order == 0);
    }
  }
}

TEST(NaturalKey, FoldingAndLowerCasingDifferOnlyWhereUnicodeSaysSo) {
  // Full case folding makes "ß" and "ss" one text; lower-casing keeps them apart.
  EXPECT_EQ(natural_key("Straße1", NaturalCase::fold), natural_key("STRASSE01", NaturalCase::fold));
  EXPECT_NE(natural_key("Straße1", NaturalCase::lower), natural_key("STRASSE01", NaturalCase::lower));
  // Both map Greek and Cyrillic capitals.
  EXPECT_EQ(natural_key("ΣΟΦΊΑ", NaturalCase::fold), natural_key("σοφία", NaturalCase::fold));
  EXPECT_EQ(natural_key("ПРИВЕТ2", NaturalCase::lower), natural_key("привет02", NaturalCase::lower));
  // Full-width Latin capitals fold to full-width small letters, not to ASCII.
  EXPECT_EQ(natural_key("ＡＢ", NaturalCase::fold).pieces()[0], "ａｂ");
}

TEST(NaturalKey, StableSortKeepsListingOrderOfEqualKeys) {
  const std::vector<std::string> listing = {"10.jpg", "A1.JPG", "b.png", "a1.jpg", "2.jpg", "01.jpg",
                                            "1.jpg",  "a.png",  "a.jpg", "ａ２.jpg"};
  // "a" before "a.jpg": a text that is a leading part of another comes first.
  const std::vector<std::string> expected = {"01.jpg", "1.jpg", "2.jpg", "10.jpg", "A1.JPG",
                                             "a1.jpg", "a.jpg", "a.png",  "b.png", "ａ２.jpg"};
  EXPECT_EQ(sorted(listing, NaturalCase::fold), expected);
}

TEST(NaturalKey, InvalidUtf8DoesNotBreakTheKey) {
  const std::string broken = "a\xFF" "1";
  const auto key = natural_key(broken, NaturalCase::fold);
  ASSERT_EQ(key.pieces().size(), 3u);
  EXPECT_EQ(key.pieces()[1], "1");
}

}  // namespace
}  // namespace kestrune
