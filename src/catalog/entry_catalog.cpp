/*
 * Picks one of three catalogue copies by version, loads it into a new set of tables and publishes
 * that set as a constant state. Construction installs a built-in state and loads over it; a later
 * reload compares file stamps, chooses again and goes through the same load. Each load fills a
 * private copy of the previous tables, so a thread holding an older state can go on reading it.
 * Picture lookup follows whichever copy is in use.
 */
#include "catalog/entry_catalog.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <tuple>

#include "catalog/catalog_document.h"
#include "catalog/catalog_load.h"
#include "core/path_resolve.h"
#include "core/text.h"

namespace kestrune::catalog {

std::array<fs::path, 3> catalog_copies(const CatalogPaths& paths) {
  return {paths.persistent_catalog_file, paths.external_catalog_file, paths.packaged_catalog_file()};
}

namespace {

// The chosen copy with the document read to learn its version, so that the
// load that follows need not read it again.
struct Choice {
  fs::path file;
  std::optional<ojson> document;
};

Choice choose_catalog_copy(const CatalogPaths& paths) {
  const auto copies = catalog_copies(paths);
  Choice best;
  // Starting at -1 lets a copy of version 0 win. With versions 3, 5 and 5 the second copy is
  // chosen, since the third is not higher.
  long long best_version = -1;
  for (size_t i = 0; i < copies.size(); ++i) {
    std::error_code ec;
    if (!fs::exists(copies[i], ec)) continue;
    auto document = read_catalog_document(copies[i]);
    if (!document) continue;
    const long long version = document_version(*document);
    // A higher version wins; on equal versions the earlier copy keeps its place.
    if (version > best_version) {
      best_version = version;
      best = {copies[i], std::move(document)};
    }
  }
  // Without a document, the load that follows tries the packaged path itself.
  if (best_version < 0) return {paths.packaged_catalog_file(), std::nullopt};
  return best;
}

}  // namespace

fs::path select_catalog_file(const CatalogPaths& paths) { return choose_catalog_copy(paths).file; }

CatalogSignature catalog_runtime_signature(const CatalogPaths& paths) {
  CatalogSignature signature;
  const auto copies = catalog_copies(paths);
  for (size_t i = 0; i < copies.size(); ++i) {
    signature[i].path = copies[i].string();
    struct stat st {};
    // The zeros stay for a copy that cannot be examined, so a copy that appears or vanishes also
    // changes the signature.
    if (::stat(copies[i].c_str(), &st) != 0) continue;
    signature[i].mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    signature[i].size = static_cast<std::int64_t>(st.st_size);
  }
  return signature;
}

std::array<fs::path, 3> asset_roots(const CatalogPaths& paths, const fs::path& catalog_file) {
  const fs::path persistent = paths.persistent_assets;
  const fs::path external = paths.client_root / ASSETS_FOLDER_NAME;
  const fs::path packaged = paths.bundle_root / ASSETS_FOLDER_NAME;
  const fs::path chosen = resolved_path_or_absolute(catalog_file);
  if (chosen == resolved_path_or_absolute(paths.persistent_catalog_file)) return {persistent, external, packaged};
  if (chosen == resolved_path_or_absolute(paths.external_catalog_file)) return {external, packaged, persistent};
  return {packaged, external, persistent};
}

fs::path asset_path(const CatalogPaths& paths, const fs::path& catalog_file, std::string_view relative) {
  // This must precede the checks below: where "\" is an ordinary character, "..\a.png" would be
  // one part and slip past the test for "..".
  const fs::path name(text::replace_all(relative, "\\", "/"));
  // Names come from catalogue documents that bundles deliver: one that could
  // reach a file outside the picture folders names no picture at all.
  if (name.has_root_path()) return {};
  for (const fs::path& part : name)
    if (part == "..") return {};
  const auto roots = asset_roots(paths, catalog_file);
  for (const fs::path& root : roots) {
    const fs::path candidate = root / name;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // A match that leads outside its folder ends the search; later folders are not tried.
    if (!path_within(candidate, root)) return {};
    return candidate;
  }
  // Nothing was found, so this path may name no existing file.
  return roots[0] / name;
}

namespace {

// The pointer to the tables has no owner behind it: releasing it deletes nothing, which suits a
// static object.
std::shared_ptr<const CatalogState> builtin_state(const fs::path& catalog_file) {
  return std::make_shared<const CatalogState>(
      CatalogState{catalog_file, std::nullopt,
                   std::shared_ptr<const CatalogTables>(std::shared_ptr<void>(), &builtin_catalog_tables())});
}

}  // namespace

// The initialiser of state_ reads paths_, so paths_ must stay declared before it.
EntryCatalog::EntryCatalog(CatalogPaths paths, CatalogHooks hooks, CatalogLog log)
    : paths_(std::move(paths)),
      hooks_(std::move(hooks)),
      log_(std::move(log)),
      state_(builtin_state(paths_.packaged_catalog_file())) {
  std::lock_guard<std::mutex> lock(reload_mu_);
  Choice choice = choose_catalog_copy(paths_);
  // A failed load keeps the previous state's file, so the chosen copy is put there first;
  // otherwise the packaged path would be reported.
  state_.store(builtin_state(choice.file));
  load(choice.file, std::move(choice.document), *state_.load(), std::nullopt);
}

void EntryCatalog::load(const fs::path& file, std::optional<ojson> document, const CatalogState& previous,
                        const std::optional<CatalogSignature>& signature) {
  auto next = std::make_shared<CatalogTables>(*previous.tables);
  next->clear_reloaded_tables();
  const fs::path packaged = paths_.packaged_catalog_file();
  const LoadOutcome outcome =
      document ? apply_entry_catalog_document(std::move(*document), file, packaged, hooks_, *next)
               : apply_entry_catalog(file, packaged, hooks_, *next);
  // The first load takes the signature after itself, so that its own
  // write-back causes no reload; a reload took it before choosing.
  const CatalogSignature recorded = signature ? *signature : catalog::catalog_runtime_signature(paths_);
  // A missing file counts as success here, and the set completed by the hooks is published.
  if (outcome.result != LoadResult::failed) {
    state_.store(std::make_shared<const CatalogState>(CatalogState{file, recorded, std::move(next)}));
    return;
  }
  const std::string line =
      fmt::format("入口目录加载失败，继续使用已加载的入口：{}（{}）", file.string(), outcome.problem);
  if (log_) {
    // An exception from the log must not prevent the state below from being stored, or the
    // signature would go unrecorded.
    try {
      log_(line);
    } catch (...) {
    }
  } else {
    fmt::print(stderr, "{}\n", line);
  }
  state_.store(std::make_shared<const CatalogState>(
      CatalogState{previous.catalog_file, recorded, previous.tables}));
}

bool EntryCatalog::reload_entry_catalog_if_changed(bool force) {
  try {
    // The common case, nothing changed, never waits for a reload running on
    // another thread.
    if (!force) {
      const auto current = state_.load();
      if (current->signature && *current->signature == catalog::catalog_runtime_signature(paths_)) return false;
    }
    std::lock_guard<std::mutex> lock(reload_mu_);
    // Taken before the copies are read: a file changed during the load then differs from the
    // recorded stamp, and the next check loads again. Taken afterwards, it could hide that change.
    const CatalogSignature signature = catalog::catalog_runtime_signature(paths_);
    const auto current = state_.load();
    // Checked again under the lock, because another thread may have finished the same reload while
    // this one waited.
    if (!force && current->signature && *current->signature == signature) return false;
    Choice choice = choose_catalog_copy(paths_);
    load(choice.file, std::move(choice.document), *current, signature);
    // Also true when the load failed and the old tables stayed.
    return true;
  } catch (...) {
    // Out of memory and the like: the tables in use stay.
    fmt::print(stderr, "入口目录重新加载失败，继续使用已加载的入口。\n");
    return false;
  }
}

std::shared_ptr<EntryCatalog> open_entry_catalog(const fs::path& runtime_folder, CatalogHooks hooks, CatalogLog log) {
  return std::make_shared<EntryCatalog>(catalog_paths(runtime_folder), std::move(hooks), std::move(log));
}

}  // namespace kestrune::catalog
