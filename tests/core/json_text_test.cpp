// The string escaping of the JSON writer: plain ASCII runs, escapes at their
// edges, non-ASCII in both styles and broken UTF-8.
#include <gtest/gtest.h>

#include <string>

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
