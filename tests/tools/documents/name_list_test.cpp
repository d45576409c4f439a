// Name lists: splitting, clean-up, keys and the three refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/documents/name_list.h"

namespace kestrune::tools::documents {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;

// Gives the message of the NameListError that parse_names throws, or an empty string when the text
// is accepted, so a comparison with a refusal text also fails when nothing was refused. An
// exception of another kind passes through and fails the test.
std::string list_refusal(const std::string& text) {
  try {
    parse_names(text);
  } catch (const NameListError& e) {
    return e.message();
  }
  return "";
}

TEST(ParseNames, SplitsCleansAndKeepsTheFirstDisplayName) {
  struct Case {
    std::string text;
    Names names;
  };
  // Each expected pair holds the key, then the display name of the first spelling that gave it.
  // Only one image suffix goes: x.jpg.png has the key x.jpg, while .jpg with nothing before it
  // stays whole. Quotes group text only where a field begins with them, so a"b"c keeps its own.
  // Some literals are cut after a hex escape because the f that follows would be read as another
  // hex digit.
  const std::vector<Case> cases = {
      {"ABC.jpg\nabc\n\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.PNG\n\"abc\"", {{"abc", "ABC.jpg"}}},
      {"C:\\Pictures\\Red Cat.JPG", {{"red cat", "C:\\Pictures\\Red Cat.JPG"}}},
      {"A/x.jpg\r\nB/x.jpg", {{"x", "A/x.jpg"}}},
      {"\\\\server\\share\\a.png\n\\\\server\\share", {{"a", "\\\\server\\share\\a.png"}}},
      {"report.pdf\nx.jpg.png\n.jpg", {{"report.pdf", "report.pdf"}, {"x.jpg", "x.jpg.png"}, {".jpg", ".jpg"}}},
      {"a, \"b,c\" ;d|e", {{"a", "a"}, {"b,c", "b,c"}, {"d", "d"}, {"e", "e"}}},
      {"甲，乙；丙\n甲、乙", {{"甲", "甲"}, {"乙", "乙"}, {"丙", "丙"}, {"甲、乙", "甲、乙"}}},
      {"• 12345.jpg", {{"12345", "12345.jpg"}}},
      {"a\t \xE2\x80\xA2 b", {{"a", "a"}, {"• b", "• b"}}},
      {"**x\n\xE2\x97\x8F y\n\xE2\x96\xAA z", {{"*x", "*x"}, {"y", "y"}, {"z", "z"}}},
      {"\xEF\xBB\xBFname", {{"name", "\xEF\xBB\xBFname"}}},
      {"\"abc", {{"abc", "abc"}}},
      {"\u201c Stra\u00dfe \u201d\nSTRASSE", {{"strasse", " Stra\u00dfe "}}},
      {"a\"b\"c,\"x\"\"y\"z", {{"a\"b\"c", "a\"b\"c"}, {"x\"yz", "x\"yz"}}},
      {"one\x0btwo\xc2\x85three\xe2\x80\xa8" "four\x1c" "five", {{"one", "one"}, {"two", "two"}, {"three", "three"}, {"four", "four"}, {"five", "five"}}},
      {"C:\\..\\", {{"..", "C:\\..\\"}}},
      {"\u3000x\u3000", {{"x", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_names(c.text), c.names);
  }
}

TEST(ParseNames, RefusesEmptyTooLongAndTooManyLists) {
  const std::string none = "请粘贴文件名或导入文字文档，每行一个名称";
  for (const std::string text : {"", "\n\n  \n", ";;|\t\"\"", "• \n\"'\u201c\u201d", "C:\\\n/./"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(list_refusal(text), none);
  }
  // Length counts characters, not bytes: 2000000 Chinese characters pass.
  std::string most(MAX_TEXT / 2, 'a');
  // The one-byte letters and this half together make MAX_TEXT characters but nearly twice as many
  // bytes. The line breaks cut this half into the same 99-character name again and again, so the
  // limit on distinct names is not reached.
  for (std::size_t i = 0; i < MAX_TEXT / 2; ++i) most += i % 100 ? "\xE7\x94\xB2" : "\n";
  EXPECT_NO_THROW(parse_names(most));
  EXPECT_EQ(list_refusal(std::string(MAX_TEXT, 'x') + "y"), "查找文字过多，请拆分");

  std::string names, twice;
  for (int i = 0; i < 10000; ++i) names += "n" + std::to_string(i) + "\n";
  // That makes 20000 lines but 10000 distinct keys, so repeats do not count towards the limit;
  // n10000 below is the first name too many.
  twice = names + names;
  EXPECT_EQ(parse_names(twice).size(), 10000u);
  EXPECT_EQ(list_refusal(names + "n10000"), "一次最多查找10000个名称，请拆分");
}

TEST(NormalizeName, FoldsWidthCaseAndOneImageSuffix) {
  EXPECT_EQ(normalize_name("\xEF\xBB\xBF\xEF\xBB\xBF  'IMG_01.JpEg' "), "img_01");
  EXPECT_EQ(normalize_name("photo.HEIC"), "photo");
  EXPECT_EQ(normalize_name("photo."), "photo.");
  EXPECT_EQ(normalize_name("dir/sub/"), "sub");
  EXPECT_EQ(normalize_name("D:name.png"), "d:name");  // no backslash: this system's path reading
  EXPECT_EQ(normalize_name("D:\\"), "");
  EXPECT_EQ(normalize_name("\xEF\xAC\x81le.gif"), "file");  // the ligature decomposes
}

}  // namespace
}  // namespace kestrune::tools::documents
