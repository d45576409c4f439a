#include "records/source_leases.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/atomic_json.h"
#include "core/csv_text.h"
#include "core/local_time.h"
#include "core/path_resolve.h"
#include "core/product_discovery.h"
#include "platform/files.h"
#include "platform/platform_error.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeldElsewhere = "其他批次仍在使用";
constexpr std::string_view kKeptPrefix = "保留原位：";
constexpr std::string_view kMoved = "已剪切";
constexpr std::string_view kAwaitingRetrieval = "结果待取回，可点‘继续取回旧结果’取回，不会再次扣费";
constexpr std::string_view kNotSubmitted = NOT_SUBMITTED_CODE;

std::recursive_mutex& lease_lock() {
  static std::recursive_mutex m;
  return m;
}

std::map<std::string, int>& leases() {
  // Never destroyed: a worker may still let go of a source while the process ends.
  static std::map<std::string, int>& table = *new std::map<std::string, int>;
  return table;
}

[[noreturn]] void fail_errno(std::string_view what, int err) {
  ErrorOptions options;
  if (err == ENOENT) options.kinds = kinds_of(Kind::file_not_found);
  if (err == EACCES || err == EPERM || err == EROFS) options.kinds = kinds_of(Kind::permission_denied);
  // The path stays out of the message: it may hold words that the error code
  // rules would read as a network failure.
  throw Error(fmt::format("{}（{}）", what, platform::os_error_text(err)), std::move(options));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> refs_of(const GenerationTask& task) {
  std::vector<std::string> refs;
  if (!task.is_object()) return refs;
  auto it = task.find("refs");
  if (it == task.end() || !it->is_array()) return refs;
  for (const auto& ref : *it) {
    if (ref.is_string()) refs.push_back(ref.get_ref<const std::string&>());
  }
  return refs;
}

// Whether the task ended with its result held at the provider, in a form
// that "继续取回旧结果" can fetch: the code of a pending result, its
// `_retrieval` record, and the journal that record names while it is there
// (a journal goes once its result is saved). A reply that came and failed
// (not a picture, say) is no result to wait for.
bool awaits_retrieval(const GenerationTask& task) {
  if (!task.is_object()) return false;
  const auto code = task.find("_failure_code");
  if (code == task.end() || !code->is_string() || code->get_ref<const std::string&>() != RESULT_PENDING_CODE)
    return false;
  const auto it = task.find("_retrieval");
  if (it == task.end() || !it->is_object()) return false;
  if (!it->contains("recovery_file")) return true;
  try {
    const std::optional<fs::path> journal = referenced_journal(*it);
    std::error_code ec;
    return journal && fs::exists(fs::symlink_status(*journal, ec));
  } catch (const std::exception&) {
    // A journal folder that cannot be looked at may still hold the result.
    return true;
  }
}

std::string field_text(const GenerationTask& task, std::string_view key, std::string_view fallback) {
  auto it = task.find(key);
  if (it == task.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return s.empty() ? std::string(fallback) : s;
  }
  if (it->is_number_integer() || it->is_number_unsigned()) {
    return it->get<long long>() == 0 ? std::string(fallback) : it->dump();
  }
  if (it->is_boolean() && !it->get<bool>()) return std::string(fallback);
  return it->dump();
}

std::optional<std::string> resume_key_of(const GenerationTask& task) {
  if (!task.is_object()) return std::nullopt;
  auto it = task.find("resume_key");
  if (it == task.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

// Creates "<base>", "<base>_2", ... directly in `output_dir`; an existing name
// moves on to the next number.
fs::path make_unfinished_folder(const fs::path& output_dir, const std::string& base) {
  for (int number = 1;; ++number) {
    const fs::path folder = output_dir / (number == 1 ? base : fmt::format("{}_{}", base, number));
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) fail_errno("无法创建未完成图片文件夹", errno);
  }
}

void write_marker(const fs::path& folder) {
  const fs::path marker = folder / std::string(UNFINISHED_MARKER_NAME);
  Fd f;
  f.fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) fail_errno("无法创建未完成图片标记", errno);
}

void write_list(const fs::path& folder, const std::vector<UnfinishedRow>& rows) {
  std::vector<std::vector<std::string>> records;
  records.reserve(rows.size());
  for (const auto& r : rows) {
    records.push_back({r.base_name, r.prompt_index, r.failure_code, r.source, r.current, r.outcome});
  }
  atomic_write_bytes(folder / "未完成清单.csv",
                     csv::document({"原图名称", "第几张", "错误代码", "原位置", "当前位置", "归集结果"}, records));
}

// Every task's refs pointed at the moved files; paths that did not move stay
// exactly as written.
void rewrite_refs(std::vector<GenerationTask>& tasks, const std::unordered_map<std::string, std::string>& moved) {
  for (auto& task : tasks) {
    if (!task.is_object()) continue;
    ojson refs = ojson::array();
    auto it = task.find("refs");
    if (it != task.end() && it->is_array()) {
      for (const auto& ref : *it) {
        if (ref.is_string()) {
          auto found = moved.find(source_key(ref.get_ref<const std::string&>()));
          refs.push_back(found == moved.end() ? ref : ojson(found->second));
        } else {
          refs.push_back(ref);
        }
      }
    }
    task["refs"] = std::move(refs);
  }
}

}  // namespace

