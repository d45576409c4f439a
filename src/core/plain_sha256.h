#pragma once
// SHA-256 of a short text computed here, without OpenSSL: OpenSSL's first
// digest of a process reads its configuration and sets up its providers, a
// millisecond of processor time that the main window's first button surfaces
// would otherwise pay before the window shows. Files and downloads keep
// Sha256Stream.
#include <string>
#include <string_view>

namespace kestrune {

// 64 lower-case hexadecimal digits.
std::string plain_sha256_hex(std::string_view bytes);

}  // namespace kestrune
