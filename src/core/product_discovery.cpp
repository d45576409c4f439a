#include "core/product_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/app_values.h"
#include "core/file_names.h"
#include "core/name_grouping.h"
#include "core/path_resolve.h"
#include "core/text.h"

namespace kestrune {

namespace {

enum class EntryKind { file, folder, other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::other;
  bool link = false;
};

struct Listing {
  std::vector<Entry> entries;
  bool marked = false;  // holds the unfinished marker
};

[[noreturn]] void fail_listing(const fs::path& dir, int err) {
  throw fs::filesystem_error("无法读取文件夹", dir, std::error_code(err, std::generic_category()));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  return EntryKind::other;
}

bool is_photo_name(std::string_view name) {
  const std::string suffix = text::lower(file_name_suffix(name));
  if (suffix.empty()) return false;
  return std::find(SUPPORTED_EXTS.begin(), SUPPORTED_EXTS.end(), suffix) != SUPPORTED_EXTS.end();
}

// Reads the entries of one folder with the kinds the directory itself reports,
// so no entry is looked at twice. A link is followed only when its target's
// kind matters: a photo name, or (with `link_folders`) a possible subfolder.
// Returns 0 or the errno of the failure.
int read_folder(const fs::path& dir, bool link_folders, Listing& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  const int fd = ::dirfd(d);
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == UNFINISHED_MARKER_NAME) out.marked = true;
    Entry entry;
    entry.name = std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // An entry that vanished since the listing is no file.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      entry.kind = EntryKind::file;
    } else if (type == DT_DIR) {
      entry.kind = EntryKind::folder;
    } else if (type == DT_LNK) {
      entry.link = true;
      struct stat st {};
      if ((link_folders || is_photo_name(name)) && ::fstatat(fd, e->d_name, &st, 0) == 0)
        entry.kind = kind_of_mode(st.st_mode);
    }
    if (entry.kind != EntryKind::other) out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return err;
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// True when the folder or any folder above it holds the unfinished marker.
bool marked_from_above(const fs::path& folder) {
  const fs::path marker(std::string{UNFINISHED_MARKER_NAME});
  fs::path p = fs::absolute(folder).lexically_normal();
  for (;;) {
    if (entry_exists(p / marker)) return true;
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return false;
    p = std::move(parent);
  }
}

// Order of entries of one folder: lower-cased name, code point by code point;
// the exact name settles names that differ only in letter case.
template <typename T>
void sort_by_lowered(std::vector<std::pair<std::string, T>>& items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

struct FolderPhotos {
  std::string order_key;  // lower-cased full path text
  std::string text;       // full path text
  std::vector<fs::path> photos;
};

class Scanner {
 public:
  explicit Scanner(const PathKeySet& excluded) : excluded_(excluded) {}

  // The qualifying photos of one listed folder in path order. `resolved` is the
  // folder with links resolved, needed only when something is excluded.
  std::vector<fs::path> photos_of(const fs::path& dir, const fs::path& resolved, const Listing& listing) const {
    std::vector<std::pair<std::string, fs::path>> found;
    if (listing.marked) return {};
    for (const Entry& e : listing.entries) {
      if (e.kind != EntryKind::file || !is_photo_name(e.name)) continue;
      if (!excluded_.empty()) {
        // A plain file's resolved path is its folder's resolved path and its
        // name; only a link needs resolving of its own.
        std::string key = e.link ? normalized_path_key(dir / e.name) : (resolved / e.name).generic_string();
        if (excluded_.count(key)) continue;
      }
      found.emplace_back(text::lower(e.name) + '\0' + e.name, dir / e.name);
    }
    sort_by_lowered(found);
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& item : found) out.push_back(std::move(item.second));
    return out;
  }

  fs::path resolve(const fs::path& dir) const { return excluded_.empty() ? fs::path() : resolved_path_or_absolute(dir); }

  // Lists one immediate subfolder of the input folder. It must be listable
  // unless it is marked: a marked folder yields nothing without being read.
  bool read_subfolder(const fs::path& dir, Listing& listing) const {
    if (int err = read_folder(dir, false, listing); err != 0) {
      if (entry_exists(dir / std::string{UNFINISHED_MARKER_NAME})) return false;
      fail_listing(dir, err);
    }
    return !listing.marked;
  }

  // Photos of an immediate subfolder reached through a link: listed, but the
  // tree walk does not enter it.
  std::vector<fs::path> linked_subfolder(const fs::path& dir) const {
    Listing listing;
    if (!read_subfolder(dir, listing)) return {};
    return photos_of(dir, resolve(dir), listing);
  }

  // Walks the tree of an immediate subfolder (not through links), records the
  // photos of every folder, and returns those of the subfolder itself.
  std::vector<fs::path> walk_subfolder(const fs::path& top, const fs::path& resolved_top) {
    Listing top_listing;
    if (!read_subfolder(top, top_listing)) return {};
    std::vector<fs::path> top_photos = photos_of(top, resolved_top, top_listing);
    record(top, top_photos);

    struct Pending {
      fs::path dir, resolved;
    };
    std::vector<Pending> stack;
    auto push_children = [&](const fs::path& dir, const fs::path& resolved, const Listing& listing) {
      for (const Entry& e : listing.entries)
        if (e.kind == EntryKind::folder && !e.link)
          stack.push_back({dir / e.name, resolved.empty() ? fs::path() : resolved / e.name});
    };
    push_children(top, resolved_top, top_listing);
    while (!stack.empty()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      Listing listing;
      // Deeper folders that cannot be listed are skipped; a marked folder and
      // everything below it yield nothing.
      if (read_folder(next.dir, false, listing) != 0 || listing.marked) continue;
      record(next.dir, photos_of(next.dir, next.resolved, listing));
      push_children(next.dir, next.resolved, listing);
    }
    return top_photos;
  }

  void record(const fs::path& dir, std::vector<fs::path> photos) {
    if (photos.empty()) return;
    std::string text = dir.string();
    std::string key = text::lower(text);
    folder_map_.push_back({std::move(key), std::move(text), std::move(photos)});
  }

  // Folders in the order of their lower-cased full path text.
  std::vector<FolderPhotos> take_folders() {
    std::sort(folder_map_.begin(), folder_map_.end(), [](const FolderPhotos& a, const FolderPhotos& b) {
      return a.order_key != b.order_key ? a.order_key < b.order_key : a.text < b.text;
    });
    return std::move(folder_map_);
  }

 private:
  const PathKeySet& excluded_;
  std::vector<FolderPhotos> folder_map_;
};

// Exists in the sense of following links; a folder above that cannot be
// searched is a failure, not an absence.
bool folder_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail_listing(p, errno);
}

}  // namespace

