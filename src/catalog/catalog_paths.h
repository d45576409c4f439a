#pragma once
// Where the three copies of "entry_catalog.json", their picture folders and the
// saved prompt lists live. Computing the paths creates nothing on disk.
#include <filesystem>

namespace kestrune::catalog {

namespace fs = std::filesystem;

inline constexpr const char* CATALOG_FILE_NAME = "entry_catalog.json";
inline constexpr const char* ASSETS_FOLDER_NAME = "ui_assets";

// The per-user entrance folder, also the updater's: "KestruneAI" /
// "客户端入口缓存" under the first of $LOCALAPPDATA and $APPDATA that is set
// and not empty, else under the local per-user folder (never the program
// folder, which an installation may not let the user write). Not created.
fs::path persistent_entry_root();

struct CatalogPaths {
  fs::path bundle_root;              // "bundle" beside the executable: packaged copy and pictures
  fs::path client_root;              // the runtime folder
  fs::path external_catalog_file;    // client_root / "entry_catalog.json"
  fs::path persistent_entry_root;
  fs::path persistent_catalog_file;  // persistent_entry_root / "entry_catalog.json"
  fs::path persistent_assets;        // persistent_entry_root / "ui_assets"
  fs::path saved_prompts_file;       // persistent_entry_root / "saved_custom_prompts.json"

  fs::path packaged_catalog_file() const { return bundle_root / CATALOG_FILE_NAME; }
};

// The paths of an installation whose executable lies in `runtime_folder`.
CatalogPaths catalog_paths(const fs::path& runtime_folder);
CatalogPaths catalog_paths(const fs::path& runtime_folder, const fs::path& persistent_entry_root);

}  // namespace kestrune::catalog
