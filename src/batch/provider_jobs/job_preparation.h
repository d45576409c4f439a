#pragma once
// The first phase of a half-price submission: the settings snapshot becomes
// every task of the batch (one per product group and prompt), each with its
// reserved output name, its provider request and its manifest entry. Nothing
// is sent. The requests, several megabytes each with their references
// inline, go to a file as they are made and are never held together in
// memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "batch/provider_jobs/job_files.h"
#include "core/json_text.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

// Where a batch job reports: its log lines and the progress bar. The window
// forwards both to its UI thread; any thread may call them.
class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void log(std::string_view line) = 0;
  // One of the job's own status or summary lines, which carries counts and
  // paths but no failure text of its own; shown as a log line.
  virtual void status(std::string_view line) { log(line); }
  // Sets what is given: the bar's maximum, its value, or both.
  virtual void progress(std::optional<long long> maximum, std::optional<long long> value) = 0;
};

// The wall clock of custom ids and display names; tests fix it.
using BatchClock = std::function<std::chrono::system_clock::time_point()>;
BatchClock system_batch_clock();

// The request list of one batch, in a temporary file of the output folder
// (never inside the job folder, so a batch that ends early leaves no job
// folder) until the submission names it. Removed when it goes unpublished,
// and by a later batch in that folder when its process died. One thread
// at a time.
class RequestFile {
 public:
  // Whether `name` is the target of a request file's temporary
  // ("_batch_requests_<number>"): what a sweep of dead processes' files
  // may take in the output folder.
  static bool temporary_target(std::string_view name);


  explicit RequestFile(const fs::path& output_dir);
  ~RequestFile();
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;

  // Writes the bytes at the end; the file is made on the first call.
  void append(std::string_view bytes);
  // The temporary file (it exists once something was appended).
  const fs::path& path() const;
  std::uint64_t size() const { return size_; }
  // Flushes the file to the disk and moves it to `target` (its folder made
  // with its parents) without ever replacing a file there: a name taken
  // meanwhile throws kestrune::Error and the file stays where it was.
  void publish(const fs::path& target);
  bool published() const { return published_; }

 private:
  struct Temporary;
  std::unique_ptr<Temporary> temporary_;
  fs::path output_dir_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool published_ = false;
};

// A batch ready to be sent.
struct PreparedBatch {
  BatchProvider provider = BatchProvider::gemini;
  fs::path output_dir;
  // One entry per task, in task order (never empty).
  ojson manifest = ojson::array();
  std::size_t task_count = 0;
  // OpenAI-style: the `url` of the first input line, which names the batch's
  // endpoint.
  std::string first_url;
  // OpenAI-style: the input file's lines in their final byte form; publish
  // it as the job's input file. Gemini: the inline request entries
  // ({"request", "metadata"}) as the items of a JSON array, one line,
  // non-ASCII escaped, joined by ", "; the batch body is
  // gemini_batch_body_head + this file + GEMINI_BATCH_BODY_TAIL.
  std::unique_ptr<RequestFile> requests;
};

// {"batch": {"displayName": <name>, "inputConfig": {"requests": {"requests": [
std::string gemini_batch_body_head(std::string_view display_name);
inline constexpr std::string_view GEMINI_BATCH_BODY_TAIL = "]}}}}";

// Prepares the batch of the settings snapshot for `provider`. Reads
// `input_dir`, `output_dir`, `group_mode`, `max_refs` and `format` (required),
// `background`, `prompt_source_mode`, `prompt_rule_entry`, and for
// OpenAI-style also `model` (required), `size`, `quality` and `base_url`.
// Creates one folder per product under the output folder. Logs the task count
// (and the OpenAI-style notices), sets the progress bar's maximum and moves
// its value once per task. Each reference image is read and encoded once per
// product. `stop_flag` is looked at before each product: when set, nothing
// more is done and nothing is returned. With no task it logs
// "没有可提交的半价任务。" and returns nothing. Any failure (a missing setting,
// a reference that cannot be read, a folder that cannot be made) throws; the
// request file is removed on every early end.
std::optional<PreparedBatch> prepare_batch_jobs(const ojson& settings, BatchProvider provider, JobSink& sink,
                                                const std::atomic<bool>& stop_flag,
                                                const BatchClock& clock = system_batch_clock());

}  // namespace kestrune::batch
