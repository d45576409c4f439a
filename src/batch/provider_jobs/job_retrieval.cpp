#include "batch/provider_jobs/job_retrieval.h"

#include <fcntl.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_http.h"
#include "core/base64_lenient.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/json_truth.h"
#include "core/new_file.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/formats/image_client_endpoints.h"
#include "generation/imaging/image_bytes_format.h"
#include "generation/imaging/result_verify.h"
#include "generation/imaging/transparent_png.h"
#include "net/session.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "net/url.h"
#include "platform/owned_temporaries.h"
#include "records/generation_outcome.h"

namespace kestrune::batch {

namespace {

constexpr std::string_view NOT_FINISHED =
    "任务还没完成，请稍后再查询。软件会继续保持打开，可稍后再次点击“查询结果”。";
// A result line holds one image as base64 at most; a longer line is no line
// the interface writes.
constexpr std::size_t RESULT_LINE_LIMIT = net::IMAGE_BODY_LIMIT / 3 * 4 + (std::size_t{1} << 20);

// A fault of one response or result line that the provider made: counted and
// logged, and the run goes on with the next one.
struct ItemFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string one_line(const ojson& value) { return dumps(value, JsonStyle{.ensure_ascii = false}); }

// The member `key` of an object when it is set, else null.
const ojson* set_member(const ojson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !json_truthy(*it)) return nullptr;
  return &*it;
}

const ojson& empty_object() {
  static const ojson empty = ojson::object();
  return empty;
}

const ojson& empty_array() {
  static const ojson empty = ojson::array();
  return empty;
}

// A set member that must be an object; unset gives the empty object.
const ojson& object_member(const ojson& value, std::string_view key) {
  const ojson* member = set_member(value, key);
  if (!member) return empty_object();
  if (!member->is_object()) throw ItemFault(fmt::format("结果格式无效：{} 不是对象。", key));
  return *member;
}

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
  const std::vector<std::string>& keys() const { return keys_; }
  JobSink& sink() const { return sink_; }

 private:
  JobSink& sink_;
  std::vector<std::string> keys_;
};

// ---- Downloaded text ---------------------------------------------------

// The charset a reply's Content-Type declares, lower-cased; "" when none.
std::string declared_charset(const net::ResponseHead& head) {
  const std::optional<std::string> type = head.header("Content-Type");
  if (!type) return {};
  const std::string lowered = text::lower(*type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  return text::strip_chars(text::strip(value), "\"'");
}

bool is_utf8_name(std::string_view charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8";
}

using Converter = std::unique_ptr<UConverter, void (*)(UConverter*)>;

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter) throw Error(fmt::format("无法识别回复声明的字符编码：{}", name));
  return converter;
}

// Text of a declared charset to UTF-8, in pieces of any size.
class ToUtf8 {
 public:
  explicit ToUtf8(const std::string& charset) : from_(open_converter(charset)), to_(open_converter("UTF-8")) {}

  void convert(std::string_view in, bool flush, std::string& out) {
    // ICU refuses a null source, which an empty view may hold.
    static const char nothing = '\0';
    const char* source = in.empty() ? &nothing : in.data();
    const char* source_end = source + in.size();
    std::array<char, 1 << 16> buffer;
    for (;;) {
      char* target = buffer.data();
      UErrorCode status = U_ZERO_ERROR;
      ucnv_convertEx(to_.get(), from_.get(), &target, buffer.data() + buffer.size(), &source, source_end,
                     pivot_.data(), &pivot_source_, &pivot_target_, pivot_.data() + pivot_.size(), first_, flush,
                     &status);
      first_ = false;
      out.append(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
      if (status == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(status)) throw Error(fmt::format("回复的文字无法转换为 UTF-8：{}", u_errorName(status)));
      return;
    }
  }

 private:
  Converter from_;
  Converter to_;
  std::array<UChar, 4096> pivot_{};
  UChar* pivot_source_ = pivot_.data();
  UChar* pivot_target_ = pivot_.data();
  bool first_ = true;
};

// Masks keys in text that arrives in pieces: the tail that could begin a key
// is held back until the next piece.
class KeyMasker {
 public:
  explicit KeyMasker(const std::vector<std::string>& keys) : keys_(keys) {
    for (const auto& key : keys) hold_ = std::max(hold_, key.size());
    if (hold_ > 0) --hold_;
  }
  // The text ready to be written.
  std::string feed(std::string_view piece) {
    carry_.append(piece);
    masked_ = mask_keys_in_place(carry_, keys_) || masked_;
    if (carry_.size() <= hold_) return {};
    std::string ready = carry_.substr(0, carry_.size() - hold_);
    carry_.erase(0, carry_.size() - hold_);
    return ready;
  }
  std::string finish() { return std::exchange(carry_, {}); }
  bool masked() const { return masked_; }