std::vector<fs::path> list_images(const fs::path& folder_in, const PathKeySet& excluded_paths) {
  const fs::path folder = without_trailing_separator(folder_in);
  if (!folder_exists(folder)) return {};
  if (marked_from_above(folder)) return {};
  Listing listing;
  if (int err = read_folder(folder, false, listing); err != 0) fail_listing(folder, err);
  Scanner scanner(excluded_paths);
  return scanner.photos_of(folder, scanner.resolve(folder), listing);
}

std::vector<ProductGroup> discover_product_groups(const fs::path& input_in, std::string_view mode, long long max_refs,
                                                  const PathKeySet& excluded_paths) {
  const fs::path input_dir = without_trailing_separator(input_in);
  if (!folder_exists(input_dir)) return {};
  // A marker in or above the input folder hides every photo of every view.
  if (marked_from_above(input_dir)) return {};

  Scanner scanner(excluded_paths);
  Listing root;
  if (int err = read_folder(input_dir, true, root); err != 0) fail_listing(input_dir, err);
  const fs::path resolved_root = scanner.resolve(input_dir);
  const std::vector<fs::path> root_images = scanner.photos_of(input_dir, resolved_root, root);
  scanner.record(input_dir, root_images);

  std::vector<std::pair<std::string, const Entry*>> subfolders;
  for (const Entry& e : root.entries)
    if (e.kind == EntryKind::folder) subfolders.emplace_back(text::lower(e.name) + '\0' + e.name, &e);
  sort_by_lowered(subfolders);

  std::vector<ProductGroup> subfolder_groups;
  for (const auto& [order, entry] : subfolders) {
    const fs::path dir = input_dir / entry->name;
    std::vector<fs::path> imgs = entry->link ? scanner.linked_subfolder(dir)
                                             : scanner.walk_subfolder(dir, resolved_root.empty() ? fs::path()
                                                                                                 : resolved_root / entry->name);
    if (imgs.empty()) continue;
    std::vector<ProductGroup> sub_groups = build_groups_from_images(imgs, max_refs);
    if (sub_groups.size() == 1) {
      ProductGroup& only = sub_groups.front();
      subfolder_groups.push_back({safe_name(entry->name), std::move(only.images), safe_name(only.base_stem)});
      continue;
    }
    for (size_t idx = 0; idx < sub_groups.size(); ++idx) {
      std::string merged_name = safe_name(entry->name + "_" + std::to_string(idx + 1));
      subfolder_groups.push_back({merged_name, std::move(sub_groups[idx].images), merged_name});
    }
  }

  std::vector<ProductGroup> root_image_groups = build_groups_from_images(root_images, max_refs);

  std::vector<ProductGroup> recursive_groups;
  for (FolderPhotos& folder : scanner.take_folders()) {
    std::vector<ProductGroup> groups = build_groups_from_images(folder.photos, max_refs);
    std::move(groups.begin(), groups.end(), std::back_inserter(recursive_groups));
  }

  if (mode == GROUP_MODE_RECURSIVE) return recursive_groups;
  if (mode == GROUP_MODE_PER_IMAGE) return !root_image_groups.empty() ? root_image_groups : recursive_groups;
  if (!subfolder_groups.empty()) return subfolder_groups;
  if (!root_image_groups.empty()) return root_image_groups;
  return recursive_groups;
}

}  // namespace kestrune
