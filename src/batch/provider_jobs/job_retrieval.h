#pragma once
// Fetching the results of a half-price batch: the provider is asked for the
// batch named in the job file and, once it has finished, every returned image
// is saved under the output name the manifest reserved for its task.
//
// The user has paid for every image, so one bad item never costs the rest: a
// response or line the provider got wrong (no picture, bad base64, an image
// address that fails, a field of another shape) is counted and logged, and
// the run goes on; only a fault of our own disk ends it. A reply never
// chooses where a file lands: output paths come from the local manifest and
// must lie inside the batch's output folder. Replies of any size (a Gemini
// reply carries every image inline, a result file one image per line) go to
// disk first and are read from there.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch/provider_jobs/job_preparation.h"
#include "batch/provider_jobs/job_submission.h"
#include "core/json_text.h"
#include "net/http.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

// The most a downloaded reply, result or error file may hold.
inline constexpr std::size_t BATCH_DOWNLOAD_LIMIT = std::size_t{2} << 30;  // 2 GiB

// The query workers; each runs on its own thread, reports only through the
// host, never throws, and ends with host.refresh_query_button().
void query_gemini_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host);
void query_openai_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host);

// The list of inlined responses in a Gemini batch reply, searched depth first
// in member order: in an object the keys "inlinedResponses",
// "inlined_responses", "inlineResponses" and "inline_responses" are tried
// first (an array under one of them is the answer, even an empty one), then
// each member; in an array each element. An empty array when nothing is
// found. A value nested deeper than MAX_JSON_NESTING throws kestrune::Error.
const ojson& find_inlined(const ojson& value);

// The output folder of a job: the folder that holds its job folder.
fs::path job_output_folder(const fs::path& job_file);

// Saves one result image under `target` (a path inside the output folder):
// made transparent PNG bytes when the background choice (the record's
// `background` where it has one, else the settings', else "正常") is
// transparent; the folder is made; the bytes go to a temporary sibling that
// takes `target` or, when that is taken, the next free "_2", "_3" name,
// replacing nothing. Adds 1 to `saved`, logs "已保存图片：" and the path, and
// returns it. A fault of the disk throws.
fs::path save_batch_result_image(std::string_view image_bytes, const fs::path& target, const ojson& record,
                                 const ojson& settings, long long& saved, JobSink& sink);

// What the error-file download shares with the OpenAI-style query that calls
// it. `log` masks the keys of the query.
struct OpenAIQuery {
  fs::path job_file;
  std::string root;      // the API root, ending in "/v1"
  net::Headers headers;  // the bearer key, for the root's origin only
  const ojson& settings;
  std::vector<std::string> keys;  // what no file or line may show
  JobSink& sink;
  void log(std::string_view line) const;
};

// Fetches the error file `error_file_id` of a batch into the job's error
// file and logs its first lines; nothing for an empty id. Never throws for an
// ordinary failure: it is logged as "错误文件下载/解析失败：".
void download_openai_error_file(const OpenAIQuery& query, std::string_view error_file_id);

}  // namespace kestrune::batch
