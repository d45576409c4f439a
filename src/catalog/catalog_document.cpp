/*
 * Turns the bytes of a catalogue copy into a JSON object, with nullopt for failure. Both file
 * readers go through read_document and differ only in whether they accept a leading byte-order
 * mark. catalog_version chains a reader with document_version, so -1 covers an unreadable copy as
 * well as a bad version.
 */
#include "catalog/catalog_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"

namespace kestrune::catalog {

std::optional<ojson> parse_object_document(std::string_view text, bool byte_order_mark_allowed) {
  if (text::starts_with(text, "\xEF\xBB\xBF")) {
    if (!byte_order_mark_allowed) return std::nullopt;
    // Only the view moves past the three mark bytes; the caller's buffer is unchanged.
    text.remove_prefix(3);
  }
  // The parser refuses text that is not UTF-8.
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

namespace {

std::optional<ojson> read_document(const std::filesystem::path& path, bool byte_order_mark_allowed) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return parse_object_document(*bytes, byte_order_mark_allowed);
}

}  // namespace

// Administrators' editors may save the file with a byte-order mark.
std::optional<ojson> read_catalog_document(const std::filesystem::path& path) { return read_document(path, true); }

std::optional<ojson> read_packaged_document(const std::filesystem::path& path) { return read_document(path, false); }

bool file_is_writable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Mode 0444 & 0222 gives 0 and is refused here, before access(), which would grant it to root.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return ::access(path.c_str(), W_OK) == 0;
}

long long catalog_version(const std::filesystem::path& path) {
  const auto doc = read_catalog_document(path);
  return doc ? document_version(*doc) : -1;
}

long long document_version(const ojson& document) {
  const auto it = document.find("version");
  if (it == document.end()) return 0;
  try {
    // Only Error becomes -1; another exception type would reach the caller.
    return json_whole_number(*it, "version");
  } catch (const Error&) {
    return -1;
  }
}

}  // namespace kestrune::catalog
