/*
 * Scans a folder tree for images whose normalized names match a list, then copies the hits into a
 * new folder and writes a CSV report beside them. find_and_copy drives it: one Run walks the tree
 * and gathers hits, errors and counts, and the copy phase starts only once that walk has ended
 * without a stop. The stop flag is polled between files, so a copy already begun is finished
 * first. Names are claimed by exclusive creation and numbering, never by checking first and
 * writing later. Trouble with single folders or images becomes an error entry, while failures of
 * the result folder itself are thrown.
 */
#include "tools/namesearch/name_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/csv_text.h"
#include "core/local_time.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "tools/documents/name_list.h"

namespace kestrune::tools::namesearch {

using documents::NameListError;
using platform::PlatformError;

namespace {

// The entry of a folder or file the search could not read or copy, as the
// page shows it: the name, why, and the code of the system's refusal.
std::string error_entry(std::string_view subject, std::string_view sentence, int os_error) {
  // error_code takes an exception, so the bare errno value is wrapped in a system_error to obtain
  // the code.
  const std::string code = error_code(std::make_exception_ptr(std::system_error(os_error, std::generic_category())));
  return failure_line(subject, sentence, code).text();
}

// The longest name a Linux file system takes, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
// Counted in characters, unlike the byte limit above. With the tail "_2.png", 249 bytes remain: a
// long ASCII stem is cut at 220 characters, while one of three-byte characters is cut at 83 by the
// byte limit.
constexpr std::size_t STEM_MAX_CHARS = 220;

// Where a name's suffix begins: its last dot, unless that dot is its first or
// last character; npos when it has none.
std::size_t suffix_start(std::string_view name) {
  // "a.tar.gz" gives 5, the start of ".gz"; ".png" and "a." give npos.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `max_chars` characters of `s` that fit into `max_bytes`, never
// splitting a character.
std::string_view cut_utf8(std::string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < s.size()) {
    // The end of the whole character is found before either limit is tested, so a two-byte
    // character with one byte of room left is dropped entirely.
    std::size_t next = end + 1;
    while (next < s.size() && utf8_continuation(static_cast<unsigned char>(s[next]))) ++next;
    if (chars == max_chars || next > max_bytes) break;
    end = next;
    ++chars;
  }
  return s.substr(0, end);
}

// A file written once into the result folder, created exclusively.
struct OutFile {
  std::FILE* f = nullptr;
  fs::path path;
  explicit OutFile(fs::path p) : path(std::move(p)) {
    // The "x" makes fopen fail when the file already exists instead of emptying it, and "e" keeps
    // the descriptor out of child programs.
    f = std::fopen(path.c_str(), "wbxe");
    if (!f) throw PlatformError(fmt::format("无法写入 {}：{}", path.string(), platform::os_error_text(errno)), errno);
  }
  // Reached with an open file only when close() was not called, as after an exception; a failure
  // of fclose goes unreported here.
  ~OutFile() {
    if (f) std::fclose(f);
  }
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      throw PlatformError(fmt::format("无法写入 {}：{}", path.string(), platform::os_error_text(errno)), errno);
  }
  // Must be called to learn whether the data was written, since buffered bytes may reach the disk
  // only in fclose. The member is cleared first because the stream is gone even when fclose fails,
  // and the destructor must not close it again.
  void close() {
    std::FILE* g = f;
    f = nullptr;
    if (std::fclose(g) != 0)
      throw PlatformError(fmt::format("无法写入 {}：{}", path.string(), platform::os_error_text(errno)), errno);
  }
};

// Written first in both text files so that spreadsheets and editors recognise the Chinese text as
// UTF-8.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The keys of the list that occur inside an image's key, in list order. Every
// substring of the key whose length some name has is looked up once, which
// gives the same hits as testing each name against the key.
class ContainsMatcher {
 public:
  explicit ContainsMatcher(const documents::NameMap& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The index holds views into the keys of `names`, so that list must outlive the matcher and
      // stay unchanged. For a repeated key the first position is kept.
      index_.emplace(names[i].first, i);
      lengths_.insert(names[i].first.size());
    }
    sorted_lengths_.assign(lengths_.begin(), lengths_.end());
    std::sort(sorted_lengths_.begin(), sorted_lengths_.end());
  }
  // With the names "ab" (0) and "b" (1), the key "abab" gives 1, 1 for length 1 and 0, 0 for
  // length 2; sorting and removing repeats leaves 0, 1. Lengths ascend, so the first one longer
  // than the key ends the loop.
  void hits(std::string_view key, std::vector<std::size_t>& out) const {
    out.clear();
    for (std::size_t len : sorted_lengths_) {
      if (len > key.size()) break;
      for (std::size_t at = 0; at + len <= key.size(); ++at) {
        auto it = index_.find(key.substr(at, len));
        if (it != index_.end()) out.push_back(it->second);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::unordered_set<std::size_t> lengths_;
  std::vector<std::size_t> sorted_lengths_;
};

struct Found {
  std::string path;
  std::vector<std::size_t> hits;  // indexes into the name list
};

struct Entry {
  std::string name;
  // Left empty during the listing and filled just before sorting, so that the comparisons need not
  // fold names again.
  std::string fold;  // for files: the case-folded name
  bool regular = false;
};

class Run {
 public:
  // Keeps references to the list and the options, so both must outlive the run. An empty clock is
  // replaced by steady_seconds because the throttle calls its clock without a check.
  Run(const documents::NameMap& names, const NameSearchOptions& o)
      : names_(names), o_(o), throttle_(o.progress, o.clock ? o.clock : MonotonicClock(steady_seconds)) {
    if (o.contains) {
      matcher_.emplace(names);
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) exact_.emplace(names[i].first, i);
    }
    matched_.assign(names.size(), false);
  }

  // A null stop pointer means the run cannot be stopped.
  bool cancelled() const { return o_.stop && o_.stop->load(); }

  // Depth first, each folder before its subfolders.
  void walk(const std::string& folder) {
    if (cancelled()) {
      // Remembered so that each enclosing walk returns as well, instead of going on to its next
      // subfolder.
      stopped_ = true;
      return;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      errors.push_back(error_entry(folder, "无法读取该文件夹", errno));
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> subfolders;
    std::vector<Entry> files;
    bool marked = false;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      const std::string full = join(folder, name);
      // Some file systems report no entry type. lstat is used so that a link is still seen as a
      // link; any kind other than folder, link or regular file is filed as DT_FIFO, which examine
      // passes over.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else if (type == DT_LNK) {
        // A link leads nowhere for the search: neither entered nor counted.
        continue;
      } else {
        if (name == documents::MARKER) marked = true;
        files.push_back(Entry{std::string(name), {}, type == DT_REG});
      }
    }
    if (errno != 0) {
      errors.push_back(error_entry(folder, "无法读取该文件夹", errno));
      return;
    }
    // The folder is closed before the recursion, so a deep tree does not hold one open descriptor
    // per level.
    closer.reset();
    // A folder holding the marker is an earlier result. It is skipped with all its subfolders, so
    // searching the Desktop does not find and copy the same images again.
    if (marked) return;
    std::sort(subfolders.begin(), subfolders.end());
    for (Entry& e : files) e.fold = text::casefold(e.name);
    // Files are examined in case-folded order, which makes the order of hits and copy numbers
    // independent of the listing order, except for names that fold alike.
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.fold < b.fold; });
    for (const Entry& e : files) {
      if (cancelled()) {
        stopped_ = true;
        return;
      }
      examine(folder, e);
    }
    for (const std::string& sub : subfolders) {
      walk(join(folder, sub));
      if (stopped_) return;
    }
  }

  void examine(const std::string& folder, const Entry& e) {
    if (!e.regular) return;
    const std::size_t dot = suffix_start(e.name);
    if (dot == std::string::npos || !documents::is_image_suffix(std::string_view(e.name).substr(dot))) return;
    // Counts images only, whether they match or not; other files never reach this line.
    ++scanned;
    const std::string key = documents::normalize_name(e.name);
    hits_.clear();
    if (matcher_) {
      matcher_->hits(key, hits_);
    } else if (auto it = exact_.find(key); it != exact_.end()) {
      hits_.push_back(it->second);
    }
    if (!hits_.empty()) {
      // `matched` counts list names and `found` counts images: two images that hit the same name
      // raise `found` by 2 but `matched` by 1.
      for (std::size_t h : hits_) {
        if (!matched_[h]) ++matched;
        matched_[h] = true;
      }
      found.push_back(Found{join(folder, e.name), hits_});
    }
    // Offered at every 100th image, and the throttle may still drop it; a tree with fewer than 100
    // images sends no scan record.
    if (scanned % 100 == 0) throttle_.notify({.stage = "scan", .scanned = scanned, .found = found.size()});
  }

  // Meaningful only after a complete walk, because before that an unmatched name may still have an
  // image ahead.
  std::vector<std::string> missing() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (!matched_[i]) out.push_back(names_[i].second);
    return out;
  }

  std::string hit_names(const Found& f) const {
    std::string out;
    for (std::size_t h : f.hits) {
      if (!out.empty()) out += "；";
      out += names_[h].second;
    }
    return out;
  }

  ProgressThrottle& throttle() { return throttle_; }

  std::vector<Found> found;
  std::vector<std::string> errors;
  std::size_t scanned = 0;
  std::size_t matched = 0;

 private:
  static std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
  }

  const documents::NameMap& names_;
  const NameSearchOptions& o_;
  ProgressThrottle throttle_;
  std::optional<ContainsMatcher> matcher_;
  // Owns copies of the keys, because the lookup uses a std::string.
  std::unordered_map<std::string, std::size_t> exact_;
  std::vector<bool> matched_;
  std::vector<std::size_t> hits_;
  bool stopped_ = false;
};

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The clock's zero point is unspecified, so only differences between two readings mean anything.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProgressThrottle::ProgressThrottle(ProgressFn progress, MonotonicClock clock)
    : progress_(std::move(progress)), clock_(std::move(clock)) {}

