#pragma once
// The failure of every reader of name and order documents: a sentence for the
// user, never the text of libzip, ICU or the XML parser.
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrune::tools::documents {

KESTRUNE_ERROR_CLASS(DocumentError, Error);
// A document refused for what one of its parts holds too much of; its
// sentence names the file and what is too large.
KESTRUNE_ERROR_CLASS(DocumentTooLarge, DocumentError);

// A package or part that is damaged, hostile or of a form these readers do not take.
inline constexpr std::string_view DOCUMENT_BROKEN = "文档已损坏或格式不受支持，无法读取";

[[noreturn]] inline void broken() { throw DocumentError(std::string(DOCUMENT_BROKEN)); }

}  // namespace kestrune::tools::documents
