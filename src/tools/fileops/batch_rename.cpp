#include "tools/fileops/batch_rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/atomic_json.h"
#include "core/file_error.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/random_id.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

namespace {

constexpr const char* TARGET_TAKEN = "目标已存在";
// A file name holds at most 255 bytes, so a wider number could never be a name;
// the width is capped there instead of building texts no folder can take.
constexpr long long MAX_DIGITS = 255;
constexpr const char* LOCK_NAME = ".lock";

// The suffix from the last dot of a name, the dot included; none when that dot
// is the first or the last character.
std::string name_suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Moves one directory entry without replacing anything; false when `to` is taken.
bool move_entry(const fs::path& from, const fs::path& to) {
  try {
    return platform::rename_no_replace(from, to);
  } catch (const platform::PlatformError& e) {
    throw_file_error("无法重命名 " + from.filename().string(), e.os_error());
  }
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Holds the journal folder's lock: shared while a renaming runs, exclusive
// while recovery works, so recovery never touches the journal of a batch that
// is still running in this or another process. The kernel frees it when the
// process dies.
class JournalLock {
 public:
  JournalLock(const fs::path& dir, int operation) {
    fd_ = ::open((dir / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw_file_error("无法打开重命名记录", errno);
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw_file_error("无法锁定重命名记录", err);
    }
  }
  ~JournalLock() { ::close(fd_); }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

 private:
  int fd_ = -1;
};

// Paths go into the journal as text, or as their bytes in hexadecimal when
// the name is not UTF-8 (Linux names are bytes), so every name comes back.
ojson path_json(const fs::path& path) {
  const std::string& native = path.native();
  if (text::sanitize_utf8(native) == native) return native;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : native) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0f];
  }
  return ojson{{"hex", hex}};
}

std::optional<fs::path> path_of_json(const ojson& value) {
  if (value.is_string()) return fs::path(value.get<std::string>());
  if (!value.is_object() || !value.contains("hex") || !value["hex"].is_string()) return std::nullopt;
  const std::string hex = value["hex"].get<std::string>();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    bytes += static_cast<char>(v);
  }
  return fs::path(bytes);
}

struct Move {
  fs::path source, temporary, target;
};

// The folded key prefix of a folder: its resolved path, case-folded, ending in "/".
std::string folder_key(const fs::path& folder) {
  fs::path resolved;
  try {
    resolved = resolved_path(folder);
  } catch (const fs::filesystem_error& e) {
    throw_file_error("无法读取文件夹 " + folder.string(), e.code());
  }
  std::string key = text::casefold(resolved.native());
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}

std::vector<std::string> entry_names(const fs::path& folder) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  DIR* dir = ::opendir(where.c_str());
  if (!dir) throw_file_error("无法读取文件夹 " + where.string(), errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw_file_error("无法读取文件夹 " + where.string(), err);
  return names;
}

// The journal of one batch: written before the first move, removed once the
// batch has left no temporary name behind.
class Journal {
 public:
  Journal(const fs::path& dir, const std::vector<Move>& moves) : path_(dir / (random_hex_id() + ".json")) {
    ojson entries = ojson::array();
    for (const Move& m : moves)
      entries.push_back(ojson{{"source", path_json(m.source)},
                              {"temporary", path_json(m.temporary)},
                              {"target", path_json(m.target)}});
    atomic_write_json(path_, ojson{{"version", 1}, {"pid", static_cast<long>(::getpid())}, {"entries", entries}},
                      JsonFileForm::compact);
  }
  // Removed only when nothing is left to recover; otherwise kept for
  // recover_interrupted_renames().
  ~Journal() {
    if (unsettled == 0) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  std::size_t unsettled = 0;  // files now under a temporary name

 private:
  fs::path path_;
};

}  // namespace

std::string clean_rename_prefix(std::string_view prefix) {
  std::string out;
  for (char32_t c : text::to_u32(text::strip(prefix))) {
    const bool bad = c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' ||
                     c == U'|' || c == U'?' || c == U'*';
    if (bad)
      out += '_';
    else
      text::append_utf8(out, c);
  }
  return out.empty() ? std::string("图片") : out;
}