 private:
  const std::vector<std::string>& keys_;
  std::size_t hold_ = 0;
  std::string carry_;
  bool masked_ = false;
};

template <typename Piece>
void read_pieces(const fs::path& path, Piece&& piece) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("无法读取下载的文件 " + path.filename().string(), errno);
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw_file_error("无法读取下载的文件 " + path.filename().string(), err);
    }
    if (n == 0) break;
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

// A downloaded text made what the job folder keeps: UTF-8 (converted from
// the charset the reply declared) with no key in it. Rewritten through a
// temporary sibling only when something changes.
void settle_download(const fs::path& path, const std::string& charset, const std::vector<std::string>& keys) {
  const bool utf8 = is_utf8_name(charset);
  if (utf8) {
    KeyMasker probe(keys);
    read_pieces(path, [&](std::string_view piece) { probe.feed(piece); });
    probe.finish();
    if (!probe.masked()) return;
  }
  std::optional<ToUtf8> converter;
  if (!utf8) converter.emplace(charset);
  platform::TempSibling temporary(path, "tmp");
  const int fd = temporary.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw_file_error("无法写入文件 " + path.filename().string(), errno);
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_file_error("无法写入文件 " + path.filename().string(), n < 0 ? errno : EIO);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  KeyMasker masker(keys);
  std::string converted;
  try {
    read_pieces(path, [&](std::string_view piece) {
      if (converter) {
        converted.clear();
        converter->convert(piece, false, converted);
        piece = converted;
      }
      write_all(masker.feed(piece));
    });
    if (converter) {
      converted.clear();
      converter->convert({}, true, converted);
      write_all(masker.feed(converted));
    }
    write_all(masker.finish());
    if (::fsync(fd) != 0) throw_file_error("无法写入文件 " + path.filename().string(), errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_file_error("无法写入文件 " + path.filename().string(), errno);
  if (temporary.publish([&] { return ::rename(temporary.c_str(), path.c_str()); }) != 0)
    throw_file_error("无法保存文件 " + path.filename().string(), errno);
}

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

// Replies carry their images as JSON strings of megabytes. The JSON reader
// takes such a string one character at a time, so it is lifted out first: a
// plain ASCII string (no escape, no control character) of LIFT_LENGTH bytes
// or more is stored aside as it is, which is exactly its value, and a short
// marker stands in its place; the reader parses the rest, and the strings are
// put back into the parsed value. A text that already holds the marker's name
// is parsed as it is.
constexpr std::size_t LIFT_LENGTH = 4096;
constexpr std::string_view LIFT_MARK = "kestrune-lifted-";

class StringLifter {
 public:
  void feed(std::string_view piece) {
    const char* p = piece.data();
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
      if (!in_string_) {
        const void* quote = std::memchr(p + i, '"', n - i);
        const std::size_t end = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - p) : n;
        reduced_.append(p + i, end - i);
        if (!quote) return;
        in_string_ = true;
        plain_ = true;
        escape_ = false;
        current_.clear();
        i = end + 1;
        continue;
      }
      if (escape_) {
        current_.push_back(p[i++]);
        escape_ = false;
        continue;
      }
      std::size_t k = i;
      while (k < n) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        if (c == '"' || c == '\\') break;
        if (c < 0x20 || c >= 0x7f) plain_ = false;
        ++k;
      }
      current_.append(p + i, k - i);
      if (k == n) return;
      if (p[k] == '\\') {
        current_.push_back('\\');
        escape_ = true;
        plain_ = false;
      } else {
        close();
      }
      i = k + 1;
    }
  }

  // The parsed value with the lifted strings back in place; nothing when the
  // text is no JSON or cannot be lifted (the caller parses it whole).
  std::optional<ojson> parse(std::string& description, bool& unliftable) {
    unliftable = false;
    std::size_t marks = 0;
    for (std::size_t at = reduced_.find(LIFT_MARK); at != std::string::npos; at = reduced_.find(LIFT_MARK, at + 1))
      ++marks;
    if (in_string_ || marks != lifted_.size()) {
      unliftable = true;
      return std::nullopt;
    }
    if (!json_nesting_within(reduced_)) {
      description = "JSON 嵌套层数过深。";
      return std::nullopt;
    }
    ojson value;
    try {
      value = ojson::parse(reduced_);
    } catch (const ojson::exception& e) {
      description = e.what();
      return std::nullopt;
    }
    if (!lifted_.empty() && !restore(value)) {
      unliftable = true;
      return std::nullopt;
    }
    return value;
  }

 private:
  void close() {
    in_string_ = false;
    if (plain_ && current_.size() >= LIFT_LENGTH) {
      reduced_ += fmt::format("\"\\u0000{}{}\"", LIFT_MARK, lifted_.size());
      lifted_.push_back(std::move(current_));
      current_ = std::string();
    } else {
      reduced_.push_back('"');
      reduced_ += current_;
      reduced_.push_back('"');
    }
  }

  bool restore(ojson& value) {
    if (value.is_string()) {
      std::string& text = value.get_ref<std::string&>();
      if (text.size() > LIFT_MARK.size() && text[0] == '\0' && text.compare(1, LIFT_MARK.size(), LIFT_MARK) == 0) {
        const auto index = text::parse_int(std::string_view(text).substr(1 + LIFT_MARK.size()));
        if (!index || *index < 0 || static_cast<std::size_t>(*index) >= lifted_.size()) return false;
        text = std::move(lifted_[static_cast<std::size_t>(*index)]);
      }
      return true;
    }
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (text::contains(it.key(), LIFT_MARK)) return false;
        if (!restore(it.value())) return false;
      }
    } else if (value.is_array()) {
      for (ojson& element : value)
        if (!restore(element)) return false;
    }
    return true;
  }

  std::string reduced_;
  std::vector<std::string> lifted_;
  std::string current_;
  bool in_string_ = false;
  bool plain_ = true;
  bool escape_ = false;
};

