#include "catalog/catalog_document.h"

#include "core/error.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"

namespace kestrune::catalog {

std::optional<ojson> read_catalog_document(const std::filesystem::path& path) {
  // Administrators' editors may save the file with a byte-order mark.
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  if (text::starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text::sanitize_utf8(text) != text) return std::nullopt;
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

long long catalog_version(const std::filesystem::path& path) {
  const auto doc = read_catalog_document(path);
  if (!doc) return -1;
  const auto it = doc->find("version");
  if (it == doc->end()) return 0;
  try {
    return json_whole_number(*it, "version");
  } catch (const Error&) {
    return -1;
  }
}

}  // namespace kestrune::catalog
