// Text files in their encodings, and RTF text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/documents/rtf_text.h"
#include "tools/documents/text_decoding.h"

namespace kestrune::tools::documents {
namespace {

// Builds data from byte values, NULs included; a std::string made from a plain literal would end
// at the first NUL. The cast narrows values above 0x7F to the same byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(DecodeText, PicksTheFirstStrictEncoding) {
  struct Case {
    std::string name, data;
    std::optional<std::string> text;  // nullopt: refused with `message`
    std::string message;
  };
  const std::string utf16 = std::string(UTF16_BROKEN), unknown = std::string(ENCODING_UNKNOWN);
  const std::string nul = std::string(TEXT_HAS_NUL);
  // The order of the attempts shows in data that fits several encodings. E9 61 would also read as
  // cp1252, but GB18030 comes first and takes it as one character; E9 20 is no GB18030 pair, so
  // the Café bytes fall through to cp1252. Without a mark, the side on which the NULs lie tells
  // the UTF-16 byte order: 41 00 00 41 has them on both sides and is refused. An unpaired
  // surrogate is reported as broken UTF-16 only behind a mark, otherwise as a text with NULs.
  const std::vector<Case> cases = {
      {"utf-16le with mark", bytes({0xFF, 0xFE, 0x60, 0x4F, 0x0D, 0x00, 0x0A, 0x00, 0x3D, 0xD8, 0x0A, 0xDE}),
       "你\r\n\xF0\x9F\x98\x8A", ""},
      {"utf-16be with mark", bytes({0xFE, 0xFF, 0x4F, 0x60, 0x00, 0x61}), "你a", ""},
      {"utf-16 mark alone", bytes({0xFF, 0xFE}), "", ""},
      {"utf-16 odd byte count", bytes({0xFF, 0xFE, 0x61, 0x00, 0x62}), std::nullopt, utf16},
      {"utf-16 unpaired high surrogate", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x61, 0x00}), std::nullopt, utf16},
      {"utf-16 lone low surrogate", bytes({0xFE, 0xFF, 0xDE, 0x0A}), std::nullopt, utf16},
      {"utf-8 with mark", "\xEF\xBB\xBF名单\r\nA", "名单\r\nA", ""},
      {"utf-8, only one mark dropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx", ""},
      {"utf-8 without mark", "\n\n甲\t乙", "\n\n甲\t乙", ""},
      {"gbk", bytes({0xC4, 0xE3, 0xBA, 0xC3, 0x0D, 0x0A}), "你好\r\n", ""},
      {"gb18030 four-byte form", bytes({0x81, 0x30, 0x81, 0x30, 0x94, 0x39, 0xFD, 0x36}), "\xC2\x80\xF0\x9F\x98\x8A", ""},
      {"e9 61 is one gb18030 character", bytes({0xE9, 0x61}), "\xE9\x96\x8D", ""},
      {"utf-8 surrogate is not utf-8", bytes({0xED, 0xA0, 0x80}), "\xC3\xAD\xC2\xA0\xE2\x82\xAC", ""},
      {"cp1252", bytes({0x43, 0x61, 0x66, 0xE9, 0x20, 0x80, 0xFF}), "Caf\xC3\xA9 \xE2\x82\xAC\xC3\xBF", ""},
      {"byte 81 alone", bytes({0x61, 0x81}), std::nullopt, unknown},
      {"utf-16le without mark", bytes({0x41, 0, 0x6C, 0, 0x69, 0, 0x63, 0, 0x65, 0, 0x0A, 0, 0x60, 0x4F, 0x00, 0x4E}),
       "Alice\n你一", ""},
      {"utf-16be without mark", bytes({0, 0x41, 0, 0x6C, 0, 0x0D, 0, 0x0A, 0x4E, 0x00}), "Al\r\n一", ""},
      {"NULs of no clear side", bytes({0x41, 0, 0, 0x41}), std::nullopt, nul},
      {"odd length with NULs", bytes({0x41, 0, 0x42}), std::nullopt, nul},
      {"utf-16 that keeps a NUL character", bytes({0x41, 0, 0, 0, 0x42, 0}), std::nullopt, nul},
      {"utf-16 without mark, unpaired surrogate", bytes({0x41, 0, 0x3D, 0xD8, 0x42, 0}), std::nullopt, nul},
      {"utf-8 with a NUL", bytes({0x61, 0, 0x62}), std::nullopt, nul},
      {"utf-16 with mark holding a NUL character", bytes({0xFF, 0xFE, 0x41, 0, 0, 0}), std::nullopt, nul},
      {"cp1252 hole 9d", bytes({0x9D, 0x20}), std::nullopt, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests whether a text is expected at all, not whether it is empty: the lone UTF-16 mark
    // expects an empty text and must still decode.
    if (c.text) {
      EXPECT_EQ(decode_text(c.data), *c.text);
      continue;
    }
    try {
      decode_text(c.data);
      // Reached only when decode_text returned; without it a wrongly accepted input would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const DocumentError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(RtfText, KeepsTextMarksAndEscapes) {
  struct Case {
    std::string name, rtf, text;
  };
  const std::vector<Case> cases = {
      {"code page 936", "{\\rtf1\\ansi\\ansicpg936 \\'c4\\'e3\\'ba\\'c3\\par}", "你好\n"},
      {"code page 1252", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9\\line x}", "caf\xC3\xA9\nx"},
      {"unknown code page falls back to 1252", "{\\ansicpg99999 \\'e9}", "\xC3\xA9"},
      {"no code page", "{\\'80}", "\xE2\x82\xAC"},
      {"u with one fallback", "{\\u20320?}", "你"},
      {"negative u counts back", "{\\u-200?}", "\xEF\xBC\xB8"},
      {"uc2 drops two escapes", "{\\uc2\\u20320\\'3f\\'3fa}", "你a"},
      {"uc0 drops nothing", "{\\uc0\\u20320 ?}", "你?"},
      {"uc returns with its group", "{\\uc2{\\uc0\\u20320 x}\\u20320 xyz}", "你x你z"},
      {"surrogate pair", "{\\u-10179?\\u-8694?}", "\xF0\x9F\x98\x8A"},
      {"lone surrogate", "{\\u55357?x}", "\xEF\xBF\xBDx"},
      {"skipped destinations", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\*\\generator Word;}{\\info{\\title T}}a}", "a"},
      {"asterisk group", "{\\*\\unknown hidden}b", "b"},
      {"bin passes over bytes", "{\\bin4 {}}\\}x}", "x"},
      {"bin inside a skipped group", "{\\pict\\bin3 }}}y}z", "z"},
      {"tab and par", "a\\tab b\\par c", "a\tb\nc"},
      {"one blank eaten, the second kept", "\\b  x", " x"},
      {"apostrophe without hex", "\\'zz", "zz"},
      {"apostrophe at the end", "a\\'4", "a4"},
      {"backslash tilde", "a\\~b", "ab"},
      {"escaped braces", "\\{\\\\\\}", "{\\}"},
      {"line ends ignored", "a\r\nb", "ab"},
      {"truncated input", "{\\rtf1\\ansicpg936 \\'c4\\'e3\\'ba", "你\xEF\xBF\xBD"},
      {"backslash last", "x\\", "x"},
      {"extra closing brace", "{\\*x}}y", "y"},
      {"huge numbers", "\\u99999999999999999999 abc{\\uc99999999999999999999\\u65 abc\\par d}", "\xEF\xBF\xBF" "bcA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtf_text(c.rtf), c.text);
  }
}

TEST(RtfText, MillionsOfBracesCostLittle) {
  // Five million groups are open at once around a single letter, so a reader that used a call
  // frame for each open group would exhaust an ordinary stack.
  const std::string deep = std::string(5000000, '{') + "x" + std::string(5000000, '}');
  EXPECT_EQ(rtf_text(deep), "x");
}

}  // namespace
}  // namespace kestrune::tools::documents
