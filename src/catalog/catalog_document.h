#pragma once
// Reading one copy of the entrance catalogue document, and its version.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::catalog {

// A document from the bytes of a file: UTF-8 JSON text whose top level is an
// object, member order kept, a leading byte-order mark skipped when allowed.
// Nullopt for anything else.
std::optional<ojson> parse_object_document(std::string_view text, bool byte_order_mark_allowed = true);

// The document of a copy: UTF-8 JSON text whose top level is an object, a
// leading byte-order mark skipped, member order kept. Nullopt when the file
// cannot be read, is not UTF-8, not JSON or holds another JSON value.
std::optional<ojson> read_catalog_document(const std::filesystem::path& path);

// The packaged copy as the migrations read it: the same, but a byte-order
// mark makes it unreadable.
std::optional<ojson> read_packaged_document(const std::filesystem::path& path);

// Whether a file the program keeps may be replaced: a regular file (links
// followed) that has a write permission and that this process may write. A
// file without any write permission stays as it is, even for a user whom
// the system would let replace it, since a rename over it would succeed.
bool file_is_writable(const std::filesystem::path& path);

// The version of a document: its `version` read as a whole number (0 when absent;
// fractions cut towards zero, true 1, false 0, a text spelling a whole number).
// -1 when the value is not a whole number.
long long document_version(const ojson& document);
// The version of a copy; -1 when it cannot be read.
long long catalog_version(const std::filesystem::path& path);

}  // namespace kestrune::catalog
