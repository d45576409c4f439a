/*
 * Checks the text helpers that edit a page in place, replacing pieces and cutting out blocks, and
 * the test for well-formed UTF-8. Each case is a short string whose result can be read off
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "mockup_core/page_text.h"

namespace kestrune::mockups {
namespace {

TEST(PageTextTest, ReplacingEveryOccurrenceInPlaceMatchesAFreshCopy) {
  // text, from, to, expected
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"a-b-c", "-", "+++", "a+++b+++c"},
      {"a+++b+++c", "+++", "-", "a-b-c"},
      {"xyxy", "xy", "ab", "abab"},
      {"aaa", "aa", "b", "ba"},            // left to right, no overlap
      {"aaaa", "a", "aa", "aaaaaaaa"},     // a replacement is never scanned again
      {"--", "-", "", ""},
      {"none here", "-", "+", "none here"},
      {"-start and end-", "-", "$1\\", "$1\\start and end$1\\"},
  };
  // The cases make the text longer, shorter and equally long, since an in-place replacement has to
  // move the rest differently in each.
  for (const auto& [text, from, to, expected] : cases) {
    std::string page = text;
    page_text::replace_every(page, from, to);
    EXPECT_EQ(page, expected) << text << " / " << from << " / " << to;
  }
  std::string page = "a-b-";
  // A default string_view has a null data pointer, so removal must work without reading from it.
  page_text::replace_every(page, "-", std::string_view{});
  EXPECT_EQ(page, "ab");
}

TEST(PageTextTest, BlocksAreTheShortestFromTheFirstOpeningThatCloses) {
  std::string page = "<t>a\nb</t> <t>c</t>";
  EXPECT_TRUE(page_text::replace_first_block(page, "<t>", "</t>", "<t>$&</t>"));
  EXPECT_EQ(page, "<t>$&</t> <t>c</t>");
  page = "x <t>open only";
  EXPECT_FALSE(page_text::replace_first_block(page, "<t>", "</t>", ""));
  // Both closed blocks go and the two dashes stay; the third opening has no end and is kept.
  page = "<s>1</s>-<s>2</s>-<s>3";
  page_text::remove_blocks(page, "<s>", "</s>");
  EXPECT_EQ(page, "--<s>3");
}

TEST(PageTextTest, OnlyWellFormedUtf8Passes) {
  for (const char* good : {"", "plain", "中文", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF<html>"})
    EXPECT_TRUE(text::is_valid_utf8(good)) << good;
  // In order: two overlong forms, a surrogate, a value above U+10FFFF, a character cut short, a
  // lone continuation byte and a byte that UTF-8 does not use.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80",
                          "\xFF"})
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace kestrune::mockups