// A file that goes when the scope ends.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A JSON document read from a file without holding its text, nested at most
// MAX_JSON_NESTING deep.
ojson parse_json_file(const fs::path& path) {
  {
    StringLifter lifter;
    read_pieces(path, [&](std::string_view piece) { lifter.feed(piece); });
    std::string description;
    bool unliftable = false;
    if (std::optional<ojson> value = lifter.parse(description, unliftable)) return std::move(*value);
    if (!unliftable) throw Error(fmt::format("回复不是有效的 JSON：{}", description));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_file_error("无法读取文件 " + path.filename().string(), errno);
  try {
    return ojson::parse(in, [](int depth, ojson::parse_event_t, ojson&) {
      if (depth > MAX_JSON_NESTING) throw Error("回复的 JSON 嵌套层数过深。");
      return true;
    });
  } catch (const ojson::exception& e) {
    throw Error(fmt::format("回复不是有效的 JSON：{}", e.what()));
  }
}

// ---- Job files -----------------------------------------------------------

ojson read_job_record(const fs::path& job_file) {
  const std::optional<std::string> bytes = read_file_bytes(job_file);
  if (!bytes) throw Error(fmt::format("无法读取任务文件：{}", path_text(job_file)));
  std::optional<ojson> record = parse_json(*bytes);
  if (!record) throw Error(fmt::format("任务文件不是有效的 JSON：{}", path_text(job_file)));
  return std::move(*record);
}

// The manifest's array; missing, unreadable or faulty counts as empty.
ojson read_manifest(const fs::path& job_file) {
  const std::optional<std::string> bytes = read_file_bytes(manifest_file_of(job_file));
  if (!bytes) return ojson::array();
  std::optional<ojson> manifest = parse_json(*bytes);
  if (!manifest || !manifest->is_array()) return ojson::array();
  return std::move(*manifest);
}

// Where a task's image may go: the path the manifest gave, when it lies
// inside the batch's output folder.
struct OutputPath {
  std::optional<fs::path> path;
  std::string refused;  // the text of a path that lies outside
};

OutputPath checked_output_path(const ojson* value, const fs::path& output_folder) {
  OutputPath out;
  if (!value || !value->is_string()) return out;
  const std::string& text = value->get_ref<const std::string&>();
  const fs::path path = fs::u8path(text);
  if (path_within(path, output_folder) && resolved_path_or_absolute(path) != resolved_path_or_absolute(output_folder))
    out.path = path;
  else
    out.refused = text;
  return out;
}

// The line of a sub-task or result line that gave no picture, for our own
// reason: the item, why, and the code.
void log_item_failure(const Reporter& reporter, std::string_view item, std::string_view sentence) {
  reporter.log(failure_line(text::strip(item), sentence, error_code(sentence)));
}

// The same for what the provider said of the item.
void log_provider_failure(const Reporter& reporter, std::string_view item, const std::string& provider_text) {
  reporter.log(failure_line(text::strip(item), std::make_exception_ptr(Error(provider_text))));
}

void log_without_path(const Reporter& reporter, std::string_view label, const OutputPath& output) {
  if (!output.refused.empty())
    reporter.log(fmt::format("{}的保存路径不在输出文件夹内，未保存：{}", label, output.refused));
}

// The image bytes checked before they are saved.
void verify_item_image(std::string_view bytes) {
  try {
    verify_result_image_bytes(bytes);
  } catch (const std::exception&) {
    throw ItemFault("返回的数据不是完整的图片。");
  }
}

std::string decode_item_base64(const ojson& data) {
  if (!data.is_string()) throw ItemFault("结果格式无效：图片数据不是文本。");
  std::optional<std::string> bytes = base64_decode_lenient(data.get_ref<const std::string&>());
  if (!bytes) throw ItemFault("图片数据无法解码：base64 填充不正确。");
  return std::move(*bytes);
}

// The end of every query: its failure in one line, then the button.
template <typename Body>
void run_query(const ojson& settings, JobHost& host, Body&& body) {
  const Reporter reporter(host, settings);
  try {
    body(reporter);
  } catch (const std::exception&) {
    // The reason in words before the code: the log would turn the
    // failure's own text into its code alone.
    reporter.log("查询结果失败：" + failure_reason(std::current_exception()));
  } catch (...) {
    reporter.log("查询结果失败：未知错误");
  }
  try {
    host.refresh_query_button();
  } catch (...) {
    // The window is going; its button with it.
  }
}

// ---- Gemini --------------------------------------------------------------

std::string gemini_batch_name(const ojson& job) {
  if (!job.is_object()) throw Error(fmt::format("任务文件不是对象：{}", one_line(job)));
  const ojson* name = set_member(job, "name");
  if (!name) {
    const ojson* metadata = set_member(job, "metadata");
    if (metadata && !metadata->is_object()) throw Error("任务文件的 metadata 不是对象。");
    if (metadata) name = set_member(*metadata, "name");
  }
  if (!name) throw Error("job.json 里没有找到任务 name。");
  return json_text(*name);
}

std::vector<std::string> member_names(const ojson* value) {
  std::vector<std::string> names;
  if (value && value->is_object())
    for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
  return names;
}

void gemini_diagnostics(const ojson& reply, const fs::path& snapshot, const Reporter& reporter) {
  reporter.log("任务已完成，但没有找到 inlinedResponses 图片结果。已保存 latest.json。");
  reporter.log("latest.json 路径：" + path_text(snapshot));
  reporter.log("本版已按正确接口字段提交图片请求：generationConfig.responseModalities=[TEXT, IMAGE]。");
  reporter.log("如果这里仍然没有图，通常是该模型当前不支持半价图片输出，或返回结构在 latest.json 的其他字段里。");
  try {
    const ojson* response = reply.is_object() && reply.contains("response") ? &reply["response"] : nullptr;
    const ojson* metadata = reply.is_object() && reply.contains("metadata") ? &reply["metadata"] : nullptr;
    reporter.log(fmt::format("调试信息：top_keys={} response_keys={} metadata_keys={}", one_line(member_names(&reply)),
                             one_line(member_names(response)), one_line(member_names(metadata))));
    if (const ojson* error = set_member(reply, "error"))
      reporter.log("错误详情：" + text::prefix(one_line(*error), 1000));
    reporter.log("latest.json前1000字符：" + text::prefix(one_line(reply), 1000));
  } catch (...) {
    // The hints above are what the user needs; the rest is a bonus.
  }
}

// A result the disk refuses (a read-only or full folder) is counted and
// named, and the others are still saved; the job can be queried again.
template <class Results>
void save_or_count(Results& run, std::string_view image, const fs::path& target, const ojson& record,
                   const ojson& settings, std::string_view label) {
  try {
    save_batch_result_image(image, target, record, settings, run.saved, run.reporter.sink());
  } catch (const std::exception&) {
    ++run.unsaved;
    run.reporter.log(fmt::format("{}未能保存：{}", own_text(label), failure_reason(std::current_exception())));
  }
}

// "，未能保存 N 张" of an end line, when some could not be saved.
std::string unsaved_part(long long unsaved) {
  return unsaved > 0 ? fmt::format("，未能保存 {} 张", unsaved) : std::string();
}

// What the Gemini responses share: the manifest, its paths, the counters.
struct GeminiResults {
  const ojson& settings;
  const Reporter& reporter;
  fs::path output_folder;
  ojson manifest;
  std::set<std::string> manifest_paths;
  long long saved = 0;
  long long errors = 0;
  long long unsaved = 0;  // images that came but could not be written
};

void gemini_response(GeminiResults& run, const ojson& element, std::size_t p) {
  const std::string label = fmt::format("第 {} 个子任务", p);
  if (!element.is_object()) throw ItemFault("结果格式无效：不是 JSON 对象。");
  const ojson* positional = p <= run.manifest.size() ? &run.manifest[p - 1] : nullptr;
  if (positional && !positional->is_object()) throw ItemFault("结果格式无效：对应的清单项不是对象。");
  const ojson* own = set_member(element, "metadata");
  if (own && !own->is_object()) throw ItemFault("结果格式无效：metadata 不是对象。");
  const ojson& meta = own ? *own : positional ? *positional : empty_object();

  // The echoed path counts only when it is one the manifest reserved.
  const ojson* path_value = set_member(meta, "output_path");
  if (own && path_value && !(path_value->is_string() && run.manifest_paths.count(path_value->get<std::string>())))
    path_value = nullptr;
  if (!path_value && positional) path_value = set_member(*positional, "output_path");
  const OutputPath output = checked_output_path(path_value, run.output_folder);

  if (const ojson* error = set_member(element, "error")) {
    ++run.errors;
    run.reporter.log(fmt::format("{}错误：{}", label, one_line(*error)));
    return;
  }
  const ojson* content = set_member(element, "response");
  if (!content) content = set_member(object_member(element, "output"), "response");
  if (!content) {
    ++run.errors;
    run.reporter.log(label + "没有 response。");
    return;
  }
  if (!content->is_object()) throw ItemFault("结果格式无效：response 不是对象。");

  std::string image;
  std::vector<std::string> texts;
  const ojson* candidates = content->contains("candidates") ? &(*content)["candidates"] : &empty_array();
  if (!candidates->is_array()) throw ItemFault("结果格式无效：candidates 不是数组。");
  for (const ojson& candidate : *candidates) {
    if (!candidate.is_object()) throw ItemFault("结果格式无效：candidate 不是对象。");
    const ojson& parts_holder = object_member(candidate, "content");
    const ojson* parts = parts_holder.contains("parts") ? &parts_holder["parts"] : &empty_array();
    if (!parts->is_array()) throw ItemFault("结果格式无效：parts 不是数组。");
    for (const ojson& part : *parts) {
      if (!part.is_object()) throw ItemFault("结果格式无效：part 不是对象。");
      if (const ojson* text_value = set_member(part, "text")) texts.push_back(text::prefix(json_text(*text_value), 200));
      const ojson* inline_data = set_member(part, "inlineData");
      if (!inline_data) inline_data = set_member(part, "inline_data");
      if (!inline_data) continue;
      if (!inline_data->is_object()) throw ItemFault("结果格式无效：inlineData 不是对象。");
      if (const ojson* data = set_member(*inline_data, "data")) {
        image = decode_item_base64(*data);
        break;
      }
    }
    if (!image.empty()) break;
  }

  if (!image.empty() && output.path) {
    verify_item_image(image);
    save_or_count(run, image, *output.path, meta, run.settings, label);
    return;
  }
  ++run.errors;
  if (!image.empty() && !output.refused.empty()) {
    log_without_path(run.reporter, label, output);
  } else if (!texts.empty()) {
    run.reporter.log(fmt::format("{}只返回文本，没有图片：{}", label, text::join(texts, " | ")));
  } else {
    log_item_failure(run.reporter, label, "没有解析到图片。");
  }
}

void query_gemini(const fs::path& job_file, const ojson& settings, const Reporter& reporter) {
  const ojson job = read_job_record(job_file);
  const std::string name = gemini_batch_name(job);
  std::string base = required_text_setting(settings, "base_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string api_key = required_text_setting(settings, "api_key");
  const net::Timeouts timeouts = batch_timeouts(settings);
  if (!valid_gemini_batch_name(name)) throw Error("job.json 里的任务 name 无效：" + name);

  net::Request request;
  request.url = base + "/" + name;
  // The key goes in a header to the configured origin only, never in the
  // address.
  request.headers = {{"x-goog-api-key", api_key}};
  request.timeout = timeouts;
  request.body_limit = BATCH_DOWNLOAD_LIMIT;
  const net::Session session(net::origins_of({request.url}));

  reporter.log("查询任务：" + name);
  const fs::path snapshot = snapshot_file_of(job_file);
  // Every image of the batch comes inline: the reply goes to disk, not to memory.
  const RemovedAtEnd reply_file{platform::temp_sibling_path(snapshot, "part")};
  const net::Response head = session.download_to_file(std::move(request), reply_file.path);
  if (!head.ok()) throw Error(fmt::format("查询失败 HTTP {}: {}", head.status, reply_detail(head)));
  settle_download(reply_file.path, declared_charset(head), reporter.keys());
  const ojson reply = parse_json_file(reply_file.path);
  {
    std::error_code ec;
    fs::remove(reply_file.path, ec);
  }
  write_job_json(snapshot, reply);

  if (!reply.is_object()) throw Error(fmt::format("查询回复不是对象：{}", text::prefix(one_line(reply), 200)));
  if (!set_member(reply, "done")) {
    reporter.log(NOT_FINISHED);
    return;
  }
  const ojson* metadata = set_member(reply, "metadata");
  if (metadata && !metadata->is_object()) throw Error("查询回复的 metadata 不是对象。");
  const ojson* state_value = metadata ? set_member(*metadata, "state") : nullptr;
  if (!state_value) state_value = set_member(reply, "state");
  const std::string state = state_value ? json_text(*state_value) : std::string("未知");
  const ojson* counts = metadata ? set_member(*metadata, "batchStats") : nullptr;
  if (!counts) counts = set_member(reply, "batchStats");
  reporter.log(fmt::format("任务状态：{}  统计：{}", state, one_line(counts ? *counts : empty_object())));

  if (state == "JOB_STATE_FAILED" || state == "JOB_STATE_CANCELLED" || state == "JOB_STATE_EXPIRED") {
    reporter.log("任务没有成功，请查看 latest.json 里的 error 字段。");
    if (const ojson* error = set_member(reply, "error")) reporter.log("错误详情：" + one_line(*error));
    return;
  }
  const ojson& responses = find_inlined(reply);
  if (responses.empty()) {
    gemini_diagnostics(reply, snapshot, reporter);
    return;
  }

  GeminiResults run{settings, reporter, job_output_folder(job_file), read_manifest(job_file), {}};
  for (const ojson& entry : run.manifest)
    if (const ojson* path = set_member(entry, "output_path"); path && path->is_string())
      run.manifest_paths.insert(path->get<std::string>());
  std::size_t p = 0;
  for (const ojson& element : responses) {
    ++p;
    try {
      gemini_response(run, element, p);
    } catch (const ItemFault& fault) {
      ++run.errors;
      log_item_failure(reporter, fmt::format("第 {} 个子任务", p), fault.what());
    }
  }
  reporter.status(fmt::format("结果下载完成：保存 {} 张图片，子任务错误/无图 {} 个{}。", run.saved, run.errors,
                              unsaved_part(run.unsaved)));
}

const ojson* search_inlined(const ojson& value, int depth) {
  if (depth > MAX_JSON_NESTING) throw Error("回复的 JSON 嵌套层数过深。");
  if (value.is_object()) {
    for (std::string_view key : {"inlinedResponses", "inlined_responses", "inlineResponses", "inline_responses"}) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_array()) return &*it;
    }
    for (const auto& member : value) {
      const ojson* found = search_inlined(member, depth + 1);
      if (found && !found->empty()) return found;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      const ojson* found = search_inlined(element, depth + 1);
      if (found && !found->empty()) return found;
    }
  }
  return nullptr;
}

