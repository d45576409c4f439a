#pragma once
// The table-runner questions of the task page. The loaded tables keep no
// pipeline fields, so these read the open playbook from the catalogue copy on
// disk, as it stands at the moment of the call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/task_page_state.h"
#include "core/json_text.h"

namespace kestrune::catalog {

// The parsed catalogue copy, read again only when the file's status changes
// (path, device, inode, size, modification and change times). A file
// written too recently to tell a later write within the same clock tick
// apart is read again at every call until it has settled, so a cached
// document always equals what a fresh read would give. Thread-safe.
class CatalogDocumentCache {
 public:
  // The document (a JSON object, a leading byte-order mark allowed), or
  // nullptr when the file cannot be read or holds no JSON object.
  std::shared_ptr<const ojson> document(const fs::path& file);

  // How many times the file was actually read and parsed.
  std::uint64_t reads() const;

 private:
  struct Stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  mutable std::mutex mu_;
  fs::path path_;
  std::optional<Stamp> stamp_;
  std::shared_ptr<const ojson> document_;
  std::uint64_t reads_ = 0;
};

// The open playbook's element exactly as the catalogue copy in use stores it:
// the first category whose "id" is the current entrance id, and in it the
// first playbook whose "name" is the current playbook name. An empty object
// on any failure; never throws. Parsed through the view's document cache when
// it has one, else read and parsed at this call.
ojson runner_playbook_config(const TaskPageState& state, const CatalogView& catalog);

// Whether the style at `index` (the selected style when none is given) of the
// open playbook is a table-runner design. The playbook's styles are counted as
// the loader counts them, so an index names the style of the same card.
// Throws kestrune::Error when no index is given and the selected style cannot
// be read.
bool is_runner_design(const TaskPageState& state, const CatalogView& catalog,
                      std::optional<long long> index = std::nullopt);

// The prompt of the runner's text layer for the style at `index`: the style's
// own "runner_text_prompt" (even when empty), else `default_prompt`.
std::string runner_text_prompt(const TaskPageState& state, const CatalogView& catalog, long long index,
                               std::string_view default_prompt);

}  // namespace kestrune::catalog
