/*
 * Derives the catalogue locations from two folders, the runtime folder and the per-user root, by
 * joining fixed names to them. The one-argument form takes the root from the environment and
 * passes it to the two-argument form, which does the joining.
 */
#include "catalog/catalog_paths.h"

#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace kestrune::catalog {

namespace {

constexpr const char* PRODUCT_FOLDER = "KestruneAI";
constexpr const char* ENTRY_FOLDER = "客户端入口缓存";

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

fs::path persistent_entry_root() {
  std::string base = env_value("LOCALAPPDATA");
  if (base.empty()) base = env_value("APPDATA");
  // An unset variable and an empty one both arrive here as an empty string.
  const fs::path folder = base.empty() ? platform::local_dir() : fs::path(base);
  return folder / PRODUCT_FOLDER / ENTRY_FOLDER;
}

CatalogPaths catalog_paths(const fs::path& runtime_folder) {
  return catalog_paths(runtime_folder, persistent_entry_root());
}

CatalogPaths catalog_paths(const fs::path& runtime_folder, const fs::path& persistent_root) {
  CatalogPaths p;
  // Fixed against the current directory now, so a later change of directory does not move these
  // paths.
  p.client_root = fs::absolute(runtime_folder);
  p.bundle_root = p.client_root / "bundle";
  p.external_catalog_file = p.client_root / CATALOG_FILE_NAME;
  p.persistent_entry_root = fs::absolute(persistent_root);
  p.persistent_catalog_file = p.persistent_entry_root / CATALOG_FILE_NAME;
  p.persistent_assets = p.persistent_entry_root / ASSETS_FOLDER_NAME;
  p.saved_prompts_file = p.persistent_entry_root / "saved_custom_prompts.json";
  return p;
}

}  // namespace kestrune::catalog