// ---- OpenAI-style --------------------------------------------------------

// An id as one path segment; "." and ".." would climb the path however they
// are written.
std::string id_segment(const std::string& id, std::string_view what) {
  if (id == "." || id == "..") throw Error(fmt::format("{}无法用作查询地址：{}", what, id));
  return net::percent_encode(id);
}

// The image an entry names by address, fetched without any key.
std::string fetch_result_image(const std::string& url, const net::Timeouts& timeouts) {
  if (!net::is_secure_or_loopback_url(url))
    throw ItemFault("图片地址不可用（只接受 https 或本机地址）：" + mask_url_secrets(url));
  net::Request request;
  request.url = url;
  request.timeout = timeouts;
  request.body_limit = net::IMAGE_BODY_LIMIT;
  request.on_redirect = [](const std::string&, const std::string& to) {
    if (!net::is_secure_or_loopback_url(to)) throw Error("图片地址重定向到不可用的地址。");
  };
  net::Response reply;
  try {
    reply = net::Session().send(std::move(request));
  } catch (const std::exception& e) {
    throw ItemFault(fmt::format("图片下载失败：{}", e.what()));
  }
  if (reply.status >= 400 && reply.status <= 599) throw ItemFault(fmt::format("图片下载失败 HTTP {}", reply.status));
  return std::move(reply.body);
}

