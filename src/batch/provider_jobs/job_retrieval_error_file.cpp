// The error file of an OpenAI-style batch: fetched into the job folder, its
// first lines logged.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_retrieval_internal.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "net/session.h"

namespace kestrune::batch {

// Fetches a batch's error file straight to disk and then logs a short preview read back from that
// file. Each log line here passes through the key-masking log method before it reaches the sink,
// so text that came from the provider is masked too. The download has to be settled before the
// preview reads it. A standard exception from the request, the settling or the preview becomes one
// logged line and does not reach the caller.
void OpenAIQuery::log(std::string_view line) const { sink.log(mask_keys(line, keys)); }

void download_openai_error_file(const OpenAIQuery& query, std::string_view error_file_id) {
  if (error_file_id.empty()) return;
  query.log(own_line("检测到错误文件，正在下载 OpenAI error_file_id：" + name_without_secrets(error_file_id)));
  try {
    net::Request request;
    request.url =
        query.root + "/files/" + id_segment(std::string(error_file_id), "OpenAI 错误文件 id ") + "/content";
    request.headers = query.headers;
    request.timeout = batch_timeouts(query.settings);
    request.body_limit = BATCH_DOWNLOAD_LIMIT;
    const fs::path errors_file = errors_file_of(query.job_file);
    const net::Session session(net::origins_of({query.root}));
    const net::Response reply = session.download_to_file(std::move(request), errors_file);
    if (!reply.ok()) {
      const auto refused = std::make_exception_ptr(Error(fmt::format("HTTP {}: {}", reply.status, reply_detail(reply))));
      query.log(SellerLine("错误文件下载失败：").reason(refused).str());
      return;
    }
    settle_download(errors_file, declared_charset(reply), query.keys);
    query.log(own_line("错误文件已保存：" + path_text(errors_file)));

    std::vector<std::string> preview;
    LineReader reader(errors_file, RESULT_LINE_LIMIT);
    std::string raw;
    bool cut = false;
    // At most 8 lines are read, and a blank one uses up its turn: with 3 blank lines among the
    // first 8, the preview shows 5.
    for (int number = 1; number <= 8 && reader.next(raw, cut); ++number) {
      const std::string line = text::strip(raw);
      if (line.empty()) continue;
      std::string shown;
      try {
        // A line marked as cut skips the parse and is shown as it stands, as is one that is not
        // valid JSON.
        if (std::optional<ojson> parsed = cut ? std::nullopt : parse_json(line)) shown = one_line(*parsed);
      } catch (...) {
        shown.clear();
      }
      preview.push_back(text::prefix(shown.empty() ? line : shown, 1000));
    }
    if (!preview.empty()) query.log("错误文件前几行：" + text::join(preview, " | "));
  } catch (const std::exception& e) {
    query.log(SellerLine("错误文件下载/解析失败：").reason(std::current_exception()).str());
  }
}
}  // namespace kestrune::batch
