#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NaturalSortKey, PhotosSortAsPeopleCountWithFullCaseFolding) {
  // Listing order as a folder might return it; equal keys keep it.
  const std::vector<fs::path> listing = {
      "/in/10.jpg", "/in/IMG10.png", "/in/2.jpg",     "/in/img2.png", "/in/b.JPG",   "/in/A1.JPG",
      "/in/1.jpg",  "/in/a1.jpg",    "/in/01.jpg",    "/in/a.png",    "/in/a.jpg",   "/in/图１２.jpg",
      "/in/图3.jpg", "/in/صورة٢.jpg", "/in/صورة10.jpg", "/in/STRASSE2.jpg", "/in/straße10.jpg"};
  std::vector<fs::path> photos = listing;
  std::stable_sort(photos.begin(), photos.end(),
                   [](const fs::path& a, const fs::path& b) { return natural_sort_key(a) < natural_sort_key(b); });
  const std::vector<fs::path> expected = {
      "/in/1.jpg",  "/in/01.jpg",   "/in/2.jpg",    "/in/10.jpg",    "/in/A1.JPG",       "/in/a1.jpg",
      "/in/a.jpg",  "/in/a.png",    "/in/b.JPG",    "/in/img2.png",  "/in/IMG10.png",    "/in/STRASSE2.jpg",
      "/in/straße10.jpg", "/in/صورة٢.jpg", "/in/صورة10.jpg", "/in/图3.jpg", "/in/图１２.jpg"};
  EXPECT_EQ(photos, expected);
}

TEST(NaturalSortKey, OnlyTheFileNameCounts) {
  EXPECT_EQ(natural_sort_key("/z/folder/a2.jpg"), natural_sort_key("/a/A02.JPG"));
  EXPECT_LT(natural_sort_key("/z/a2.jpg"), natural_sort_key("/a/a10.jpg"));
}

TEST(SafeFilename, CaseTable) {
  struct Case {
    std::string title, expected;
  };
  const std::vector<Case> cases = {
      {"Fire Wolf Canvas", "Fire Wolf Canvas"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
      {"line\nbreak\tand\r\nmore", "line break and more"},
      {"wide\u3000space\u00a0nbsp", "wide space nbsp"},
      {"ctrl\x01\x1f" "end", "ctrl end"},
      {"  ..hidden. name ..  ", "hidden. name"},
      {"...", "fallback"},
      {"<>:\"/\\|?*  . .", "fallback"},
      {"", "fallback"},
      {"狼头 / 画布：装饰", "狼头 画布：装饰"},  // the full-width colon is allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(safe_filename(c.title, "fallback"), c.expected);
  }
}

TEST(SafeFilename, KeepsAtMost150CharactersAndLosesBlanksAndDotsAtTheCut) {
  EXPECT_EQ(safe_filename(repeat("a", 150), "f"), repeat("a", 150));
  EXPECT_EQ(safe_filename(repeat("a", 151), "f"), repeat("a", 150));
  EXPECT_EQ(safe_filename(repeat("a", 200), "f"), repeat("a", 150));
  // The 149th and 150th characters are a blank and a dot: both go.
  EXPECT_EQ(safe_filename(repeat("a", 148) + " .bbb", "f"), repeat("a", 148));
}

TEST(SafeFilename, TheCopysWholeNameFitsAFileNameInBytes) {
  // 150 Chinese characters are 450 bytes: cut on a character boundary.
  const std::string chinese = safe_filename(repeat("狼", 150), "f");
  EXPECT_EQ(chinese, repeat("狼", TITLE_NAME_MAX_BYTES / 3));
  // Four-byte characters at the limit, with one ASCII letter shifting the
  // boundary: never half a character.
  const std::string emoji = safe_filename("a" + repeat("😀", 100), "f");
  EXPECT_LE(emoji.size(), TITLE_NAME_MAX_BYTES);
  EXPECT_GT(emoji.size() + 4, TITLE_NAME_MAX_BYTES);
  EXPECT_EQ(text::sanitize_utf8(emoji), emoji);
  EXPECT_EQ(emoji, "a" + repeat("😀", (TITLE_NAME_MAX_BYTES - 1) / 4));
  // The name, a collision ending and the longest photo suffix fit 255 bytes.
  EXPECT_LE(chinese.size() + std::string("_999999999.jpeg").size(), 255u);
  // A blank left at the byte cut goes too.
  const std::string spaced = safe_filename(repeat("狼", 79) + " " + repeat("狼", 40), "f");
  EXPECT_EQ(spaced, repeat("狼", 79));
}

TEST(RiskLevel, CaseTable) {
  struct Case {
    std::string note, level;
  };
  const std::vector<Case> cases = {
      {"风险等级：高。涉及知名IP", "high"},
      {"风险等级:中", "medium"},
      {"风险等级低", "low"},
      {"风险等级 ： 中", "medium"},           // blanks go before the test
      {"风险等级\n：\t高", "high"},
      {"【低】原创图案", "low"},
      {"高风险：含品牌标志", "high"},
      {"中风险", "medium"},
      {"低风险", "low"},
      {"风险等级为高", ""},                   // worded otherwise: no pattern, no word
      {"风险等级：低，但有一处较高相似度", "low"},  // a stated level wins over words
      {"低风险；复核后风险等级：高", "high"},      // the high pattern is tried first
      {"整体风险较高", "high"},
      {"存在中等风险", "medium"},
      {"侵权可能性较低", "low"},
      {"说明高风险元素", "high"},             // a word, not the start
      {"", ""},
      {"  ", ""},
      {"无法判断", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(risk_level(c.note), c.level);
  }
}

TEST(RiskLevel, OnlyTheFirstFortyNonBlankCharactersCount) {
  const std::string forty = repeat("说", 40);
  EXPECT_EQ(risk_level(forty + "较高"), "");
  EXPECT_EQ(risk_level(repeat("说", 38) + "较高"), "high");
  EXPECT_EQ(risk_level(repeat("说", 39) + "较高"), "");  // the word is cut in half
  // Blanks do not count toward the forty.
  EXPECT_EQ(risk_level(repeat("说 ", 38) + "\u3000风险等级：中"), "");
  EXPECT_EQ(risk_level(repeat("说 ", 34) + "\u3000 风险等级：中"), "medium");
  EXPECT_EQ(risk_level(repeat("说", 36) + "【高】"), "high");
  EXPECT_EQ(risk_level(repeat("说", 38) + "【高】"), "");
}

}  // namespace
}  // namespace kestrune::titles