// The whole-number value of a status code, as int() reads it.
long long status_value(const ojson& code) {
  if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
  if (code.is_number_integer()) return code.get<long long>();
  if (code.is_number_float()) return static_cast<long long>(code.get<double>());
  if (code.is_string()) {
    if (const auto parsed = text::parse_int(text::strip(code.get_ref<const std::string&>()))) return *parsed;
  }
  throw ItemFault("结果格式无效：status_code 不是整数。");
}

struct OpenAIResults {
  const OpenAIQuery& query;
  const Reporter& reporter;
  net::Timeouts timeouts;
  fs::path output_folder;
  std::unordered_map<std::string, ojson> manifest;
  long long saved = 0;
  long long errors = 0;
  long long unsaved = 0;  // images that came but could not be written
};

std::optional<ojson> parse_line(const std::string& line, std::string& description) {
  {
    StringLifter lifter;
    lifter.feed(line);
    bool unliftable = false;
    std::optional<ojson> value = lifter.parse(description, unliftable);
    if (!unliftable) return value;
  }
  if (!json_nesting_within(line)) {
    description = "JSON 嵌套层数过深。";
    return std::nullopt;
  }
  try {
    return ojson::parse(line);
  } catch (const ojson::exception& e) {
    description = e.what();
    return std::nullopt;
  }
}

