#pragma once
// Applying one catalogue document to a set of entrance tables: the workflow
// hooks complete the document, three migrations bring the one-click entrances
// "detail_page" and "smart_mockup" up to the packaged copy's form (the second
// writes the chosen copy back once), then the tables are refilled in order.
#include <filesystem>
#include <string>

#include "catalog/catalog_hooks.h"
#include "catalog/catalog_tables.h"

namespace kestrune::catalog {

enum class LoadResult {
  loaded,   // the document was applied whole
  missing,  // the chosen copy does not exist: the workflow hooks only add their own
            // entrances to the tables in force, which keep every row they hold
  failed,   // unreadable, or of the wrong shape part-way; the tables are unusable
};

struct LoadOutcome {
  LoadResult result = LoadResult::loaded;
  std::string problem;  // for `failed`: what was wrong, in Chinese
};

// Loads `catalog_file` into `tables`. The migrations take their donors from
// `packaged_file` (read as UTF-8 without a byte-order mark) and run only when
// it exists and is another file than `catalog_file`. After `failed` the
// caller must discard `tables`: they may hold part of the new document.
LoadOutcome apply_entry_catalog(const std::filesystem::path& catalog_file, const std::filesystem::path& packaged_file,
                                const CatalogHooks& hooks, CatalogTables& tables);
// The same for the document just read from `catalog_file`.
LoadOutcome apply_entry_catalog_document(ojson document, const std::filesystem::path& catalog_file,
                                         const std::filesystem::path& packaged_file, const CatalogHooks& hooks,
                                         CatalogTables& tables);

}  // namespace kestrune::catalog
