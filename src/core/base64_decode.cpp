/*
 * Turns Base64 text into bytes through OpenSSL's block decoder, in a lenient form that skips
 * blanks and supplies missing padding, and a strict form that accepts neither. Both cut off the
 * zero bytes that padding produces.
 */
#include "core/base64_decode.h"

#include <openssl/evp.h>

namespace kestrune {

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  // Room for the up to three "=" that may be added.
  clean.reserve(text.size() + 3);
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    clean.push_back(c);
  }
  while (clean.size() % 4 != 0) clean.push_back('=');
  if (clean.empty()) return std::string();
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // "QUI" is padded to "QUI=", decodes to three bytes and loses one, leaving "AB". "====" has more
  // padding than bytes and is refused.
  for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) {
    if (size == 0) return std::nullopt;
    --size;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" count as padding; a third, as in "Q===", falls into the alphabet check below
  // and is refused.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return std::nullopt;
  }
  // Empty input is valid and gives empty bytes, not a failure.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace kestrune