// One result line; the label of its messages is set as soon as it is known.
void openai_line(OpenAIResults& run, const ojson& line, std::size_t number, std::string& label) {
  if (!line.is_object()) throw ItemFault("结果格式无效：不是 JSON 对象。");
  const ojson* id_value = set_member(line, "custom_id");
  const std::string custom_id = id_value ? json_text(*id_value) : std::string();
  label = "子任务 " + (custom_id.empty() ? std::to_string(number) : custom_id) + " ";
  const auto entry = run.manifest.find(custom_id);
  const ojson* record = entry == run.manifest.end() ? nullptr : &entry->second;
  const OutputPath output =
      checked_output_path(record ? set_member(*record, "output_path") : nullptr, run.output_folder);

  if (const ojson* error = set_member(line, "error")) {
    ++run.errors;
    log_provider_failure(run.reporter, label, text::prefix(one_line(*error), 1000));
    return;
  }
  const ojson& response = object_member(line, "response");
  const ojson& body = object_member(response, "body");
  if (const ojson* code = set_member(response, "status_code"); code && status_value(*code) >= 400) {
    ++run.errors;
    log_provider_failure(run.reporter, label,
                         fmt::format("HTTP {}: {}", json_text(*code), text::prefix(one_line(body), 1000)));
    return;
  }
  std::string image;
  if (const ojson* data = set_member(body, "data")) {
    if (!data->is_array()) throw ItemFault("结果格式无效：data 不是数组。");
    const ojson& first = json_truthy((*data)[0]) ? (*data)[0] : empty_object();
    if (!first.is_object()) throw ItemFault("结果格式无效：图片项不是对象。");
    if (const ojson* b64 = set_member(first, "b64_json")) {
      image = decode_item_base64(*b64);
    } else if (const ojson* url = set_member(first, "url"); url && output.path) {
      // Fetched only when there is a name to save it under.
      if (!url->is_string()) throw ItemFault("结果格式无效：url 不是文本。");
      image = fetch_result_image(url->get<std::string>(), run.timeouts);
    }
  }
  if (!image.empty() && output.path) {
    verify_item_image(image);
    save_or_count(run, image, *output.path, *record, run.query.settings, label);
    return;
  }
  ++run.errors;
  if (!output.refused.empty()) {
    log_without_path(run.reporter, label, output);
  } else {
    log_item_failure(run.reporter, label, "没有解析到图片。");
  }
}

