// The replies and result files as the job folder keeps them: UTF-8 with no
// key in them, read in pieces, their long image strings lifted out before the
// JSON reader sees them.
#include <fcntl.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "batch/provider_jobs/job_retrieval_internal.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/json_read.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "platform/owned_temporaries.h"

namespace kestrune::batch {

namespace {

// The JSON reader's own text is English and names its internals.
constexpr std::string_view NOT_JSON_LINE = "这一行不是有效的 JSON。";

}  // namespace

namespace {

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
      value = read_json(reduced_);
    } catch (const ojson::exception&) {
      description = std::string(NOT_JSON_LINE);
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

}  // namespace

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
    return read_json(in);
  } catch (const JsonNestingError&) {
    throw Error("回复的 JSON 嵌套层数过深。");
  } catch (const ojson::exception& e) {
    throw Error(fmt::format("回复不是有效的 JSON：{}", e.what()));
  }
}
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
    return read_json(line);
  } catch (const ojson::exception&) {
    description = std::string(NOT_JSON_LINE);
    return std::nullopt;
  }
}
}  // namespace kestrune::batch
