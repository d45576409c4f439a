#pragma once
// The complete editable catalogue document made from the entrance tables: the
// document that catalogue editing starts from.
#include "catalog/catalog_tables.h"
#include "core/json_text.h"

namespace kestrune::catalog {

// Version 1 with `home` and `categories` only: the home cards and entrances of
// `tables` (their custom playbook titles and playbook names), while styles,
// prompts and images always come from the built-in rule. Touches no file.
ojson build_default_entry_catalog(const CatalogTables& tables = builtin_catalog_tables());

}  // namespace kestrune::catalog
