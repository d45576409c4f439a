#pragma once
// Bytes of a document into UTF-8 text through ICU converters: the encodings a
// name list arrives in (UTF-8, UTF-16 by its mark, GB18030, Windows-1252) and
// the Windows code pages that RTF files declare.
#include <unicode/ucnv.h>

#include <optional>
#include <string>
#include <string_view>

#include "tools/documents/document_error.h"

namespace kestrune::tools::documents {

inline constexpr std::string_view ENCODING_UNKNOWN = "文本编码无法识别，请另存为UTF-8文本";
inline constexpr std::string_view UTF16_BROKEN = "文本以UTF-16标记开头，但内容不是有效的UTF-16编码，无法读取";
inline constexpr std::string_view TEXT_HAS_NUL = "文本含有空字符，可能是不带标记的UTF-16编码，请另存为UTF-8文本";

// The text of a text file: UTF-16 when it starts with FF FE or FE FF (the mark
// dropped; a malformed body is UTF16_BROKEN), else UTF-16 without a mark when
// its NUL bytes say so (utf16_by_nuls), else the first strict decoding of
// UTF-8 (one leading mark dropped), GB18030 and Windows-1252 (whose five
// unassigned bytes are errors). None fits: ENCODING_UNKNOWN. Line ends stay.
// No NUL character is ever in the text: bytes holding one that are no UTF-16
// are TEXT_HAS_NUL.
std::string decode_text(std::string_view data);

// UTF-16 without a mark, told by its NUL bytes: the high bytes of Latin text
// and line breaks. Little-endian when NULs stand mostly at odd offsets,
// big-endian when mostly at even ones; nullopt when the bytes hold no NUL,
// the pattern is unclear, the decoding fails or would keep a NUL character.
std::optional<std::string> utf16_by_nuls(std::string_view data);

// One ICU converter kept open for many pieces of bytes, each decoded on its own.
class Decoder {
 public:
  explicit Decoder(const char* name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // False when ICU has no converter of that name.
  bool valid() const { return converter_ != nullptr; }
  // As `convert` below.
  std::optional<std::string> decode(std::string_view data, bool strict);

 private:
  UConverter* converter_;
};

// The bytes in the ICU converter `name` as UTF-8: nullopt at the first
// undecodable sequence when `strict`, else each such sequence becomes U+FFFD.
// nullopt also when ICU has no converter of that name.
std::optional<std::string> convert(std::string_view data, const char* name, bool strict);

// The ICU converter name of a Windows code page number ("windows-936"), or
// nullopt when ICU has none.
std::optional<std::string> code_page_converter(long long code_page);

}  // namespace kestrune::tools::documents
