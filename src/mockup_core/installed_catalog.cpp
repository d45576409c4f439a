/*
 * Keeps the last fetched catalogue on disk and reads back the part of it whose packages are
 * present. Reading goes through the same catalog_items and package_path as a live reply and a
 * download, so both sides agree on valid records and file names.
 */
#include "mockup_core/installed_catalog.h"

#include <system_error>

#include "core/atomic_json.h"
#include "core/state_file_read.h"

namespace kestrune::mockups {

void keep_published_catalog(const fs::path& root, const std::vector<CatalogItem>& items) {
  ojson list = ojson::array();
  for (const CatalogItem& item : items) list.push_back(item);
  atomic_write_json(root / PUBLISHED_CATALOG_FILE, ojson{{"templates", std::move(list)}}, JsonFileForm::compact);
}

std::vector<CatalogItem> installed_templates(const fs::path& root) {
  std::vector<CatalogItem> kept;
  try {
    const std::optional<std::string> bytes = read_file_bytes(root / PUBLISHED_CATALOG_FILE);
    if (!bytes) return {};
    const std::optional<ojson> reply = parse_json(*bytes);
    if (!reply) return {};
    for (CatalogItem& item : catalog_items(*reply)) {
      std::error_code ec;
      // Passing an error code makes an absent package count as not installed instead of throwing,
      // which would empty the whole list.
      if (fs::is_regular_file(package_path(root, item), ec)) kept.push_back(std::move(item));
    }
  } catch (const std::exception&) {
    // A kept catalogue that cannot be read offers nothing; the service's next
    // answer replaces it.
    return {};
  }
  return kept;
}

}  // namespace kestrune::mockups
