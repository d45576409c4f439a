#pragma once
// Plain text out of an RTF file in one forward pass: paragraph, line and tab
// marks, the declared code page, Unicode escapes with their fallback
// characters and hexadecimal escapes; tables, pictures, objects and every
// group starting with "\*" are dropped. Not a full RTF reader, and it never
// fails on content: bytes the code page cannot decode become U+FFFD.
#include <string>
#include <string_view>

namespace kestrune::tools::documents {

std::string rtf_text(std::string_view data);

}  // namespace kestrune::tools::documents