bool ProgressThrottle::notify(const NameSearchProgress& record) {
  const double now = clock_();
  // A dropped record leaves the last time untouched, so a steady stream still gets through: after
  // one passes at 5.00 s, one at 5.05 s is dropped and one at 5.20 s passes.
  if (record.stage == last_stage_ && now - last_time_ < 0.1) return false;
  last_stage_ = record.stage;
  last_time_ = now;
  if (progress_) progress_(record);
  return true;
}

NameSearchResult find_and_copy(const std::string& source, std::string_view text, const NameSearchOptions& options) {
  std::error_code ec;
  // is_directory follows links, so the chosen folder may itself be a link, although links below it
  // are skipped. With the error code argument, an inaccessible path gives false rather than an
  // exception.
  if (source.empty() || !fs::is_directory(fs::path(source), ec)) throw NameListError(std::string(BAD_SOURCE));
  const documents::NameMap names = documents::parse_names(text);

  // Where the results go is settled first: a home without a Desktop folder
  // must not cost a whole scan before it is found out.
  const fs::path desktop = options.desktop ? *options.desktop : desktop_directory();
  Run run(names, options);
  run.walk(source);

  NameSearchResult r;
  r.scanned = run.scanned;
  r.found = run.found.size();
  r.matched = run.matched;
  r.total_names = names.size();
  r.missing = run.missing();
  r.cancelled = run.cancelled();
  r.scan_complete = !r.cancelled;
  // After a stop the unmatched names prove nothing, so they are cleared. No result folder exists
  // yet, and hits already found are counted but not copied.
  if (r.cancelled) {
    r.missing.clear();
    r.errors = std::move(run.errors);
    return r;
  }
  // Returning before the folder is created keeps a search without hits from leaving an empty one;
  // `missing` still reaches the caller.
  if (run.found.empty()) {
    r.errors = std::move(run.errors);
    return r;
  }
  const fs::path destination = create_result_folder(desktop, options.date);
  r.folder = destination.string();
  r.errors = std::move(run.errors);

  OutFile report(destination / REPORT_NAME);
  report.write(BOM);
  report.write(csv::record({"匹配名称", "原图片路径", "复制后的文件名", "结果"}));
  for (const Found& f : run.found) {
    if (run.cancelled()) break;
    try {
      const fs::path copy = copy_unique(f.path, destination);
      ++r.copied;
      report.write(csv::record({run.hit_names(f), f.path, copy.filename().string(), "已复制"}));
    } catch (const PlatformError& e) {
      r.errors.push_back(error_entry(file_name_of(f.path), "无法复制到结果文件夹", e.os_error()));
      report.write(csv::record({run.hit_names(f), f.path, "", "复制失败"}));
    }
    run.throttle().notify({.stage = "copy", .copied = r.copied, .total = run.found.size()});
  }
  // Also written after a stop during copying, since the scan was complete and these names are
  // known to have no image.
  for (const std::string& name : r.missing) report.write(csv::record({name, "", "", "未找到"}));
  report.close();
  // Read again because a stop may have come during copying; scan_complete stays true, which tells
  // this case from a stopped scan.
  r.cancelled = run.cancelled();
  if (!r.missing.empty()) {
    OutFile list(destination / MISSING_NAME);
    list.write(BOM);
    for (std::size_t i = 0; i < r.missing.size(); ++i) {
      if (i) list.write("\r\n");
      list.write(r.missing[i]);
    }
    list.close();
  }
  return r;
}