std::string unfinished_failure_code(const GenerationTask& task) {
  const std::string code = task.is_object() ? field_text(task, "_failure_code", kNotSubmitted) : std::string(kNotSubmitted);
  if (code != kNotSubmitted) return code;
  const std::string state = task.is_object() ? field_text(task, "_submission_state", "") : std::string();
  if (state == "accepted" || state == "unknown") return std::string(UNCONFIRMED_SUBMISSION_CODE);
  return code;
}

std::string source_key(const fs::path& path) { return resolved_path_or_absolute(path).string(); }

std::set<std::string> claim_sources(const std::vector<GenerationTask>& tasks) {
  std::set<std::string> keys;
  for (const auto& task : tasks) {
    for (const auto& ref : refs_of(task)) keys.insert(source_key(ref));
  }
  std::lock_guard lock(lease_lock());
  for (const auto& key : keys) ++leases()[key];
  return keys;
}

void release_sources(const std::set<std::string>& keys) {
  std::lock_guard lock(lease_lock());
  for (const auto& key : keys) {
    auto it = leases().find(key);
    if (it == leases().end()) continue;
    if (--it->second <= 0) leases().erase(it);
  }
}

int source_lease_count(const std::string& key) {
  std::lock_guard lock(lease_lock());
  auto it = leases().find(key);
  return it == leases().end() ? 0 : it->second;
}

void copy_then_remove(const fs::path& source, const fs::path& target) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("无法读取原图", errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) fail_errno("无法读取原图", errno);
  if (!S_ISREG(st.st_mode)) throw Error("原图不是普通文件，保留原图");

  Fd out;
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out.fd < 0) fail_errno("无法创建目标文件", errno);
  // From here on a failure takes the partial copy back; the source is untouched.
  auto undo = [&](std::string_view what, int err) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(target.c_str());
    fail_errno(what, err);
  };
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      undo("无法读取原图", errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        undo("无法写入目标文件", errno);
      }
      done += w;
    }
  }
  (void)::fchmod(out.fd, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) undo("无法写入目标文件", errno);
  if (::fsync(out.fd) != 0) undo("无法写入目标文件", errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    int err = errno;
    ::unlink(target.c_str());
    fail_errno("无法写入目标文件", err);
  }
  out.fd = -1;
  if (::unlink(source.c_str()) != 0) {
    // Two copies would leave the photo both set aside and still among the
    // inputs; keep only the original.
    int err = errno;
    ::unlink(target.c_str());
    fail_errno("无法移走原图", err);
  }
}

void move_file_no_replace(const fs::path& source, const fs::path& target) {
  try {
    if (!platform::rename_no_replace(source, target)) throw Error("目标已存在，保留原图");
  } catch (const platform::PlatformError& e) {
    if (e.os_error() == EXDEV) return copy_then_remove(source, target);
    fail_errno("无法移动原图", e.os_error());
  }
}

