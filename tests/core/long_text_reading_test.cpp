// Replies that carry a whole picture as text: long string values are read as
// the JSON library reads them, and base64 text decodes as it always did.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base64_lenient.h"
#include "core/json_text.h"

namespace kestrune {
namespace {

// The yardstick for parse_json: whatever the library throws becomes an empty result, so refusals
// can be compared as well as values.
std::optional<ojson> library_parse(const std::string& text) {
  try {
    return ojson::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Encodes with the standard alphabet and padding, without the code under test, so a fault in the
// decoder cannot cancel itself out.
std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first. A negative char would be sign-extended and
    // overwrite the bits of its neighbours.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    // Cuts 24 bits into four groups of six, highest first: "AAA" is 0x414141, which gives 16, 20,
    // 5, 1 and so "QUFB".
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One byte left over makes two characters and "==", two make three and "=". With none left
  // nothing is added, so empty input gives empty text.
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

TEST(LongTextReading, LongStringValuesReadExactlyAsTheLibraryReadsThem) {
  // 9000 bytes make 12000 characters without padding. The 5000 bytes below leave two over, so that
  // text ends in "=".
  const std::string b64 = base64_of(random_bytes(9000, 1));
  const std::string other = base64_of(random_bytes(5000, 2));
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a result inline", R"({"created":1,"data":[{"b64_json":")" + b64 + R"(","revised_prompt":"p"}],"z":2})"},
      {"two results, blanks around", "{ \"a\" : [ \"" + b64 + "\" ,\n\"" + other + "\" ] , \"b\" : { \"c\" : \"" + b64 +
                                         "\"\t} }"},
      {"a data URL", R"({"url":"data:image/png;base64,)" + b64 + R"("})"},
      {"a long member name", "{\"" + b64 + "\":1,\"x\":\"" + other + "\"}"},
      {"escaped slashes", R"({"b64_json":")" + b64 + R"(\/\/AA=="})"},
      {"text that is not ASCII", "{\"t\":\"" + b64 + "商品图\"}"},
      {"a raw control character", "{\"t\":\"" + b64 + "\x01" + "\"}"},
      {"bytes that are not UTF-8", "{\"t\":\"" + b64 + "\xff\xfe" + "\"}"},
      {"a string never closed", "{\"t\":\"" + b64},
      {"no JSON after the string", "{\"t\":\"" + b64 + "\",}"},
      {"the stand-in mark written by the peer", "{\"m\":\"\\u00010\",\"t\":\"" + b64 + "\"}"},
      {"a bare string", "\"" + b64 + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ojson> expected = library_parse(c.text);
    const std::optional<ojson> read = parse_json(c.text);
    // Both have to accept or both refuse. Only then are the values compared, as dumped text, in
    // which the order of members counts too.
    ASSERT_EQ(read.has_value(), expected.has_value());
    if (read) {
      EXPECT_EQ(read->dump(), expected->dump());
    }
  }
}

TEST(LongTextReading, Base64DecodesWholeGroupsAndTheLenientRestAlike) {
  // The small sizes cover every remainder of three, and 57 bytes make exactly one line of 76
  // characters.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 1000u, 65537u}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const std::string text = base64_of(bytes);
    EXPECT_EQ(base64_decode_lenient(text), bytes);

    // Line breaks every 76 characters, a stray character.
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    EXPECT_EQ(base64_decode_lenient(wrapped), bytes);
    // insert needs at least 7 characters in the text. Position 7 lies inside the second group of
    // four, so the stray character splits a group.
    if (text.size() > 10) {
      std::string stray = text;
      stray.insert(7, "*");
      EXPECT_EQ(base64_decode_lenient(stray), bytes);
    }
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // Without its padding a last group of two or three characters is cut short.
    EXPECT_EQ(base64_decode_lenient(unpadded), size % 3 == 0 ? std::optional<std::string>(bytes) : std::nullopt);
    // Padding ends the payload; whatever follows is not read.
    EXPECT_EQ(base64_decode_lenient(text + (text.size() % 4 == 0 && size % 3 != 0 ? "QUFB" : "")), bytes);
  }
  // A group cut short after one character is no base64.
  EXPECT_EQ(base64_decode_lenient("QUFBQ"), std::nullopt);
  // The line feed is skipped, which leaves the same five characters as above: one whole group and
  // a single character.
  EXPECT_EQ(base64_decode_lenient("QUFB\nQ"), std::nullopt);
}

}  // namespace
}  // namespace kestrune