fs::path desktop_directory() { return platform::usable_desktop_dir(); }

fs::path create_result_folder(const fs::path& desktop, std::optional<std::chrono::year_month_day> date) {
  std::error_code ec;
  if (!fs::is_directory(desktop, ec)) throw PlatformError(std::string(DESKTOP_UNREACHABLE), ENOENT);
  const std::string base =
      date ? fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date->year()), static_cast<unsigned>(date->month()),
                         static_cast<unsigned>(date->day()))
           : format_local_now("%Y-%m-%d");
  fs::path folder;
  for (std::size_t n = 1;; ++n) {
    folder = desktop / (n == 1 ? base : fmt::format("{}_{}", base, n));
    // mkdir both tests and claims the name in one step, so two runs cannot share a folder. If the
    // plain name and "_2" exist, "_3" is made; any error other than an existing name ends the
    // loop.
    if (::mkdir(folder.c_str(), 0777) == 0) break;
    if (errno != EEXIST)
      throw PlatformError(fmt::format("无法创建结果文件夹 {}：{}", folder.string(), platform::os_error_text(errno)),
                          errno);
  }
  // The marker's name begins with a dot, which is what hides a file here.
  OutFile marker(folder / documents::MARKER);
  marker.write(MARKER_TEXT);
  marker.close();
  return folder;
}