void read_result_lines(OpenAIResults& run, const fs::path& result_file) {
  LineReader reader(result_file, RESULT_LINE_LIMIT);
  std::string raw;
  bool cut = false;
  std::size_t number = 0;
  while (reader.next(raw, cut)) {
    ++number;
    if (cut) {
      ++run.errors;
      log_item_failure(run.reporter, fmt::format("第 {} 行", number),
                       std::string_view(fmt::format("结果解析失败：这一行超过 {} 字节。", RESULT_LINE_LIMIT)));
      continue;
    }
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    std::string description;
    std::optional<ojson> parsed = parse_line(line, description);
    if (!parsed) {
      ++run.errors;
      log_item_failure(run.reporter, fmt::format("第 {} 行", number), std::string_view("结果解析失败：" + description));
      continue;
    }
    std::string label = fmt::format("第 {} 行", number);
    try {
      openai_line(run, *parsed, number, label);
    } catch (const ItemFault& fault) {
      ++run.errors;
      log_item_failure(run.reporter, label, fault.what());
    }
  }
}

void query_openai(const fs::path& job_file, const ojson& settings, const Reporter& reporter) {
  const ojson job = read_job_record(job_file);
  if (!job.is_object()) throw Error(fmt::format("任务文件不是对象：{}", one_line(job)));
  const ojson* id_value = set_member(job, "id");
  if (!id_value) throw Error("job.json 里没有找到 OpenAI 任务 id。");
  const std::string batch_id = json_text(*id_value);

  std::optional<std::string> base_url;
  if (settings.is_object() && settings.contains("base_url") && settings["base_url"].is_string())
    base_url = settings["base_url"].get<std::string>();
  const OpenAIQuery query{job_file,
                          openai_batch_root(base_url),
                          {{"Authorization", "Bearer " + required_text_setting(settings, "api_key")}},
                          settings,
                          reporter.keys(),
                          reporter.sink()};
  const net::Timeouts timeouts = batch_timeouts(settings);
  const std::string batch_path = "/batches/" + id_segment(batch_id, "OpenAI 任务 id ");
  // The key goes to the API root's own origin only.
  const net::Session session(net::origins_of({query.root}));

  reporter.log("查询OpenAI任务：" + batch_id);
  net::Request status;
  status.url = query.root + batch_path;
  status.headers = query.headers;
  status.timeout = timeouts;
  net::Response reply = session.send(std::move(status));
  if (!reply.ok()) throw Error(fmt::format("查询失败 HTTP {}: {}", reply.status, reply_detail(reply)));
  mask_keys_in_place(reply.body, reporter.keys());
  const ojson batch = reply.json();
  write_job_json(snapshot_file_of(job_file), batch);
  if (!batch.is_object()) throw Error(fmt::format("查询回复不是对象：{}", text::prefix(one_line(batch), 200)));

  const ojson* status_value = set_member(batch, "status");
  const std::string state = status_value ? json_text(*status_value) : std::string("unknown");
  const ojson* counts = set_member(batch, "request_counts");
  reporter.log(fmt::format("OpenAI 任务状态：{}  统计：{}", state, one_line(counts ? *counts : empty_object())));
  const ojson* error_file = set_member(batch, "error_file_id");
  const std::string error_file_id = error_file ? json_text(*error_file) : std::string();

  if (state == "validating" || state == "in_progress" || state == "finalizing" || state == "cancelling") {
    reporter.log(NOT_FINISHED);
    return;
  }
  if (state == "failed" || state == "expired" || state == "cancelled") {
    reporter.log("任务没有成功，请查看 latest.json 里的 errors / error_file_id。");
    if (const ojson* errors = set_member(batch, "errors"))
      reporter.log("错误详情：" + text::prefix(one_line(*errors), 1200));
    download_openai_error_file(query, error_file_id);
    return;
  }
  const ojson* output_file = set_member(batch, "output_file_id");
  if (!output_file) {
    reporter.log("任务已完成，但没有 output_file_id，说明所有子任务都失败了。正在下载 error_file_id 查看真实原因。");
    download_openai_error_file(query, error_file_id);
    return;
  }
  const std::string output_file_id = json_text(*output_file);
  reporter.log("准备下载OpenAI结果文件：" + output_file_id);
  net::Request download;
  download.url = query.root + "/files/" + id_segment(output_file_id, "OpenAI 结果文件 id ") + "/content";
  download.headers = query.headers;
  download.timeout = timeouts;
  download.body_limit = BATCH_DOWNLOAD_LIMIT;
  const fs::path result_file = output_file_of(job_file);
  const net::Response downloaded = session.download_to_file(std::move(download), result_file);
  if (!downloaded.ok())
    throw Error(fmt::format("下载结果文件失败 HTTP {}: {}", downloaded.status, reply_detail(downloaded)));
  settle_download(result_file, declared_charset(downloaded), reporter.keys());

  OpenAIResults run{query, reporter, timeouts, job_output_folder(job_file), {}};
  for (ojson& entry : read_manifest(job_file))
    if (entry.is_object()) {
      const ojson* id = entry.contains("custom_id") ? &entry["custom_id"] : nullptr;
      std::string key = id && json_truthy(*id) ? json_text(*id) : std::string();
      run.manifest.insert_or_assign(std::move(key), std::move(entry));
    }
  read_result_lines(run, result_file);
  if (!error_file_id.empty()) reporter.log("如有失败子任务，可另外查看 error_file_id：" + error_file_id);
  reporter.status(fmt::format("OpenAI 结果下载完成：保存 {} 张图片，子任务错误/无图 {} 个{}。", run.saved, run.errors,
                              unsaved_part(run.unsaved)));
}

}  // namespace

