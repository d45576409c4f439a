#pragma once
// What the template host does without a display: opening the template file in
// memory and keeping the user's saves inside the folders they belong to.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_temporaries.h"

namespace kestrune::mockups {

namespace fs = std::filesystem;

// The page inside a template file, read whole into memory and never extracted:
// a ready package (its manifest and payload checked first) or a page archive,
// told apart by their content. A page of a page archive that was never adapted
// is adapted here. Refusals are those of read_ready, inspect_zip and the ZIP
// reader.
std::string open_template_page(const fs::path& file);

// The temporary the host writes its status file through before renaming it
// into place whole; a host ended between the two leaves it behind.
inline fs::path status_file_temporary(const fs::path& status_file) { return status_file.string() + ".tmp"; }

// A save goes through a hidden temporary beside its file, in the seller's
// folder. Before its first one in a folder, the host notes that folder in a
// ledger of its own process ("folders.<pid>.<tid>.tmp" in this folder), so
// that the next start finds what a host killed mid-save left there.
fs::path template_save_ledger_folder();
// Whether a file name is that of a save's temporary: ".<name>.<random>" as
// the target of a temporary sibling (platform::parse_temp_sibling).
bool template_save_temporary(const platform::TempSiblingName& name);

// A new status file for a template host this process is about to start:
// "<root>/.runtime_<32 hexadecimal digits>.json". It is noted first in a
// ledger of this process ("status_files.<pid>.<tid>.tmp" in
// template_save_ledger_folder()), so that the next start removes it and its
// status_file_temporary when a kill left them. A ledger that cannot be written
// leaves the file as it was without one: removed only when the host stops.
fs::path new_host_status_file(const fs::path& root);
// Whether a file name is that of a host's status file.
bool host_status_file_name(std::string_view name);

inline constexpr const char* TOOL_RESULT_FOLDER = "单线转换结果";
inline constexpr const char* MSG_SAVE_REFUSED = "保存路径不安全，已拒绝";
inline constexpr const char* MSG_SAVE_UNANNOUNCED = "保存路径不在本批任务的输出文件夹内，已拒绝";
inline constexpr const char* MSG_SAVE_NO_FOLDER = "没有可保存的输出文件夹，请先选择图片或输出文件夹";
inline constexpr const char* MSG_SAVE_FAILED = "保存失败：";

// How a save ended: `message` is empty on success, and `saved_as` is then the
// relative path written, the page's own or, when that name was taken, the
// next free one ("a/a_01_2.jpg").
struct SaveOutcome {
  std::string message;
  std::string saved_as;
};

// Where results may go. A page names each result by a relative path whose
// first folder must be one announced for the batch (or the tool's result
// folder); it lands under the chosen output folder, else under the folder of
// the input that folder belongs to. The page is outside input: every path is
// checked before and after resolution and written without following links.
//
// Nothing that stands at a name is replaced, except the file this run saved
// last, by a save of the same path (a retry whose answer was lost): a run
// begins with each pick of inputs and each batch. Any other file, even one
// another program put in its place meanwhile, is kept, and the result gets the
// next free name.
class SaveConfinement {
 public:
  SaveConfinement() = default;
  ~SaveConfinement() { forget(); }
  SaveConfinement(const SaveConfinement&) = delete;
  SaveConfinement& operator=(const SaveConfinement&) = delete;

  void set_output(std::optional<fs::path> folder) { output_ = std::move(folder); }
  const std::optional<fs::path>& output() const { return output_; }
  // The inputs of a new pick, the first one's folder the default for the
  // tool's results. Begins a run.
  void set_inputs(const std::vector<fs::path>& inputs);
  // A batch: result folder -> folder of its input. Begins a run.
  void announce(std::map<std::string, fs::path, std::less<>> folders);

  // The file `relative` would be written to if its name were free; nullopt
  // with `message` set when refused.
  std::optional<fs::path> resolve(std::string_view relative, std::string& message) const;
  // Writes `bytes` there (or under the next free name) through a temporary
  // file in the same folder.
  SaveOutcome save(std::string_view relative, std::string_view bytes);

 private:
  void forget() noexcept;
  // Notes `folder` in this process's ledger, once; a ledger that cannot be
  // written leaves the save as it was.
  void note_folder(const fs::path& folder);

  std::optional<fs::path> output_;
  std::optional<fs::path> default_dir_;
  std::map<std::string, fs::path, std::less<>> announced_;
  // The file saved last: the resolved path the page asked for, the name it
  // got, and the file itself, held open so that its identity cannot pass to a
  // file made after it is gone.
  fs::path last_target_;
  std::string last_name_;
  int last_file_ = -1;
  std::set<std::string> noted_folders_;
};

}  // namespace kestrune::mockups
