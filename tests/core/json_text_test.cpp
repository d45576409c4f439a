// The string escaping of the JSON writer: plain ASCII runs, escapes at their
// edges, non-ASCII in both styles and broken UTF-8; and the reader of ordered
// values, which reads what the library's own parser reads.
#include <gtest/gtest.h>

#include <string>

#include "core/json_read.h"
#include "core/json_text.h"

namespace kestrune {
namespace {

TEST(JsonTextTest, StringsEscapeAsTheOriginalWriterDid) {
  struct Case {
    std::string value, ascii, kept;
  };
  const Case cases[] = {
      {"plain text / 123", R"("plain text / 123")", R"("plain text / 123")"},
      {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")", R"("a\"b\\c\n\t\u0001")"},
      {"\"edge\"", R"("\"edge\"")", R"("\"edge\"")"},
      {"del\x7f", R"("del\u007f")", "\"del\x7f\""},
      {"杯子A中", R"("\u676f\u5b50A\u4e2d")", "\"杯子A中\""},
      {"x😀y", R"("x\ud83d\ude00y")", "\"x😀y\""},
      // A broken sequence becomes U+FFFD; the ASCII after it stays itself.
      {"\xC3" "A\x80", R"("\ufffdA\ufffd")", "\"\xEF\xBF\xBD" "A\xEF\xBF\xBD\""},
      {std::string(5000, 'Q') + "\n", "\"" + std::string(5000, 'Q') + "\\n\"", "\"" + std::string(5000, 'Q') + "\\n\""},
  };
  JsonStyle kept;
  kept.ensure_ascii = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ascii);
    EXPECT_EQ(dumps(ojson(c.value)), c.ascii);
    EXPECT_EQ(dumps(ojson(c.value), kept), c.kept);
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ReadJsonTest, ReadsWhatTheOrderedParserReadsAcrossTheIndexedSizes) {
  // Objects below, at and far above the size from which names are indexed,
  // each with repeated names: the first place and the last value count.
  auto object = [](int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i % 7 == 6 ? i - 3 : i) + "\":" + std::to_string(i);
    return text + (members ? "," : "") + "\"nested\":{\"a\":[1,{\"b\":null}],\"a\":[true,\"x\",1.5e3]}}";
  };
  for (int members : {0, 3, 15, 16, 17, 40, 5000}) {
    SCOPED_TRACE(members);
    const std::string text = object(members);
    const ojson read = read_json(text);
    EXPECT_EQ(dumps(read), dumps(ojson::parse(text)));
  }
  EXPECT_EQ(dumps(read_json("[1,[2,[3]],{},\"\\u00e9\",-0.0,18446744073709551615]")),
            dumps(ojson::parse("[1,[2,[3]],{},\"\\u00e9\",-0.0,18446744073709551615]")));
  for (const std::string bad : {"{\"a\":1,}", "[1 2]", "{\"a\"}", "", "01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_json(bad), ojson::exception);
  }
  // The values are bounded in arrays as in objects: the outer array or object counts as one.
  const auto zeros = [](std::size_t n) {
    std::string text = "0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text;
  };
  EXPECT_EQ(read_json("[" + zeros(MAX_JSON_VALUES - 1) + "]").size(), MAX_JSON_VALUES - 1);
  EXPECT_THROW(read_json("[" + zeros(MAX_JSON_VALUES) + "]"), JsonTooLarge);
  EXPECT_THROW(read_json("{\"a\":[" + zeros(MAX_JSON_VALUES - 1) + "]}"), JsonTooLarge);
  EXPECT_NO_THROW(read_json(std::string(512, '[') + std::string(512, ']')));
  EXPECT_THROW(read_json(std::string(513, '[') + std::string(513, ']')), JsonNestingError);
}

}  // namespace
}  // namespace kestrune
