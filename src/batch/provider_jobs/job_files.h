#pragma once
// What a half-price batch keeps on disk so that its results can be fetched
// hours later, after a restart too: the job folder beside the outputs, the
// names of a job's files, the job record, the manifest that ties every
// returned image to the output name reserved for it, the request lines of the
// input file, and the job the window remembers. Nothing here touches the
// network.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

// The two batch interfaces. "OpenAI" serves every provider other than
// "Gemini" ("中转站" included).
enum class BatchProvider { gemini, openai };

// "Gemini" for the Gemini provider, "OpenAI" for every other one.
BatchProvider batch_provider_of(std::string_view provider_setting);
// The provider as the manifest and the job record name it: "Gemini" or "OpenAI".
std::string_view provider_label(BatchProvider provider);

// The folder of a batch's job files, directly inside its output folder.
inline constexpr std::string_view JOB_FOLDER_NAME = "_batch_jobs";
fs::path job_folder_of(const fs::path& output_dir);

// The settings keys of the remembered job.
inline constexpr std::string_view LAST_BATCH_JOB_FILE_KEY = "last_batch_job_file";
inline constexpr std::string_view LAST_BATCH_MANIFEST_FILE_KEY = "last_batch_manifest_file";
inline constexpr std::string_view LAST_BATCH_OUTPUT_DIR_KEY = "last_batch_output_dir";

// "Pelorin_" (Gemini) or "Pelorin_OpenAI_" followed by the local time of
// `when` as "%Y%m%d_%H%M%S".
std::string batch_display_name(BatchProvider provider, std::chrono::system_clock::time_point when);

// The files of one job, named from its display name D, all in the job folder.
struct JobFiles {
  fs::path folder;           // <output>/_batch_jobs
  std::string display_name;  // D
  fs::path job;              // D_job.json
  fs::path manifest;         // D_manifest.json
  fs::path input;            // D_input.jsonl (OpenAI-style only)
  fs::path submitting;       // D_submitting.json: a creation sent but not yet answered
};
JobFiles job_files_named(const fs::path& output_dir, std::string_view display_name);
// How the name of a submission record ends.
inline constexpr std::string_view SUBMITTING_SUFFIX = "_submitting.json";

// The files of a new job: the display name of `when`, or when a file of a job
// of that name (its job file, manifest, input, submission record, state
// snapshot, result or error file) already exists, that name followed by "_2",
// "_3" and so on, so that a second batch in the same second never replaces
// the first one's files. Creates nothing.
JobFiles choose_job_files(const fs::path& output_dir, BatchProvider provider,
                          std::chrono::system_clock::time_point when);

// Names derived from a job file, in the folder that holds it. The job stem is
// the job file's name without its last extension; a derived name replaces
// every "_job" of the stem (a stem without one stays as it is), except the
// state snapshot, which is the whole stem followed by "_latest.json".
fs::path derived_job_file(const fs::path& job_file, std::string_view replacement, std::string_view extension);
fs::path manifest_file_of(const fs::path& job_file);  // "_manifest", ".json"
fs::path output_file_of(const fs::path& job_file);    // "_output", ".jsonl"
fs::path errors_file_of(const fs::path& job_file);    // "_errors", ".jsonl"
fs::path snapshot_file_of(const fs::path& job_file);  // stem + "_latest.json"

// A path as the job files and the settings write it.
std::string path_text(const fs::path& path);

// One task's manifest entry, keys in this order: `custom_id` (OpenAI-style
// only, when given), `output_path`, `product`, `index` (an integer), `format`,
// `background`, `provider`.
struct ManifestTask {
  std::optional<std::string> custom_id;
  fs::path output_path;
  std::string product;
  long long index = 1;
  std::string format;
  std::string background;
  BatchProvider provider = BatchProvider::gemini;
};
ojson manifest_entry(const ManifestTask& task);

// One line of the OpenAI-style input file: `custom_id`, `method` "POST", `url`
// ("/v1/images/edits" with references, else "/v1/images/generations") and
// `body`, in this order.
inline constexpr std::string_view EDITS_ENDPOINT = "/v1/images/edits";
inline constexpr std::string_view GENERATIONS_ENDPOINT = "/v1/images/generations";
ojson input_line(std::string_view custom_id, bool has_references, ojson body);
// The line in the input file's byte form: one line, ", " and ": ", non-ASCII
// kept, ended by CR LF.
std::string input_line_text(const ojson& line);

// The OpenAI-style job record: the batch creation's reply with `provider`
// "OpenAI", `input_file_id`, `manifest_file` and `input_jsonl_file` set after
// its own keys (a key the reply already holds keeps its place and takes the
// new value). The Gemini job record is the reply itself.
ojson openai_job_record(ojson reply, std::string_view input_file_id, const fs::path& manifest_file,
                        const fs::path& input_file);

// Writes a job record, manifest or state snapshot: indent 2, non-ASCII kept,
// CR LF, no final line end, UTF-8 without a byte-order mark; through a
// temporary sibling, flushed and renamed, so an interrupted write leaves the
// earlier version or nothing, never half a record. Creates the folder.
void write_job_json(const fs::path& path, const ojson& data);

// Records a submitted job in the window's settings: the three keys, in order,
// as path texts.
void remember_job(ojson& settings, const fs::path& job_file, const fs::path& manifest_file,
                  const fs::path& output_dir);

// The job file to query, or nothing: `current` when it names an existing
// file; else the remembered `last_batch_job_file` value when it is a
// non-empty text naming an existing file; else the newest "*_job.json"
// directly in the output folder's job folder (equal times keep the order of
// the folder listing; names compare exactly, as Linux compares them). Opens no
// file. A folder that cannot be listed or a time that cannot be read throws
// kestrune::Error.
std::optional<fs::path> latest_batch_job_file(const fs::path& output_dir, const std::optional<fs::path>& current,
                                              const ojson& remembered);

}  // namespace kestrune::batch
