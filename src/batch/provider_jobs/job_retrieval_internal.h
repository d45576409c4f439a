#pragma once
// What the parts of a batch's result query share: the job's files, the
// provider's items and their faults, the log lines that mask keys, and the
// downloaded text. Only the retrieval's own sources include it.
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "batch/provider_jobs/job_retrieval.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/json_text.h"
#include "core/url_mask.h"
#include "net/http.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::batch {

inline constexpr std::string_view NOT_FINISHED =
    "任务还没完成，请稍后再查询。软件会继续保持打开，可稍后再次点击“查询结果”。";
// A result line holds one image as base64 at most; a longer line is no line
// the interface writes.
inline constexpr std::size_t RESULT_LINE_LIMIT = net::IMAGE_BODY_LIMIT / 3 * 4 + (std::size_t{1} << 20);

// A fault of one response or result line that the provider made: counted and
// logged, and the run goes on with the next one.
struct ItemFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string one_line(const ojson& value);

// The member `key` of an object when it is set, else null.
const ojson* set_member(const ojson& value, std::string_view key);
const ojson& empty_object();
const ojson& empty_array();
// A set member that must be an object; unset gives the empty object.
const ojson& object_member(const ojson& value, std::string_view key);

// What every line the query logs passes: the keys it holds are masked.
class Reporter {
 public:
  Reporter(JobSink& sink, const ojson& settings) : sink_(sink) {
    std::vector<std::string> held;
    if (settings.is_object() && settings.contains("api_key") && settings["api_key"].is_string())
      held.push_back(settings["api_key"].get<std::string>());
    keys_ = secret_keys(held);
  }
  void log(std::string_view line) const { sink_.log(mask_keys(line, keys_)); }
  void status(std::string_view line) const { sink_.status(mask_keys(line, keys_)); }
  // A line of the query's own: its names, paths and the provider's ids of
  // the job shown as written, keys and addresses in an id excepted.
  void say(std::string_view own_text) const { log(own_line(own_text)); }
  void say_id(std::string_view lead, std::string_view id) const { say(std::string(lead) + name_without_secrets(id)); }
  const std::vector<std::string>& keys() const { return keys_; }
  JobSink& sink() const { return sink_; }

 private:
  JobSink& sink_;
  std::vector<std::string> keys_;
};

// ---- Downloaded text ---------------------------------------------------

// The charset a reply's Content-Type declares, lower-cased; "" when none.
std::string declared_charset(const net::ResponseHead& head);

// A downloaded text made what the job folder keeps: UTF-8 (converted from
// the charset the reply declared) with no key in it. Rewritten through a
// temporary sibling only when something changes.
void settle_download(const fs::path& path, const std::string& charset, const std::vector<std::string>& keys);

// The lines of a file, one at a time, without their line ends.
class LineReader {
 public:
  LineReader(const fs::path& path, std::size_t limit) : path_(path), limit_(limit), buffer_(std::size_t{1} << 20) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_file_error("无法读取文件 " + path.filename().string(), errno);
  }
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False at the end of the file. `cut`: the line was longer than the limit;
  // `line` holds its first `limit` bytes and the rest is passed over.
  bool next(std::string& line, bool& cut) {
    line.clear();
    cut = false;
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        if (!fill()) return any;
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* hit = std::memchr(start, '\n', end_ - pos_);
      const std::size_t length = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - start) : end_ - pos_;
      const std::size_t room = limit_ > line.size() ? limit_ - line.size() : 0;
      if (length > room) cut = true;
      line.append(start, std::min(length, room));
      pos_ += length;
      if (hit) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_file_error("无法读取文件 " + path_.filename().string(), errno);
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  fs::path path_;
  std::size_t limit_;
  std::vector<char> buffer_;
  int fd_ = -1;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A JSON document read from a file without holding its text, nested at most
// MAX_JSON_NESTING deep.
ojson parse_json_file(const fs::path& path);

// One result line as JSON; nothing, and why in `description`, when it is none.
std::optional<ojson> parse_line(const std::string& line, std::string& description);

// ---- Job files -----------------------------------------------------------

ojson read_job_record(const fs::path& job_file);
// The manifest's array; missing, unreadable or faulty counts as empty.
ojson read_manifest(const fs::path& job_file);

// Where a task's image may go: the path the manifest gave, when it lies
// inside the batch's output folder.
struct OutputPath {
  std::optional<fs::path> path;
  std::string refused;  // the text of a path that lies outside
};

OutputPath checked_output_path(const ojson* value, const fs::path& output_folder);

// The line of a sub-task or result line that gave no picture, for our own
// reason: the item, why, and the code.
void log_item_failure(const Reporter& reporter, std::string_view item, std::string_view sentence);
// The same for what the provider said of the item.
void log_provider_failure(const Reporter& reporter, std::string_view item, const std::string& provider_text);
void log_without_path(const Reporter& reporter, std::string_view label, const OutputPath& output);

// The image bytes checked before they are saved.
void verify_item_image(std::string_view bytes);
std::string decode_item_base64(const ojson& data);

// A result the disk refuses (a read-only or full folder) is counted and
// named, and the others are still saved; the job can be queried again.
template <class Results>
void save_or_count(Results& run, std::string_view image, const fs::path& target, const ojson& record,
                   const ojson& settings, std::string_view label) {
  try {
    save_batch_result_image(image, target, record, settings, run.saved, run.reporter.sink());
  } catch (const std::exception&) {
    ++run.unsaved;
    run.reporter.log(own_line(fmt::format("{}未能保存：{}", label, failure_reason(std::current_exception()))));
  }
}

// "，未能保存 N 张" of an end line, when some could not be saved.
std::string unsaved_part(long long unsaved);

// An id as one path segment; "." and ".." would climb the path however they
// are written.
std::string id_segment(const std::string& id, std::string_view what);

// The queries of each interface; `reporter` masks the keys of `settings`.
void query_gemini(const fs::path& job_file, const ojson& settings, const Reporter& reporter);
void query_openai(const fs::path& job_file, const ojson& settings, const Reporter& reporter);

}  // namespace kestrune::batch
