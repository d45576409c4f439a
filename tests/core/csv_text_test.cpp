/*
 * Pins the CSV text made by csv::field for one cell and by csv::document for a header with its
 * rows. An apostrophe put before a formula starter goes in before the quoting, so it ends up
 * inside the quotes.
 */
#include "core/csv_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(CsvText, Fields) {
  struct Case {
    std::string value, field;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"中文 名称", "中文 名称"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      // Formula starters are shown as text.
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {"'quoted", "'quoted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(csv::field(c.value), c.field);
  }
}

TEST(CsvText, Document) {
  // The text opens with the UTF-8 byte order mark, each row ends in CRLF, the last one included,
  // and an empty last cell still leaves its comma behind.
  EXPECT_EQ(csv::document({"名称", "数量"}, {{"a", "1"}, {"b,c", ""}}),
            "\xEF\xBB\xBF名称,数量\r\na,1\r\n\"b,c\",\r\n");
  EXPECT_EQ(csv::document({"h"}, {}), "\xEF\xBB\xBFh\r\n");
}

}  // namespace
}  // namespace kestrune
