#pragma once
// An installation in a temporary folder: the program folder with its "bundle"
// folder, and a per-user entrance folder, with helpers to write copies.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "catalog/catalog_hooks.h"
#include "catalog/catalog_paths.h"
#include "catalog/catalog_tables.h"
#include "core/json_text.h"
#include "support/test_support.h"

namespace kestrune::catalog::testing {

namespace fs = std::filesystem;

struct Installation {
  kestrune::testing::TempDir tmp;
  CatalogPaths paths = catalog_paths(tmp / "app", tmp / "user" / "KestruneAI" / "客户端入口缓存");

  fs::path persistent() const { return paths.persistent_catalog_file; }
  fs::path external() const { return paths.external_catalog_file; }
  fs::path packaged() const { return paths.packaged_catalog_file(); }

  // Writes a copy as readable JSON, creating its folder.
  void write(const fs::path& file, const ojson& doc, const std::string& prefix = "") const;
  void write_text(const fs::path& file, const std::string& text) const;
};

// Hooks that hand the document's own lists on, in the simplest form, so the
// loader's use of them shows in the tables.
CatalogHooks passing_hooks();

// The tables as one JSON value, so that a failed comparison shows where two
// sets differ.
ojson describe(const CatalogTables& tables);

// Sets the modification time of a file, to the nanosecond.
void set_mtime(const fs::path& file, long seconds, long nanoseconds);

}  // namespace kestrune::catalog::testing

// Compares two table sets whole, showing the difference line by line.
#define EXPECT_TABLES_EQ(expected, actual)                                                    \
  EXPECT_EQ(::kestrune::catalog::testing::describe(expected).dump(1),                          \
            ::kestrune::catalog::testing::describe(actual).dump(1))