UnfinishedCollection collect_unfinished(std::vector<GenerationTask>& tasks, const std::set<std::string>& completed,
                                        const fs::path& input_dir, const fs::path& output_dir,
                                        const std::vector<fs::path>& excluded,
                                        std::optional<std::chrono::system_clock::time_point> now) {
  const fs::path root = resolved_path_or_absolute(input_dir);
  std::set<std::string> excluded_keys;
  for (const auto& path : excluded) {
    if (!path.empty()) excluded_keys.insert(source_key(path));
  }

  std::vector<const GenerationTask*> unfinished;
  for (const auto& task : tasks) {
    auto key = resume_key_of(task);
    if (!key || !completed.count(*key)) unfinished.push_back(&task);
  }
  UnfinishedCollection result;
  if (unfinished.empty()) return result;
  // A task answered with a result still to be fetched is paid for and not for
  // doing again: its photos stay where the seller keeps them, for every task
  // that shares them.
  std::set<std::string> awaited_keys;
  for (const GenerationTask* task : unfinished)
    if (awaits_retrieval(*task))
      for (const auto& ref : refs_of(*task)) awaited_keys.insert(source_key(ref));

  {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) fail_errno("无法创建输出文件夹", ec.value());
  }
  const std::string base =
      "未完成图片_" + format_local_time(now.value_or(std::chrono::system_clock::now()), "%Y%m%d_%H%M%S");

  std::lock_guard lock(lease_lock());
  std::unordered_map<std::string, std::string> moved;
  std::unordered_map<std::string, std::string> outcomes;
  bool list_written = false;
  try {
    result.folder = make_unfinished_folder(output_dir, base);
    const fs::path& folder = *result.folder;
    write_marker(folder);

    for (const GenerationTask* task : unfinished) {
      const std::string code = unfinished_failure_code(*task);
      const std::string base_name = field_text(*task, "base_name", "");
      const std::string prompt_index = field_text(*task, "prompt_index", "1");
      for (const auto& ref : refs_of(*task)) {
        const std::string key = source_key(ref);
        if (excluded_keys.count(key) || !path_within(key, root)) continue;
        if (!outcomes.count(key) && awaited_keys.count(key)) {
          outcomes[key] = std::string(kKeptPrefix) + std::string(kAwaitingRetrieval);
        } else if (!outcomes.count(key)) {
          try {
            if (leases().count(key)) throw Error("其他批次仍在使用，保留原位");
            const fs::path target = folder / fs::path(key).lexically_relative(root);
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) fail_errno("无法创建目标文件夹", ec.value());
            if (fs::exists(fs::symlink_status(target, ec))) throw Error("目标已存在，保留原图");
            move_file_no_replace(key, target);
            moved[key] = target.string();
            result.moved[key] = target.string();
            outcomes[key] = std::string(kMoved);
          } catch (...) {
            outcomes[key] = std::string(kKeptPrefix) +
                            (leases().count(key) ? std::string(kHeldElsewhere) : error_code(std::current_exception()));
          }
        }
        auto target = moved.find(key);
        result.rows.push_back(UnfinishedRow{base_name, prompt_index, code, key,
                                            target == moved.end() ? key : target->second, outcomes[key]});
      }
    }
    write_list(folder, result.rows);
    list_written = true;
    rewrite_refs(tasks, moved);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Whatever stopped the collection, every photo moved so far stays on record:
    // in the list when it can still be written, and in the tasks and the
    // returned map for the batch record.
    if (result.folder && !list_written) {
      try {
        write_list(*result.folder, result.rows);
      } catch (...) {
      }
    }
    try {
      rewrite_refs(tasks, moved);
    } catch (...) {
    }
    ErrorOptions options;
    options.cause = failure;
    visit_failure(failure, [&](const FailureView& v) { options.kinds = v.kinds; });
    throw UnfinishedCollectionError(fmt::format("未完成图片归集未全部完成：{}", failure_text(failure)),
                                    std::move(options), std::move(result));
  }
  return result;
}

}  // namespace kestrune
