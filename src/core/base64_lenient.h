#pragma once
// Base64 as image providers write it into their replies, read the forgiving
// way: any character outside the standard alphabet (RFC 4648, "+/") is passed
// over, so wrapped lines, blanks and stray marks do no harm. Padding is never
// made up: a payload whose "=" padding is missing or wrong is not base64.
// The URL-safe "-" and "_" are outside the alphabet and are passed over too.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The decoded bytes (empty when nothing of the alphabet is there), or nullopt
// when the payload ends in the middle of a group of four. Decoding stops at
// the padding that closes a group; whatever follows it is ignored.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace kestrune
