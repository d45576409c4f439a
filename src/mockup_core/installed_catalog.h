#pragma once
// The published templates this computer can open without the template
// service: the catalogue last fetched is kept in the template folder, and of
// it only the items whose package is installed there are offered when the
// service is not configured or cannot be reached. The record keeps the
// digest the service published, so an installed package still opens only
// after its bytes match it (the browser's check before every start): nothing
// is fetched, and nothing runs that was not checked when it was installed.
#include <filesystem>
#include <vector>

#include "mockup_core/mockup_client.h"

namespace kestrune::mockups {

inline constexpr const char* PUBLISHED_CATALOG_FILE = "published_catalog.json";

// Replaces "published_catalog.json" in `root` with {"templates": items}
// (through atomic_write_json). Throws kestrune::Error when it cannot be written.
void keep_published_catalog(const fs::path& root, const std::vector<CatalogItem>& items);

// The kept catalogue's items, in order, that pass the checks of fetch_catalog
// and whose package_path in `root` is a regular file now. A missing or
// unreadable file, or one that fails those checks, gives nothing. Never throws.
std::vector<CatalogItem> installed_templates(const fs::path& root);

}  // namespace kestrune::mockups
