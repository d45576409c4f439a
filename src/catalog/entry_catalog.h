#pragma once
// The entrance catalogue of a running program: chooses the newest of the three
// copies of "entry_catalog.json", loads it into a complete set of tables,
// notices when a copy changes and loads again, and finds the pictures that the
// catalogue names.
//
// The chosen copy, the signature of the copies and the tables are one state,
// replaced whole: a reload builds a new set and swaps it in only when the
// load completed, so a reader never sees a half-filled set. Reloads are
// serialised and may run on any thread; a reader takes one snapshot per
// operation.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_hooks.h"
#include "catalog/catalog_paths.h"
#include "catalog/catalog_tables.h"
#include "catalog/runner_playbook.h"
#include "core/shared_snapshot.h"

namespace kestrune::catalog {

// One copy's file status: path, modification time in nanoseconds, size in
// bytes; (path, 0, 0) when it cannot be examined.
struct CopyStamp {
  std::string path;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const CopyStamp&) const = default;
};
// The stamps of the persistent, external and packaged copies, in that order.
using CatalogSignature = std::array<CopyStamp, 3>;

// The three copies in priority order: persistent, external, packaged.
std::array<fs::path, 3> catalog_copies(const CatalogPaths& paths);
// The copy to load: the valid copy of the highest version, the earlier copy
// winning a tie; the packaged path when no copy is valid. Reads only.
fs::path select_catalog_file(const CatalogPaths& paths);
// Three file-status queries; reads no content. Never fails.
CatalogSignature catalog_runtime_signature(const CatalogPaths& paths);

// The three picture folders, searched in the order that follows the chosen
// copy, so that a catalogue and its pictures come from the same place.
std::array<fs::path, 3> asset_roots(const CatalogPaths& paths, const fs::path& catalog_file);
// The picture file for a name from the catalogue ("\" read as "/"): the first
// existing match in the search order, else the name under the first folder.
// A name that is absolute, has a ".." part or leads (links followed) out of
// its folder is found nowhere: the result is then the empty path, which
// names no file.
fs::path asset_path(const CatalogPaths& paths, const fs::path& catalog_file, std::string_view relative);

struct CatalogState {
  fs::path catalog_file;                       // the copy in use
  std::optional<CatalogSignature> signature;   // as recorded at the last load
  std::shared_ptr<const CatalogTables> tables;
};

// Receives the one line a failed load writes. It runs on the reloading
// thread, which may be a worker, while the reload holds its lock: like the
// hooks, it must not call back into the catalogue.
using CatalogLog = std::function<void(const std::string&)>;

class EntryCatalog {
 public:
  // Chooses the copy, loads it and records the signature taken after that
  // load (so a write-back of this first load causes no reload). With no
  // usable copy, the built-in tables serve. An empty log writes to standard
  // error.
  EntryCatalog(CatalogPaths paths, CatalogHooks hooks, CatalogLog log = {});
  EntryCatalog(const EntryCatalog&) = delete;
  EntryCatalog& operator=(const EntryCatalog&) = delete;

  const CatalogPaths& paths() const { return paths_; }

  // One consistent view: chosen copy, signature and tables together.
  std::shared_ptr<const CatalogState> snapshot() const { return state_.load(); }
  std::shared_ptr<const CatalogTables> tables() const { return snapshot()->tables; }
  fs::path catalog_file() const { return snapshot()->catalog_file; }

  fs::path select_catalog_file() const { return catalog::select_catalog_file(paths_); }
  CatalogSignature catalog_runtime_signature() const { return catalog::catalog_runtime_signature(paths_); }

  // Chooses and loads again when a copy's signature changed since the last
  // load, or always with `force`; returns whether it did. Never throws. A load
  // that fails keeps the tables and copy in use, writes one log line and still
  // records the signature, so an unchanged broken copy is not read again.
  bool reload_entry_catalog_if_changed(bool force = false);

  // The parsed document of the copy in use, for the readers that need the
  // document as stored rather than the tables.
  std::shared_ptr<CatalogDocumentCache> documents() const { return documents_; }

  std::array<fs::path, 3> asset_roots() const { return catalog::asset_roots(paths_, catalog_file()); }
  fs::path asset_path(std::string_view relative) const {
    return catalog::asset_path(paths_, catalog_file(), relative);
  }

 private:
  // Loads `file` (its `document` when already read) over a copy of the
  // previous tables and swaps the result in; keeps `previous` on failure.
  void load(const fs::path& file, std::optional<ojson> document, const CatalogState& previous,
            const std::optional<CatalogSignature>& signature);

  const CatalogPaths paths_;
  const CatalogHooks hooks_;
  const CatalogLog log_;
  std::mutex reload_mu_;
  SharedSnapshot<CatalogState> state_;
  const std::shared_ptr<CatalogDocumentCache> documents_ = std::make_shared<CatalogDocumentCache>();
};

// The catalogue of the installation whose executable lies in `runtime_folder`
// (the per-user folder from the environment): choice, first load, signature.
std::shared_ptr<EntryCatalog> open_entry_catalog(const fs::path& runtime_folder, CatalogHooks hooks,
                                                 CatalogLog log = {});

}  // namespace kestrune::catalog