const ojson& find_inlined(const ojson& value) {
  const ojson* found = search_inlined(value, 0);
  return found ? *found : empty_array();
}

fs::path job_output_folder(const fs::path& job_file) { return job_file.parent_path().parent_path(); }

fs::path save_batch_result_image(std::string_view image_bytes, const fs::path& target, const ojson& record,
                                 const ojson& settings, long long& saved, JobSink& sink) {
  const ojson* choice = nullptr;
  if (record.is_object() && record.contains("background"))
    choice = &record["background"];
  else if (settings.is_object() && settings.contains("background"))
    choice = &settings["background"];
  const std::string background = !choice ? std::string("正常") : json_truthy(*choice) ? json_text(*choice) : "";
  std::string transparent;
  if (normalize_image_background(background) == "transparent") {
    transparent = ensure_transparent_png_bytes(image_bytes);
    image_bytes = transparent;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw_file_error("无法创建文件夹 " + path_text(target.parent_path()), ec);
  const std::optional<fs::path> written = write_new_file_named(image_bytes, target, NameTaken::next_free);
  ++saved;
  sink.status("已保存图片：" + path_text(*written));
  return *written;
}

void OpenAIQuery::log(std::string_view line) const { sink.log(mask_keys(line, keys)); }

void download_openai_error_file(const OpenAIQuery& query, std::string_view error_file_id) {
  if (error_file_id.empty()) return;
  query.log(fmt::format("检测到错误文件，正在下载 OpenAI error_file_id：{}", error_file_id));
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
      query.log(fmt::format("错误文件下载失败 HTTP {}: {}", reply.status, reply_detail(reply)));
      return;
    }
    settle_download(errors_file, declared_charset(reply), query.keys);
    query.log("错误文件已保存：" + path_text(errors_file));

    std::vector<std::string> preview;
    LineReader reader(errors_file, RESULT_LINE_LIMIT);
    std::string raw;
    bool cut = false;
    for (int number = 1; number <= 8 && reader.next(raw, cut); ++number) {
      const std::string line = text::strip(raw);
      if (line.empty()) continue;
      std::string shown;
      try {
        if (std::optional<ojson> parsed = cut ? std::nullopt : parse_json(line)) shown = one_line(*parsed);
      } catch (...) {
        shown.clear();
      }
      preview.push_back(text::prefix(shown.empty() ? line : shown, 1000));
    }
    if (!preview.empty()) query.log("错误文件前几行：" + text::join(preview, " | "));
  } catch (const std::exception& e) {
    query.log(fmt::format("错误文件下载/解析失败：{}", e.what()));
  }
}

void query_gemini_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host) {
  run_query(settings, host, [&](const Reporter& reporter) { query_gemini(job_file, settings, reporter); });
}

void query_openai_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host) {
  run_query(settings, host, [&](const Reporter& reporter) { query_openai(job_file, settings, reporter); });
}

}  // namespace kestrune::batch
