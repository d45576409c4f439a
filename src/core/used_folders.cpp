/*
 * Keeps two lists of folders, inputs and outputs, in one small JSON file. Noting a run reads the
 * file, merges the new folders and writes the whole file back, all under one lock. Reading is
 * lenient: a missing file, a wrong type or a relative path shortens the lists instead of raising
 * an error.
 */
#include "core/used_folders.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/atomic_json.h"
#include "core/state_file_read.h"
#include "platform/paths.h"

namespace kestrune {

namespace {

constexpr std::size_t KEPT = 64;

// Returns an empty list unless `key` holds an array; entries that are not text or not absolute
// paths are skipped, the others kept in file order.
std::vector<std::filesystem::path> folders_of(const std::optional<ojson>& data, const char* key) {
  std::vector<std::filesystem::path> out;
  if (!data || !data->is_object()) return out;
  auto it = data->find(key);
  if (it == data->end() || !it->is_array()) return out;
  for (const ojson& item : *it)
    if (item.is_string() && std::filesystem::path(item.get_ref<const std::string&>()).is_absolute())
      out.emplace_back(item.get_ref<const std::string&>());
  return out;
}

// The latest last, each once, at most KEPT.
void add(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return;
  const std::filesystem::path plain = folder.lexically_normal();
  // Erasing before appending moves a folder noted earlier to the end, so the front holds the
  // oldest ones, and those go first: a 65th entry drops one. Normalising is purely textual and
  // makes "/a/./b" and "/a/b" one entry.
  std::erase(list, plain);
  list.push_back(plain);
  if (list.size() > KEPT) list.erase(list.begin(), list.end() - KEPT);
}

ojson texts(const std::vector<std::filesystem::path>& list) {
  ojson out = ojson::array();
  for (const auto& folder : list) out.push_back(folder.string());
  return out;
}

}  // namespace

std::filesystem::path used_folders_file() { return platform::local_dir() / "KestruneAI" / "used_folders.json"; }

void note_used_folders(const std::filesystem::path& input, const std::filesystem::path& output) noexcept {
  static std::mutex mutex;
  try {
    // Held from the read to the write, so two runs in this process cannot overwrite each other's
    // additions. used_folders takes no lock itself and can be called here.
    std::lock_guard lock(mutex);
    UsedFolders folders = used_folders();
    const std::size_t before = folders.inputs.size() + folders.outputs.size();
    // Compared in the same normalised form that add stores. When just one of the two folders is
    // new, both are added again and the known one moves to the end.
    const bool known = (input.empty() || std::find(folders.inputs.begin(), folders.inputs.end(),
                                                   input.lexically_normal()) != folders.inputs.end()) &&
                       (output.empty() || std::find(folders.outputs.begin(), folders.outputs.end(),
                                                    output.lexically_normal()) != folders.outputs.end());
    // Runs over the same folders rewrite nothing.
    if (known && before > 0) return;
    add(folders.inputs, input);
    add(folders.outputs, output);
    atomic_write_json(used_folders_file(), ojson{{"inputs", texts(folders.inputs)}, {"outputs", texts(folders.outputs)}},
                      JsonFileForm::readable);
  } catch (...) {
    // The sweep keeps to the settings' folders.
  }
}

UsedFolders used_folders() {
  UsedFolders out;
  try {
    const std::optional<ojson> data = read_json_state_file(used_folders_file());
    out.inputs = folders_of(data, "inputs");
    out.outputs = folders_of(data, "outputs");
  } catch (...) {
    // A failure halfway gives two empty lists, not the inputs alone.
    return {};
  }
  return out;
}

std::string used_folders_line(const std::vector<std::pair<std::string, std::string>>& folders) {
  std::string line = "本次使用的文件夹：";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The separator goes between entries only: {"输入", "/a"} and {"输出", ""} give "本次使用的文件夹：输入 /a；输出
    // （未选择）".
    if (i > 0) line += "；";
    line += folders[i].first + " " + (folders[i].second.empty() ? std::string("（未选择）") : folders[i].second);
  }
  return line;
}

}  // namespace kestrune
