/*
 * Turns a folder tree into product groups, one for each folder that directly holds images. A walk
 * collects the folders with their images, the folders are put in lower-cased path order, and each
 * folder's images are sorted by a key of role, natural name and extension. The main image is then
 * picked by name and moved to the front of that order. A separate quick check only asks whether
 * the tree holds an image at all.
 */
#include "generation/video/video_groups.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "core/natural_order.h"
#include "core/text.h"
#include "core/uregex.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

bool is_video_image(const fs::path& path) {
  const std::string ext = text::lower(path.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// Product photos lead, person photos close: the service reads the first
// reference as the subject.
int role_of(const std::string& lower_stem) {
  // Product words are tested first, so a name holding both a product and a person word counts as a
  // product.
  for (const char* word : {"产品", "商品", "product"})
    if (text::contains(lower_stem, word)) return 0;
  for (const char* word : {"人物", "角色", "模特", "person", "character"})
    if (text::contains(lower_stem, word)) return 2;
  return 1;
}

// The defaulted comparison goes through the members in declaration order, so role outranks name
// and name outranks extension. Reordering the members would change the order of every group.
struct ImageKey {
  int role;
  NaturalKey name;
  std::string ext;
  auto operator<=>(const ImageKey&) const = default;
};

ImageKey image_key(const fs::path& path) {
  const std::string lower_stem = text::lower(path.stem().string());
  return {role_of(lower_stem), natural_key(lower_stem, NaturalCase::lower), text::lower(path.extension().string())};
}

bool names_product_one(const fs::path& path) {
  // The end anchor lets "product-1" and "product1" match but not "product-11" or "product-1-b".
  // The object is deliberately left allocated, so it is never destroyed at program exit.
  static const Regex& pattern = *new Regex("(?:产品|商品|product)[-_ ]*1$", Regex::icase);
  return pattern.search(path.stem().string());
}

struct Folder {
  fs::path path;
  std::vector<fs::path> images;
};

// Pre-order walk, entries of one folder in name order so that a run over the
// same tree always meets them alike.
std::vector<Folder> walk(const fs::path& root, const std::function<void(const std::string&)>& skipped) {
  std::vector<Folder> folders;
  std::error_code ec;
  // A missing root or a plain file ends here without a call to skipped.
  if (!fs::is_directory(root, ec)) return folders;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    std::vector<fs::directory_entry> entries;
    ec.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // An error partway through the listing also lands here: the entries read so far are dropped,
    // and the folder's subfolders are not visited.
    if (ec) {
      if (skipped) skipped("无法读取文件夹，已跳过：" + dir.string());
      continue;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    Folder folder{dir, {}};
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : entries) {
      std::error_code kind_ec;
      // Tested before the directory check because is_directory follows links; the other way round,
      // a link to a parent folder could make the walk run in circles.
      if (entry.is_symlink(kind_ec)) {
        // A link to a photo counts; a link to a folder is never entered.
        if (entry.is_regular_file(kind_ec) && is_video_image(entry.path())) folder.images.push_back(entry.path());
      } else if (entry.is_directory(kind_ec)) {
        subfolders.push_back(entry.path());
      } else if (entry.is_regular_file(kind_ec) && is_video_image(entry.path())) {
        folder.images.push_back(entry.path());
      }
    }
    if (!folder.images.empty()) folders.push_back(std::move(folder));
    // The pending list is a stack, so subfolders are pushed in reverse to be popped in name order.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
  }
  return folders;
}

// Cuts at the last hyphen whatever follows it: "cup-red-2" gives "cup-red", and a stem without a
// hyphen is kept whole. A stem such as "-3" would leave nothing, hence the fallback name.
std::string input_folder_prefix(const fs::path& main) {
  const std::string stem = main.stem().string();
  const size_t dash = stem.rfind('-');
  std::string prefix = dash == std::string::npos ? stem : stem.substr(0, dash);
  return prefix.empty() ? std::string("视频") : prefix;
}

}  // namespace

std::optional<VideoFilenameParts> video_filename_parts(const fs::path& path) {
  // The first group is greedy, so "a-1-02" splits into "a-1" and "02", and the number becomes "2".
  static const Regex& pattern = *new Regex("^(.+)-(\\d+)$");
  const auto match = pattern.find(path.stem().string());
  if (!match) return std::nullopt;
  std::string number;
  for (char32_t c : text::to_u32(match->str(2))) {
    const int digit = c < 0x80 ? static_cast<int>(c - U'0') : text::digit_value(c);
    // Skips zeros only until the first other digit, so "100" keeps its own; a number made of zeros
    // alone is restored to "0" after the loop.
    if (number.empty() && digit == 0) continue;
    number.push_back(static_cast<char>('0' + digit));
  }
  if (number.empty()) number = "0";
  return VideoFilenameParts{match->str(1), number};
}

bool has_video_image(const fs::path& input_dir) {
  std::error_code ec;
  if (!fs::is_directory(input_dir, ec)) return false;
  // By default this iterator does not follow links to folders, so a link cycle cannot trap it.
  for (fs::recursive_directory_iterator it(input_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec) && is_video_image(it->path())) return true;
  }
  return false;
}

std::vector<VideoProductGroup> iter_video_product_groups(const fs::path& input_dir,
                                                         const std::function<void(const std::string&)>& skipped) {
  std::vector<Folder> folders = walk(input_dir, skipped);
  std::vector<std::pair<std::string, size_t>> order;
  // Indexes are sorted in place of the folders themselves; the stable sort keeps walk order for
  // paths that differ only in letter case.
  for (size_t i = 0; i < folders.size(); ++i) order.emplace_back(text::lower(folders[i].path.string()), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<VideoProductGroup> groups;
  for (const auto& [unused, index] : order) {
    Folder& folder = folders[index];
    std::vector<std::pair<ImageKey, fs::path>> keyed;
    for (const fs::path& image : folder.images) keyed.emplace_back(image_key(image), image);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The choice falls through three tests: a product name ending in 1, then any name numbered 1,
    // then the first in sorted order. With "模特-1.png" and "场景-2.png" the second test picks
    // "模特-1.png", although its role sorts it last.
    auto main = std::find_if(keyed.begin(), keyed.end(), [](const auto& k) { return names_product_one(k.second); });
    if (main == keyed.end())
      main = std::find_if(keyed.begin(), keyed.end(), [](const auto& k) {
        const auto parts = video_filename_parts(k.second);
        return parts && parts->number == "1";
      });
    // Safe to dereference afterwards, because walk() returns only folders with at least one image.
    if (main == keyed.end()) main = keyed.begin();

    VideoProductGroup group;
    group.main = main->second;
    group.ordered.push_back(main->second);
    for (auto it = keyed.begin(); it != keyed.end(); ++it)
      if (it != main) group.ordered.push_back(it->second);
    // The walk starts from input_dir unchanged, so this equality singles out the root folder,
    // which is named after its main image rather than after itself.
    group.prefix = folder.path == input_dir ? input_folder_prefix(group.main) : folder.path.filename().string();
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace kestrune
