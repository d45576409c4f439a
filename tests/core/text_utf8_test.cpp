// Valid UTF-8 told apart without decoding the text, and invalid sequences
// replaced: the test and the replacement agree on every kind of fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace kestrune::text {
namespace {

TEST(TextUtf8, ValidityAgreesWithTheReplacement) {
  const struct {
    std::string in;
    std::string sanitized;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"视频提示词 😀 𝄞", "视频提示词 😀 𝄞"},
      {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},  // a replacement character of its own
      {"a\x80z", "a\xEF\xBF\xBDz"},                 // a lone continuation byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"end \xE4\xB8", "end \xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.sanitized) << c.in;
  }
  // Long valid text, as an inline picture in a request body.
  const std::string long_text(3u << 20, 'A');
  EXPECT_TRUE(is_valid_utf8(long_text));
  EXPECT_EQ(sanitize_utf8(long_text), long_text);
}

}  // namespace
}  // namespace kestrune::text