// Attempt 2 of "cat.png" is "cat_2.png". For a stem of 83 three-byte characters, attempt 10 has
// the tail "_10.png", which leaves 248 bytes, so 82 characters (246 bytes) are kept.
std::string numbered_copy_name(const std::string& file_name, std::size_t number) {
  if (number <= 1) return file_name;
  const std::size_t dot = suffix_start(file_name);
  const std::string_view stem = std::string_view(file_name).substr(0, dot);
  const std::string_view suffix = dot == std::string::npos ? std::string_view() : std::string_view(file_name).substr(dot);
  const std::string tail = fmt::format("_{}{}", number, suffix);
  // The sizes are unsigned, so a tail longer than the limit must give 0 here instead of wrapping
  // round to a huge room.
  const std::size_t room = tail.size() >= NAME_MAX_BYTES ? 0 : NAME_MAX_BYTES - tail.size();
  return std::string(cut_utf8(stem, STEM_MAX_CHARS, room)) + tail;
}

// Images from different folders may share a name: the second "a.jpg" becomes "a_2.jpg". A false
// from copy_no_replace moves on to the next number, and the loop has no upper bound, ending only
// with a copy or an exception.
fs::path copy_unique(const fs::path& source, const fs::path& directory) {
  const std::string name = source.filename().string();
  for (std::size_t n = 1;; ++n) {
    fs::path target = directory / numbered_copy_name(name, n);
    if (platform::copy_no_replace(source, target)) return target;
  }
}

}  // namespace kestrune::tools::namesearch
