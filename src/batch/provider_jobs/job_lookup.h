#pragma once
// Settling half-price creations whose answer never came. The submission
// record, written before the creating POST, names the attempt: its display
// name and, for OpenAI-style interfaces, the uploaded input file. Before a
// start pays again, the provider's own list of batches is searched for
// either. A batch found becomes the job: its job file is written, the window
// remembers it (so "查询结果" fetches it) and the record goes. A listing that
// went through every page without it says the provider never accepted the
// attempt: the record goes, and a new batch may be sent. A listing that fails
// or cannot be trusted settles nothing: the record stays for the next start.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/provider_jobs/job_submission.h"
#include "core/json_text.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

enum class Settlement {
  found,   // the provider holds the batch; it is now the job
  absent,  // the provider holds no such batch
  unknown  // the provider could not be asked, or its answer not read
};

struct SettledSubmission {
  std::string display_name;
  Settlement outcome = Settlement::unknown;
  std::optional<fs::path> job_file;  // found
  std::string batch;                 // found: the provider's id or name of the batch
};

// The most listing pages one lookup follows: a provider that keeps saying
// "more" settles nothing.
inline constexpr std::size_t MAX_LISTING_PAGES = 20;

// Looks up every unconfirmed submission in the job folder of the settings'
// `output_dir` at the interface the settings name (`provider`, `base_url`,
// `api_key`, `timeout`), in the order of their names, and settles what the
// provider's answer allows. Logs a line for each record (and the reason for
// each it could not settle). A failure of the provider never throws; a fault
// of our own disk does.
std::vector<SettledSubmission> settle_unconfirmed_submissions(const ojson& settings, JobHost& host);

}  // namespace kestrune::batch
