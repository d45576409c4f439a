#pragma once
// Standard base64 (RFC 4648, "+/" alphabet) read back into bytes, as providers
// send inline images. White space (line breaks of wrapped text) is skipped;
// missing trailing "=" padding is tolerated.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// nullopt for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// The strict reading: whole groups of four from the alphabet only, with "="
// padding (at most two) only at the very end. Anything else is not base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace kestrune