fs::path rename_journal_dir() {
  return platform::local_dir() / "KestruneAI" / fs::u8path(std::string(RENAME_JOURNAL_FOLDER));
}

RenameResult rename_images(const std::vector<fs::path>& files, const fs::path& /*output*/, std::string_view prefix,
                           long long start, long long digits, bool shuffle, const platform::StopEvent* stop,
                           const RenameProgress& progress) {
  // Absolute from the start, so the journal's paths mean the same to a
  // recovery run from any working folder.
  std::vector<fs::path> list;
  list.reserve(files.size());
  for (const fs::path& file : files) list.push_back(fs::absolute(file));
  const std::string clean = clean_rename_prefix(prefix);
  if (shuffle) {
    std::random_device system_random;
    std::shuffle(list.begin(), list.end(), system_random);
  }
  start = std::max(0LL, start);
  digits = std::clamp(digits, 1LL, MAX_DIGITS);

  // Every name in the folders of the list blocks a number, except the list's
  // own files: they are all moved aside before any final name is taken.
  std::unordered_map<std::string, std::string> folder_keys;  // folder as given -> key prefix
  std::unordered_set<std::string> occupied;
  for (const fs::path& file : list) {
    const fs::path folder = file.parent_path();
    if (folder_keys.count(folder.native())) continue;
    const std::string key = folder_key(folder);
    folder_keys.emplace(folder.native(), key);
    for (const std::string& name : entry_names(folder)) occupied.insert(key + text::casefold(name));
  }
  for (const fs::path& file : list)
    occupied.erase(folder_keys.at(file.parent_path().native()) + text::casefold(file.filename().native()));

  RenameResult result;
  std::vector<Move> moves;
  moves.reserve(list.size());
  result.plan.reserve(list.size());
  long long counter = start;
  for (const fs::path& file : list) {
    const std::string& key_prefix = folder_keys.at(file.parent_path().native());
    const std::string suffix = name_suffix(file.filename().native());
    const std::string lower_suffix = text::lower(suffix);
    for (;;) {
      const std::string name = fmt::format("{}{:0{}}{}", clean, counter, static_cast<int>(digits), lower_suffix);
      ++counter;
      if (!occupied.insert(key_prefix + text::casefold(name)).second) continue;
      const fs::path target = file.parent_path() / name;
      result.plan.emplace_back(file, target);
      moves.push_back({file, file.parent_path() / (std::string(RENAME_TEMP_PREFIX) + random_hex_id() + suffix),
                       target});
      break;
    }
  }
  if (moves.empty()) return result;
  if (stop && stop->is_set()) throw InterruptedError("已停止");

  const fs::path dir = rename_journal_dir();
  platform::ensure_private_dir(dir);
  JournalLock lock(dir, LOCK_SH);
  Journal journal(dir, moves);

  // Moving aside: all or nothing.
  std::size_t staged = 0;
  try {
    for (const Move& m : moves) {
      if (stop && stop->is_set()) throw InterruptedError("已停止");
      if (!move_entry(m.source, m.temporary)) throw FileExistsError(TARGET_TAKEN);
      ++staged;
      journal.unsettled = staged;
    }
  } catch (...) {
    while (staged > 0) {
      const Move& m = moves[staged - 1];
      if (!move_entry(m.temporary, m.source)) throw FileExistsError(TARGET_TAKEN);
      --staged;
      journal.unsettled = staged;
    }
    throw;
  }

  // Final names; the stop order no longer counts once every file is aside.
  std::size_t processed = 0;
  for (const Move& m : moves) {
    std::string failure;
    try {
      if (move_entry(m.temporary, m.target)) {
        ++result.done;
        --journal.unsettled;
      } else {
        failure = TARGET_TAKEN;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      result.errors.emplace_back(m.source.string(), failure);
      if (move_entry(m.temporary, m.source)) --journal.unsettled;
    }
    ++processed;
    if (progress) progress(processed, moves.size(), result.done);
  }
  return result;
}

namespace {

bool journal_name(const std::string& name) {
  if (name.size() != 32 + 5 || !text::ends_with(name, ".json")) return false;
  return std::all_of(name.begin(), name.begin() + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name of one entry of a folder, not the folder itself or its parent.
bool entry_name(const fs::path& path) {
  const std::string name = path.filename().native();
  return !name.empty() && name != "." && name != "..";
}

// The temporary name a batch gives `source`: the prefix, 32 lower-case
// hexadecimal digits and the source's own suffix.
bool temporary_name_of(const fs::path& temporary, const fs::path& source) {
  const std::string name = temporary.filename().native();
  const std::string suffix = name_suffix(source.filename().native());
  if (name.size() != RENAME_TEMP_PREFIX.size() + 32 + suffix.size()) return false;
  if (!text::starts_with(name, RENAME_TEMP_PREFIX) || !text::ends_with(name, suffix)) return false;
  const auto digits = name.begin() + static_cast<std::ptrdiff_t>(RENAME_TEMP_PREFIX.size());
  return std::all_of(digits, digits + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A journal's entries, each kept only when it names three absolute entries
// of one folder and the temporary name a batch gives its source, so a
// damaged or foreign journal can move nothing anywhere else and no file
// that merely begins like a temporary.
std::optional<std::vector<Move>> read_moves(const ojson& doc) {
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) return std::nullopt;
  std::vector<Move> moves;
  for (const ojson& e : doc["entries"]) {
    if (!e.is_object() || !e.contains("source") || !e.contains("temporary") || !e.contains("target")) continue;
    const auto source = path_of_json(e["source"]);
    const auto temporary = path_of_json(e["temporary"]);
    const auto target = path_of_json(e["target"]);
    if (!source || !temporary || !target) continue;
    if (!source->is_absolute() || !temporary->is_absolute() || !target->is_absolute()) continue;
    if (!entry_name(*source) || !entry_name(*temporary) || !entry_name(*target)) continue;
    if (source->parent_path() != temporary->parent_path() || target->parent_path() != temporary->parent_path())
      continue;
    if (!temporary_name_of(*temporary, *source)) continue;
    moves.push_back({*source, *temporary, *target});
  }
  return moves;
}

// The code of a recovery failure: its own where it has one, else ours.
std::string recovery_code(const std::exception_ptr& failure) {
  const std::string code = error_code(failure);
  return code == error_code(std::nullopt) ? std::string(RENAME_RECOVERY_CODE) : code;
}

enum class Outcome { moved, taken, failed };

class Settling {
 public:
  explicit Settling(RenameRecovery& out) : out_(out) {}
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

  // The counts per folder into the recovery, in the order of the paths.
  void finish() {
    for (auto& [folder, counts] : folders_)
      if (counts.old_names + counts.new_names > 0) out_.folders.push_back(counts);
  }

  // One move of recovery; a failure other than a taken name is reported and
  // the file left where it is.
  Outcome move(const Move& m, const fs::path& to) {
    try {
      if (!move_entry(m.temporary, to)) return Outcome::taken;
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      out_.left.push_back({m.temporary, m.source, failure_message(failure), recovery_code(failure)});
      return Outcome::failed;
    }
    ++out_.recovered;
    ++(to == m.source ? folder(m).old_names : folder(m).new_names);
    return Outcome::moved;
  }

  void settle(const std::vector<Move>& moves) {
    std::vector<const Move*> pending;
    for (const Move& m : moves) {
      ++folder(m).listed;
      if (entry_exists(m.temporary)) pending.push_back(&m);
    }
    // Files are moved aside in the journal's order, then given their new
    // names in that order: files still aside after some that are not mean
    // the batch stopped while giving new names, and those before the first
    // one still aside had taken theirs.
    if (!pending.empty() && pending.front() != &moves.front())
      for (const Move* m = &moves.front(); m != pending.front(); ++m)
        if (entry_exists(m->target)) ++folder(*m).renamed_before;

    // A file whose old name is held (by a file of the batch that took its new
    // name, or by anything else) can only go forward; its move may free the old
    // name of another, so this runs until nothing moves.
    for (bool changed = true; changed;) {
      changed = false;
      std::vector<const Move*> still;
      for (const Move* m : pending) {
        if (entry_exists(m->source) && move(*m, m->target) != Outcome::taken)
          changed = true;
        else
          still.push_back(m);
      }
      pending.swap(still);
    }
    // The rest have a free old name: back to it, else forward, else reported.
    for (const Move* m : pending) {
      Outcome outcome = move(*m, m->source);
      if (outcome == Outcome::taken) outcome = move(*m, m->target);
      if (outcome == Outcome::taken)
        out_.left.push_back({m->temporary, m->source, "原文件名和新文件名都已被占用，文件保留为临时名称",
                             std::string(RENAME_RECOVERY_CODE)});
    }
  }

 private:
  RenameRecovery::Folder& folder(const Move& m) {
    RenameRecovery::Folder& counts = folders_[m.source.parent_path()];
    counts.folder = m.source.parent_path();
    return counts;
  }

  RenameRecovery& out_;
  std::map<fs::path, RenameRecovery::Folder> folders_;
};

constexpr const char* RECOVERED_LEAD = "已恢复上次中断的批量重命名：";
constexpr const char* LEFT_LEAD = "上次中断的批量重命名未能恢复：";

}  // namespace

RenameRecovery recover_interrupted_renames() {
  RenameRecovery out;
  const fs::path dir = rename_journal_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  JournalLock lock(dir, LOCK_EX);
  // Journal writes a kill cut short leave their temporary sibling.
  platform::remove_abandoned_siblings(dir, 0, [](const platform::TempSiblingName& n) { return n.suffix == "tmp"; });

  std::vector<fs::path> journals;
  for (const std::string& name : entry_names(dir))
    if (journal_name(name)) journals.push_back(dir / name);
  std::sort(journals.begin(), journals.end());
  Settling settling(out);
  for (const fs::path& journal : journals) {
    const std::optional<ojson> doc = read_json_state_file(journal);
    const auto moves = doc ? read_moves(*doc) : std::nullopt;
    if (!moves) {
      try {
        out.left.push_back(
            {move_aside_bad_file(journal), {}, "重命名记录无法读取，已另存", std::string(RENAME_RECOVERY_CODE)});
      } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        out.left.push_back({journal, {}, "重命名记录无法读取，也无法另存：" + failure_message(failure),
                            recovery_code(failure)});
      }
      continue;
    }
    settling.settle(*moves);
    fs::remove(journal, ec);
  }
  settling.finish();
  return out;
}

namespace {

// The line of a file or journal recovery left: shown as it is, in the page's
// log and in the window's.
std::string left_line(const std::string& subject, std::string_view reason, std::string_view code) {
  return SellerLine(LEFT_LEAD).own(subject).own(" · ").reason(reason, code).text();
}

}  // namespace

std::vector<std::string> rename_recovery_lines(const RenameRecovery& recovery) {
  std::vector<std::string> lines;
  for (const RenameRecovery::Folder& f : recovery.folders) {
    std::string line = fmt::format("{}{} 张图片已恢复到 {}（原名 {} 张，新名 {} 张）", RECOVERED_LEAD,
                                   f.old_names + f.new_names, f.folder.string(), f.old_names, f.new_names);
    if (f.renamed_before > 0)
      line += fmt::format("；该批重命名在中途停止，共 {} 张，其中 {} 张已改为新名", f.listed, f.renamed_before);
    lines.push_back(std::move(line));
  }
  for (const RenameLeft& left : recovery.left) {
    const std::string subject =
        left.source.empty() ? left.path.string()
                            : fmt::format("{}（原名 {}）", left.path.string(), left.source.filename().string());
    lines.push_back(left_line(subject, left.reason, left.code));
  }
  return lines;
}

std::vector<std::string> recover_interrupted_renames_report() {
  try {
    return rename_recovery_lines(recover_interrupted_renames());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    return {left_line(rename_journal_dir().string(), failure_message(failure), recovery_code(failure))};
  }
}

}  // namespace kestrune::tools
