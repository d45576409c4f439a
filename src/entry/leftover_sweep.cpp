#include "entry/leftover_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_preparation.h"
#include "batch/resume_records.h"
#include "core/app_values.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/used_folders.h"
#include "generation/video/video_task_client.h"
#include "imaging/upload_copy.h"
#include "mockup_core/host_session.h"
#include "platform/owned_temporaries.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "service/credential_cache.h"
#include "tools/fileops/batch_rename.h"

namespace kestrune::entry {

namespace fs = std::filesystem;

namespace {

// Results lie in the output folder or in a product folder within it; the
// unfinished-photo folders hold their list one level down as well.
constexpr int OUTPUT_DEPTH = 1;

// The state files the program writes into the seller's folders.
constexpr std::array<std::string_view, 4> SELLER_STATE_NAMES = {
    GENERATED_OUTPUT_REGISTRY_NAME, batch::PROGRESS_TEXT_NAME, batch::LEGACY_RESUME_NAME, "未完成清单.csv"};

// The formats a result is saved in.
constexpr std::array<std::string_view, 5> RESULT_EXTENSIONS = {".png", ".jpg", ".jpeg", ".webp", ".gif"};

bool seller_state_name(const std::string& name) {
  for (std::string_view known : SELLER_STATE_NAMES)
    if (name == known) return true;
  return false;
}

// What the program's own writers leave in the seller's folders when killed:
// a state file's temporary, a half-price batch's request list
// ("_batch_requests_<n>.<pid>.<tid>.tmp"), a result's (".part" as the image
// runs save it, ".tmp" as a file written once, a half-price job's result)
// and a video download's stream ("<video>.mp4.part.<pid>.<tid>.part").
bool made_in_seller_folder(const platform::TempSiblingName& found) {
  if (found.suffix == "tmp" &&
      (seller_state_name(found.target) || batch::RequestFile::temporary_target(found.target)))
    return true;
  if (found.suffix == "part" && video_part_name(found.target)) return true;
  const std::string extension = text::lower(fs::path(found.target).extension().string());
  for (std::string_view known : RESULT_EXTENSIONS)
    if (extension == known) return true;
  return false;
}

// A regular file, never what a link points to; 1 when it was removed.
std::size_t remove_regular_file(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0 ? 1 : 0;
}

// What ended processes left of their template temporaries, by their ledgers:
// a host killed mid-save names the seller's folders it wrote temporaries
// into, a program killed while its template host ran names the host's status
// file. The ledger goes once what it names is swept.
std::size_t remove_template_save_leftovers() {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(mockups::template_save_ledger_folder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path ledger = it->path();
    const std::optional<platform::TempSiblingName> name = platform::parse_temp_sibling(ledger.filename().string());
    struct stat st {};
    if (!name || (name->target != "folders" && name->target != "status_files") || name->suffix != "tmp" ||
        ::lstat(ledger.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        platform::process_may_have_written(name->pid, st.st_mtim.tv_sec))
      continue;
    const bool folders = name->target == "folders";
    const std::optional<std::string> text = read_file_bytes(ledger);
    if (!text) continue;
    std::size_t from = 0;
    while (from < text->size()) {
      std::size_t to = text->find('\n', from);
      if (to == std::string::npos) to = text->size();
      const fs::path noted(text->substr(from, to - from));
      from = to + 1;
      if (!noted.is_absolute()) continue;
      // Only the host's own hidden temporaries, whose writer is gone.
      if (folders) {
        removed += platform::remove_abandoned_siblings(noted, 0, mockups::template_save_temporary);
      } else if (mockups::host_status_file_name(noted.filename().string())) {
        removed += remove_regular_file(noted) + remove_regular_file(mockups::status_file_temporary(noted));
      }
    }
    std::error_code ignored;
    fs::remove(ledger, ignored);
  }
  return removed;
}

fs::path setting_folder(const ojson& settings, const char* key) {
  const ojson* value = settings_value(settings, key);
  if (!value || !value->is_string()) return {};
  const std::string text = text::strip(value->get<std::string>());
  if (text.empty()) return {};
  const fs::path folder = fs::u8path(text);
  return folder.is_absolute() ? folder : fs::path();
}

}  // namespace

LeftoverFolders leftover_folders(const fs::path& runtime_dir) {
  LeftoverFolders f;
  f.own = {
      {runtime_dir, 1},
      {platform::roaming_dir() / "KestruneAI", 2},
      {platform::roaming_dir() / service::CREDENTIAL_CACHE_DIR, 1},
      {platform::local_dir() / "KestruneAI", 2},
  };
  const std::optional<ojson> settings = read_json_state_file(settings_file(runtime_dir));
  if (settings && settings->is_object()) {
    f.input_dir = setting_folder(*settings, "input_dir");
    f.output_dir = setting_folder(*settings, "output_dir");
  }
  const UsedFolders used = used_folders();
  for (const fs::path& folder : used.inputs)
    if (folder != f.input_dir.lexically_normal()) f.earlier_inputs.push_back(folder);
  for (const fs::path& folder : used.outputs)
    if (folder != f.output_dir.lexically_normal()) f.earlier_outputs.push_back(folder);
  std::vector<fs::path> outputs = f.earlier_outputs;
  if (!f.output_dir.empty()) outputs.insert(outputs.begin(), f.output_dir);
  for (const fs::path& output : outputs) {
    f.own.push_back({output / fs::u8path(std::string(batch::RESUME_DIR_NAME)), 1});
    // The half-price jobs' records and the replies fetched for them.
    f.own.push_back({batch::job_folder_of(output), 0});
  }
  return f;
}

LeftoversRemoved remove_leftovers(const LeftoverFolders& folders) {
  LeftoversRemoved removed;
  // The seller's photos first: they are hidden until this puts them back.
  removed.notices = tools::recover_interrupted_renames_report();
  removed.upload_folders = remove_abandoned_upload_folders();
  // Before the program's own folders are swept: the ledgers lie there.
  removed.temporaries += remove_template_save_leftovers();
  auto any = [](const platform::TempSiblingName&) { return true; };
  for (const auto& own : folders.own) removed.temporaries += platform::remove_abandoned_siblings(own.folder, own.depth, any);
  std::vector<fs::path> inputs = folders.earlier_inputs, outputs = folders.earlier_outputs;
  if (!folders.input_dir.empty()) inputs.insert(inputs.begin(), folders.input_dir);
  if (!folders.output_dir.empty()) outputs.insert(outputs.begin(), folders.output_dir);
  for (const fs::path& input : inputs)
    removed.temporaries +=
        platform::remove_abandoned_siblings(input, 0, [](const platform::TempSiblingName& found) {
          return found.suffix == "tmp" && seller_state_name(found.target);
        });
  for (const fs::path& output : outputs)
    removed.temporaries += platform::remove_abandoned_siblings(output, OUTPUT_DEPTH, made_in_seller_folder);
  return removed;
}

}  // namespace kestrune::entry
