#pragma once
// Sending a prepared half-price batch to the provider's batch interface: the
// Gemini interface (one POST with every request inline) or an OpenAI-style
// one (the input file uploaded, then the batch created from it). Each press
// of Start pays for one batch, so a batch the provider accepted must never
// fall out of the records: before the creating POST a submission record
// names the attempt, and the job file replaces it once the provider answered.
// A creation whose answer was lost keeps the record, and the next start in
// that folder looks the batch up at the provider before it pays again
// (job_lookup.h).
#include <atomic>
#include <filesystem>
#include <string_view>
#include <vector>

#include "batch/provider_jobs/job_preparation.h"
#include "core/json_text.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

// Where a submission reports and what it changes in the window.
class JobHost : public JobSink {
 public:
  // The window's stop flag; a stop has effect during the preparation only.
  virtual const std::atomic<bool>& stop_flag() const = 0;
  // Records an accepted job whole: the window's current job file, then the
  // three remembered-job keys of its settings, then the settings saved. A
  // failing save throws; what was set stays set.
  virtual void remember_job(const fs::path& job_file, const fs::path& manifest_file, const fs::path& output_dir) = 0;
  // The end of every submission: Start enabled, then "查询结果" enabled, then
  // Stop disabled.
  virtual void final_buttons() = 0;
  // The end of every result query: "查询结果" enabled while the generation
  // mode is the half-price one, disabled otherwise.
  virtual void refresh_query_button() = 0;
  // Asks the seller a yes-or-no question whose default answer is no; no
  // when nobody can answer.
  virtual bool ask_default_no(std::string_view /*title*/, std::string_view /*question*/) { return false; }
};

// The submission workers; each runs on its own thread, reports only through
// the host and never throws.
void run_gemini_batch_submit(const ojson& settings, JobHost& host, const BatchClock& clock = system_batch_clock());
void run_openai_batch_submit(const ojson& settings, JobHost& host, const BatchClock& clock = system_batch_clock());

// A press of Start in the half-price mode, on a worker of its own: the
// creations of that output folder never confirmed are looked up at the
// provider first. One the provider holds becomes the job and nothing new is
// sent; when the provider holds none of them, the batch of the settings
// (`provider` chooses the interface) is submitted; when the provider could
// not tell, the seller is asked, and the default answer sends nothing.
void run_half_price_start(const ojson& settings, JobHost& host, const BatchClock& clock = system_batch_clock());

// The submission records of creations never confirmed, in the job folder of
// `output_dir`. Opens none; a folder that cannot be listed gives none.
std::vector<fs::path> unconfirmed_submissions(const fs::path& output_dir);

// The question a start asks when the provider could not say whether it holds
// such a creation.
inline constexpr std::string_view UNCONFIRMED_TITLE = "半价任务";
inline constexpr std::string_view UNCONFIRMED_QUESTION =
    "上次提交的半价任务尚未确认是否已被接受，继续提交可能重复计费。仍要提交新任务吗？";

}  // namespace kestrune::batch
