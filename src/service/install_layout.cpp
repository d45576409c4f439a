/*
 * Finds helper programs and compares the template host's folder with its manifest.
 * verify_mockup_manifest first makes sure that the host and its dependencies exist, then builds
 * two maps from relative path to digest, one from the manifest and one from the disk, and requires
 * them to be equal. The manifest lies outside the folder walked, so it never has to list itself.
 */
#include "service/install_layout.h"

#include <map>
#include <nlohmann/json.hpp>

#include "core/file_error.h"
#include "core/sha256_stream.h"

namespace kestrune::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* MSG_NO_MANIFEST = "更新包缺少套图组件校验清单。";
constexpr const char* MSG_MISMATCH = "套图组件校验失败：存在缺失、损坏或残留文件。";
constexpr const char* MSG_MISSING = "套图组件缺失：运行器或依赖目录不存在。";
constexpr const char* MSG_EMPTY_DEPENDENCIES = "套图组件依赖目录为空。";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool holds_a_file(const fs::path& dir) {
  std::error_code ec;
  // Folders that hold nothing but folders count as empty, and so does a directory that cannot be
  // opened.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) return true;
  }
  return false;
}

}  // namespace

fs::path helper_executable(const fs::path& root, const std::string& name) {
  const fs::path file = fs::u8path(name);
  std::vector<fs::path> candidates;
  if (name == MOCKUP_HOST_PROGRAM) candidates.push_back(root / fs::u8path(MOCKUP_COMPONENT_DIR) / file);
  candidates.push_back(root / "components" / file);
  candidates.push_back(root / file);
  for (const fs::path& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return root / "components" / file;
}

void verify_mockup_manifest(const fs::path& root, bool required) {
  const fs::path manifest_path = root / MOCKUP_INTEGRITY_FILE;
  std::error_code ec;
  if (!fs::exists(manifest_path, ec)) {
    if (required) throw MockupIntegrityError(MSG_NO_MANIFEST);
    return;
  }
  const fs::path folder = root / fs::u8path(MOCKUP_COMPONENT_DIR);
  const fs::path dependencies = folder / MOCKUP_DEPENDENCY_DIR;
  // Checked before the manifest is read, so an absent host or dependency folder gets its own
  // message instead of the general mismatch.
  if (!is_file(folder / fs::u8path(MOCKUP_HOST_PROGRAM)) || !fs::is_directory(dependencies, ec)) {
    throw MockupIntegrityError(MSG_MISSING);
  }
  if (!holds_a_file(dependencies)) throw MockupIntegrityError(MSG_EMPTY_DEPENDENCIES);

  std::string text;
  read_in_pieces(manifest_path, [&](std::string_view piece) { text.append(piece); });
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so ends in the mismatch error below.
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_object()) throw MockupIntegrityError(MSG_MISMATCH);
  std::map<std::string, std::string> expected;
  for (const auto& [path, digest] : manifest.items()) {
    if (!digest.is_string()) throw MockupIntegrityError(MSG_MISMATCH);
    expected.emplace(path, digest.get<std::string>());
  }

  std::map<std::string, std::string> found;
  const auto unreadable = [&](const std::error_code& why) {
    throw_file_error("无法读取套图组件目录 " + folder.string(), why);
  };
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) unreadable(ec);
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::directory_entry entry = *it;
    if (!entry.is_directory(ec)) {
      // The file components/mockup/lib/a.bin is entered as "lib/a.bin", with "/" on every
      // platform, to match the manifest's keys.
      found.emplace(entry.path().lexically_relative(folder).generic_string(), file_sha256(entry.path()));
    }
    it.increment(ec);
    // A failed step can leave the iterator at its end; without this check a walk cut short would
    // look complete.
    if (ec) unreadable(ec);
  }
  // One comparison catches missing, extra and altered files. Digests are compared as text, so
  // letter case counts.
  if (found != expected) throw MockupIntegrityError(MSG_MISMATCH);
}

}  // namespace kestrune::service
