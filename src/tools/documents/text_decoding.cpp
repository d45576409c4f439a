/*
 * Turns document bytes into UTF-8 by way of ICU, whose UTF-16 output append_utf16 re-encodes.
 * decode_text finds the encoding of a whole file by a fixed order of tests and throws
 * DocumentError when none fits. Its conversions go through convert, which opens a Decoder for one
 * call; a caller with many pieces can keep one Decoder, since decode resets the converter before
 * each piece.
 */
#include "tools/documents/text_decoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace kestrune::tools::documents {

namespace {

using ConverterPtr = std::unique_ptr<UConverter, void (*)(UConverter*)>;

ConverterPtr open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &status);
  if (U_FAILURE(status)) c = nullptr;
  return ConverterPtr(c, [](UConverter* p) {
    if (p) ucnv_close(p);
  });
}

void append_utf16(std::string& out, const UChar* begin, const UChar* end) {
  for (const UChar* p = begin; p < end; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // In hexadecimal, D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600. The extra step skips the
      // low half just used; a half without its partner takes the next branch.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
}

}  // namespace

Decoder::Decoder(const char* name) : converter_(open_converter(name).release()) {
  if (!converter_) return;
  UErrorCode status = U_ZERO_ERROR;
  // ICU's default callback silently substitutes bad bytes. With STOP the call returns an error
  // status, which decode needs to honour `strict`.
  ucnv_setToUCallBack(converter_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(converter_);
    converter_ = nullptr;
  }
}

Decoder::~Decoder() {
  if (converter_) ucnv_close(converter_);
}

std::optional<std::string> convert(std::string_view data, const char* name, bool strict) {
  Decoder decoder(name);
  return decoder.valid() ? decoder.decode(data, strict) : std::nullopt;
}

std::optional<std::string> Decoder::decode(std::string_view data, bool strict) {
  if (!converter_) return std::nullopt;
  UConverter* const converter = converter_;
  ucnv_reset(converter);
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(data.size());
  const char* source = data.data();
  const char* const source_end = data.data() + data.size();
  UChar buffer[4096];
  // A surrogate half that ends one piece of output waits for its other half.
  UChar carry = 0;
  for (;;) {
    UChar* target = buffer;
    if (carry) *target++ = carry, carry = 0;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, buffer + std::size(buffer), &source, source_end, nullptr, true, &status);
    UChar* end = target;
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status) && status != U_ILLEGAL_CHAR_FOUND &&
        status != U_INVALID_CHAR_FOUND && status != U_TRUNCATED_CHAR_FOUND)
      return std::nullopt;
    // Held back only on overflow, where more output follows; a high half that ends the last output
    // has no partner and becomes U+FFFD in append_utf16.
    if (status == U_BUFFER_OVERFLOW_ERROR && end > buffer && end[-1] >= 0xD800 && end[-1] <= 0xDBFF) carry = *--end;
    append_utf16(out, buffer, end);
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) {
      // The converter has moved past the undecodable bytes.
      if (strict) return std::nullopt;
      text::append_utf8(out, 0xFFFD);
      // Clears the converter's error state so that decoding restarts at `source`. Bad bytes at the
      // very end leave nothing to read, so the loop ends after their U+FFFD.
      ucnv_reset(converter);
      if (source < source_end) continue;
    }
    break;
  }
  return out;
}

std::optional<std::string> code_page_converter(long long code_page) {
  if (code_page <= 0 || code_page > 99999) return std::nullopt;
  if (code_page == 65001) return std::string("UTF-8");
  for (const char* pattern : {"windows-{}", "cp{}", "ibm-{}"}) {
    std::string name = fmt::format(fmt::runtime(pattern), code_page);
    if (open_converter(name.c_str())) return name;
  }
  return std::nullopt;
}

std::optional<std::string> utf16_by_nuls(std::string_view data) {
  if (data.size() % 2 != 0) return std::nullopt;
  // The bytes 41 00 0A 00 have two NULs at odd offsets and none at even ones: 2 > 0 makes them
  // little-endian. Without NULs both tests are 0 > 0 and fail.
  std::size_t even = 0, odd = 0;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] == '\0') ++(i % 2 ? odd : even);
  // Chinese text in UTF-16 has NULs of both kinds ("一" is 4E00): the line
  // breaks and Latin letters must outnumber them clearly.
  const char* name = odd > 2 * even ? "UTF-16LE" : even > 2 * odd ? "UTF-16BE" : nullptr;
  if (!name) return std::nullopt;
  auto text = convert(data, name, true);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::string decode_text(std::string_view data) {
  if (data.size() >= 2) {
    const auto a = static_cast<unsigned char>(data[0]), b = static_cast<unsigned char>(data[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) {
      const auto body = convert(data.substr(2), a == 0xFF ? "UTF-16LE" : "UTF-16BE", true);
      if (!body) throw DocumentError(std::string(UTF16_BROKEN));
      if (body->find('\0') != std::string::npos) throw DocumentError(std::string(TEXT_HAS_NUL));
      return *body;
    }
  }
  // Must come before the UTF-8 test: a NUL is valid UTF-8 and would otherwise reach the result.
  if (data.find('\0') != std::string_view::npos) {
    if (auto text = utf16_by_nuls(data)) return *text;
    throw DocumentError(std::string(TEXT_HAS_NUL));
  }
  if (text::is_valid_utf8(data)) {
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    return std::string(data);
  }
  // Tried after UTF-8, because many UTF-8 sequences also decode as GB18030, into the wrong
  // characters.
  if (auto gb = convert(data, "GB18030", true)) return *gb;
  bool holes = false;
  // Tested by hand, so that refusing these bytes does not depend on how the converter maps them.
  for (unsigned char c : data) holes = holes || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
  if (!holes)
    if (auto western = convert(data, "windows-1252", true)) return *western;
  throw DocumentError(std::string(ENCODING_UNKNOWN));
}

}  // namespace kestrune::tools::documents
