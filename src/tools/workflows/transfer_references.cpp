/*
 * Resolves a folder into one picture per role. A single naturally sorted list is walked once: file
 * names that are role words claim their role, and the remaining pictures then fill the roles still
 * free.
 */
#include "tools/workflows/transfer_references.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/natural_order.h"
#include "core/text.h"
#include "tools/workflows/folder_pictures.h"

namespace kestrune::tools::transfer_pipeline {

namespace fs = std::filesystem;

std::string_view role_of_word(std::string_view word) {
  for (const auto& [w, role] : ROLES)
    if (w == word) return role;
  return {};
}

std::map<std::string, fs::path> references(const fs::path& folder) {
  std::error_code ec;
  // With `ec` a failed lookup gives false instead of an exception, so it ends in the same
  // sentence.
  if (folder.empty() || !fs::is_directory(folder, ec)) throw Error("请选择参考图文件夹");

  std::vector<fs::path> pictures = workflows::folder_pictures(folder, EXTENSIONS);
  std::vector<std::pair<NaturalKey, fs::path>> keyed;
  keyed.reserve(pictures.size());
  for (auto& p : pictures) keyed.emplace_back(natural_key(p.filename().string(), NaturalCase::fold), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::map<std::string, fs::path> roles;
  std::vector<fs::path> unnamed;
  for (auto& [key, picture] : keyed) {
    const std::string stem = picture.stem().string();
    // Folded first because role_of_word compares exactly: "Front.jpg" becomes "front".
    const std::string_view role = role_of_word(text::casefold(stem));
    if (role.empty()) {
      unnamed.push_back(folder / picture.filename());
      continue;
    }
    // "正面.jpg" beside "front.png" ends here, since both words name "front".
    if (!roles.emplace(std::string(role), folder / picture.filename()).second)
      throw Error("同一用途存在多张参考图：" + stem);
  }
  auto next = unnamed.begin();
  // With back.jpg, 1.jpg and 2.jpg, 1.jpg becomes the front, the taken back role is passed over
  // without using up a picture, and 2.jpg becomes the left. Pictures beyond the last role are
  // ignored.
  for (std::string_view role : {"front", "back", "left", "right", "detail"}) {
    if (next == unnamed.end()) break;
    if (roles.emplace(std::string(role), *next).second) ++next;
  }
  if (!roles.count("front"))
    throw Error("参考图文件夹缺少可用正面图片：支持正面.jpg或按文件名顺序识别1.jpg、2.jpg等");
  return roles;
}

}  // namespace kestrune::tools::transfer_pipeline
