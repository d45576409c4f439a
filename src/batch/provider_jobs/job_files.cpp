/*
 * Names, builds, writes and finds the files of a batch job. A display name made from the provider
 * and the time gives every path in the job folder, and the job file's path alone is enough to
 * derive its companions later. The record builders only assemble JSON; write_job_json puts it on
 * disk, and remember_job notes the paths in the caller's settings. latest_batch_job_file goes the
 * other way, from settings or folder back to a job file.
 */
#include "batch/provider_jobs/job_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_json.h"
#include "core/file_error.h"
#include "core/local_time.h"
#include "core/text.h"

namespace kestrune::batch {

namespace {

constexpr std::string_view JOB_MARK = "_job";
// Has to match the job name that job_files_named gives, or the folder search would pass over the
// jobs written here.
constexpr std::string_view JOB_FILE_SUFFIX = "_job.json";

// Reads the bytes as UTF-8 whatever the platform's narrow encoding is, so non-ASCII names survive.
fs::path u8(std::string_view text) { return fs::u8path(text.begin(), text.end()); }

// Whether anything (a file, a folder, a link, even a dangling one) stands at
// the path. A path that cannot be looked at counts as taken.
bool taken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing path can show up as an error code or as a `not_found` status, so both are tested.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

// Follows links, unlike `taken`: a dangling link is taken as a name but is no existing file.
bool names_existing_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

// The comparison is exact, so "gemini" in lower case gives the OpenAI-style interface.
BatchProvider batch_provider_of(std::string_view provider_setting) {
  return provider_setting == "Gemini" ? BatchProvider::gemini : BatchProvider::openai;
}

std::string_view provider_label(BatchProvider provider) {
  return provider == BatchProvider::gemini ? "Gemini" : "OpenAI";
}

fs::path job_folder_of(const fs::path& output_dir) { return output_dir / u8(JOB_FOLDER_NAME); }

// The name is only as fine as one second, which is why choose_job_files has to look for clashes.
std::string batch_display_name(BatchProvider provider, std::chrono::system_clock::time_point when) {
  return fmt::format("{}{}", provider == BatchProvider::gemini ? "Pelorin_" : "Pelorin_OpenAI_",
                     format_local_time(when, "%Y%m%d_%H%M%S"));
}

JobFiles job_files_named(const fs::path& output_dir, std::string_view display_name) {
  JobFiles files;
  files.folder = job_folder_of(output_dir);
  files.display_name = std::string(display_name);
  auto named = [&](std::string_view suffix) { return files.folder / u8(files.display_name + std::string(suffix)); };
  files.job = named("_job.json");
  files.manifest = named("_manifest.json");
  files.input = named("_input.jsonl");
  files.submitting = named(SUBMITTING_SUFFIX);
  return files;
}

// Tries base, base_2, base_3 until all seven names are free. A leftover result file alone is
// enough to move on, even when its job file is gone. The number becomes part of the display name,
// so the derived names carry it too.
JobFiles choose_job_files(const fs::path& output_dir, BatchProvider provider,
                          std::chrono::system_clock::time_point when) {
  const std::string base = batch_display_name(provider, when);
  for (int n = 1;; ++n) {
    JobFiles files = job_files_named(output_dir, n == 1 ? base : fmt::format("{}_{}", base, n));
    const fs::path in_use[] = {files.job,
                               files.manifest,
                               files.input,
                               files.submitting,
                               snapshot_file_of(files.job),
                               output_file_of(files.job),
                               errors_file_of(files.job)};
    if (std::none_of(std::begin(in_use), std::end(in_use), taken)) return files;
  }
}

// For example D_job.json with "_output" and ".jsonl" gives D_output.jsonl, and a stem a_job_job
// gives a_output_output.
fs::path derived_job_file(const fs::path& job_file, std::string_view replacement, std::string_view extension) {
  const std::string stem = job_file.stem().string();
  return job_file.parent_path() / u8(text::replace_all(stem, JOB_MARK, replacement) + std::string(extension));
}

fs::path manifest_file_of(const fs::path& job_file) { return derived_job_file(job_file, "_manifest", ".json"); }
fs::path output_file_of(const fs::path& job_file) { return derived_job_file(job_file, "_output", ".jsonl"); }
fs::path errors_file_of(const fs::path& job_file) { return derived_job_file(job_file, "_errors", ".jsonl"); }
// Keeps the "_job" of the stem, so D_job.json gives D_job_latest.json. That does not end in
// "_job.json", so the folder search never mistakes a snapshot for a job.
fs::path snapshot_file_of(const fs::path& job_file) {
  return job_file.parent_path() / u8(job_file.stem().string() + "_latest.json");
}

// Writes forward slashes on every platform.
std::string path_text(const fs::path& path) { return path.generic_string(); }

ojson manifest_entry(const ManifestTask& task) {
  ojson entry = ojson::object();
  if (task.custom_id) entry["custom_id"] = *task.custom_id;
  entry["output_path"] = path_text(task.output_path);
  entry["product"] = task.product;
  entry["index"] = task.index;
  entry["format"] = task.format;
  entry["background"] = task.background;
  entry["provider"] = std::string(provider_label(task.provider));
  return entry;
}

ojson input_line(std::string_view custom_id, bool has_references, ojson body) {
  ojson line = ojson::object();
  line["custom_id"] = std::string(custom_id);
  line["method"] = "POST";
  line["url"] = std::string(has_references ? EDITS_ENDPOINT : GENERATIONS_ENDPOINT);
  line["body"] = std::move(body);
  return line;
}

// A line break inside a prompt is escaped by JSON, so the record stays on one line. The line end
// is added here, so callers can simply join the results.
std::string input_line_text(const ojson& line) {
  JsonStyle style;
  style.ensure_ascii = false;
  std::string text = dumps(line, style);
  text += "\r\n";
  return text;
}

ojson openai_job_record(ojson reply, std::string_view input_file_id, const fs::path& manifest_file,
                        const fs::path& input_file) {
  reply["provider"] = std::string(provider_label(BatchProvider::openai));
  reply["input_file_id"] = std::string(input_file_id);
  reply["manifest_file"] = path_text(manifest_file);
  reply["input_jsonl_file"] = path_text(input_file);
  return reply;
}

void write_job_json(const fs::path& path, const ojson& data) {
  atomic_write_json(path, data, JsonFileForm::readable);
}

// Changes only the settings object in memory; saving it is left to the caller.
void remember_job(ojson& settings, const fs::path& job_file, const fs::path& manifest_file,
                  const fs::path& output_dir) {
  settings[std::string(LAST_BATCH_JOB_FILE_KEY)] = path_text(job_file);
  settings[std::string(LAST_BATCH_MANIFEST_FILE_KEY)] = path_text(manifest_file);
  settings[std::string(LAST_BATCH_OUTPUT_DIR_KEY)] = path_text(output_dir);
}

// `remembered` is the single remembered value, not the whole settings. The folder is searched only
// when neither named file exists.
std::optional<fs::path> latest_batch_job_file(const fs::path& output_dir, const std::optional<fs::path>& current,
                                              const ojson& remembered) {
  if (current && names_existing_file(*current)) return current;
  // The type is tested first because `get_ref` throws on a value that is no string.
  if (remembered.is_string()) {
    const fs::path path = u8(remembered.get_ref<const std::string&>());
    if (names_existing_file(path)) return path;
  }
  const fs::path folder = job_folder_of(output_dir);
  std::error_code ec;
  // A missing job folder means there is no job to find, not an error.
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  std::vector<std::pair<fs::path, fs::file_time_type>> found;
  fs::directory_iterator it(folder, ec);
  // `increment(ec)` reports a failure through `ec` and ends the loop just as the last entry does.
  // The check after the loop tells the two apart, so a partial listing is not taken for the whole.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!text::ends_with(path.filename().string(), JOB_FILE_SUFFIX)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const fs::file_time_type time = fs::last_write_time(path, type_ec);
    // Skipping the file could make an older job look like the newest, so an unreadable time stops
    // the search.
    if (type_ec) throw_file_error(fmt::format("无法读取任务文件的修改时间：{}", path_text(path)), type_ec);
    found.emplace_back(path, time);
  }
  if (ec) throw_file_error(fmt::format("无法列出任务文件夹：{}", path_text(folder)), ec);
  if (found.empty()) return std::nullopt;
  // Newest first, and stable: with times 10, 30, 30 the first 30 listed wins.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return found.front().first;
}

}  // namespace kestrune::batch
