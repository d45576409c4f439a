#include "records/pending_recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/state_file_read.h"
#include "platform/threads.h"
#include "platform/worker_pool.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/task_history.h"
#include "records/client_messages.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadDestination = "原任务记录的保存位置无效，已保留记录";
// Why a journal that is not retrievable stays: a request cut off before its
// reply came names no task and holds no result at the provider's side.
constexpr const char* kNoReply = "请求发出后没有收到服务商的回复，没有可查询的任务编号或结果，无法取回";
constexpr const char* kNothingStored = "服务商的回复中没有可取回的任务编号或图片，无法取回";

// An absolute path of plain components only: nothing that climbs or repeats a
// folder, and no NUL, which would cut the name short where the system reads it.
std::optional<fs::path> plain_absolute_path(const ojson& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  const fs::path path = fs::u8path(text);
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return path;
}

ojson read_journal(const fs::path& file) {
  auto journal = read_json_state_file(file);
  if (!journal || !journal->is_object()) throw Error("原任务恢复记录无法读取或已损坏");
  return std::move(*journal);
}

}  // namespace

fs::path recovery_output_path(const ojson& journal, std::string_view format) {
  const auto output = plain_absolute_path(json_member(journal, "output"));
  const auto png_output = plain_absolute_path(json_member(journal, "png_output"));
  // Both names come from one run's output folder; a journal that points either
  // of them elsewhere was not written by that run.
  if (!output || !png_output || output->parent_path() != png_output->parent_path()) throw Error(kBadDestination);
  return format == "png" ? *png_output : *output;
}

struct PendingRecovery::State {
  PendingRecoveryHooks hooks;
  std::atomic<bool> running{false};

  void log(const std::string& line) noexcept {
    try {
      if (hooks.log) hooks.log(line);
    } catch (...) {
      // The log is the only place a line could go.
    }
  }
  std::string recover(const fs::path& file) noexcept;
  RecoverySummary recover_all(const std::vector<fs::path>& journals) noexcept;
};

std::string PendingRecovery::State::recover(const fs::path& file) noexcept {
  // Until the provider is asked, every failure is one of this program's own
  // sentences, shown as it is; after, only its code's description.
  bool own_reason = true;
  try {
    const ojson journal = read_journal(file);
    if (!json_truthy(json_member(journal, "retrievable"))) {
      // Told once, then settled: nothing can ever be fetched for it.
      try {
        settle_unfetchable(file);
      } catch (...) {
        // Unsettled, it is only told again at the next press.
      }
      return json_member(journal, "state") == "unknown" ? kNoReply : kNothingStored;
    }
    if (!json_member(journal, "size").is_string() || !json_member(journal, "selected_format").is_string())
      throw Error("原任务恢复记录缺少尺寸或格式");
    // Refused before anything is fetched, so a journal pointing outside its
    // run's folder costs no request.
    recovery_output_path(journal, "");

    if (!hooks.client) throw Error("原任务取回功能暂不可用");
    std::unique_ptr<RecoveryClient> client = hooks.client(journal);
    if (!client) throw Error("原任务取回功能暂不可用");
    own_reason = false;

    const ojson& history = json_member(journal, "history_id");
    const std::string history_id = task_history::begin(
        history.is_string() ? history.get_ref<const std::string&>() : std::string(),
        ojson{{"entry", RECOVERY_ENTRY}, {"submission", "查询原任务"}});

    RecoveredImage image = client->retrieve();
    const fs::path target = recovery_output_path(journal, image.format);
    client->save(target, image.bytes);
    client->save_further(target);
    task_history::update(history_id,
                         ojson{{"generation", "已生成"}, {"download", "已保存"}, {"error", ""}, {"error_code", ""}});
    if (hooks.saved) {
      try {
        hooks.saved(file, target);
      } catch (...) {
        log(own_line(target.filename().string() + "：结果已保存；批次记录未能更新，继续未完成时仍按已完成处理 [错误代码：" +
                     error_code(std::current_exception()) + "]"));
      }
    }

    std::error_code ec;
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("原任务恢复记录无法删除", file, ec);

    if (hooks.preview) hooks.preview(target);
    log(own_line(RECOVERY_DONE_PREFIX + target.filename().string() + RECOVERY_DONE_SUFFIX));
    return {};
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const std::string code = error_code(failure);
    log(RECOVERY_KEPT_PREFIX + code);
    if (!own_reason) return error_summary(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const Error& own) {
      return std::string(own.what()) + " [错误代码：" + code + "]";
    } catch (...) {
      return error_summary(failure);
    }
  }
}

RecoverySummary PendingRecovery::State::recover_all(const std::vector<fs::path>& journals) noexcept {
  RecoverySummary summary;
  summary.found = journals.size();
  std::mutex summary_mutex;
  std::atomic<size_t> next{0};
  auto work = [&](int number) {
    platform::ThreadRegistration registration(std::string(RECOVERY_THREAD_NAME) + "-" + std::to_string(number));
    for (size_t i = next++; i < journals.size(); i = next++) {
      std::string reason = recover(journals[i]);
      std::lock_guard lock(summary_mutex);
      try {
        if (reason.empty())
          ++summary.fetched;
        else if (reason == kNoReply || reason == kNothingStored)
          summary.unfetchable.push_back(std::move(reason));
        else
          summary.kept.push_back(std::move(reason));
      } catch (...) {
        // Without memory for the reason the journal still stays on disk.
      }
    }
  };
  const int workers = static_cast<int>(std::min<size_t>(RECOVERY_POOL_SIZE, journals.size()));
  platform::ThreadGroup pool;
  try {
    for (int n = 1; n <= workers; ++n)
      pool.start(std::string(RECOVERY_THREAD_NAME) + "-" + std::to_string(n), [&work, n] { work(n); });
  } catch (...) {
    // Fewer workers than asked for still get through the list.
    if (pool.size() == 0) work(0);
  }
  pool.join();
  return summary;
}

PendingRecovery::PendingRecovery(PendingRecoveryHooks hooks) : state_(std::make_shared<State>()) {
  state_->hooks = std::move(hooks);
}

PendingRecovery::~PendingRecovery() = default;

bool PendingRecovery::running() const { return state_->running; }

void PendingRecovery::start() {
  if (state_->running) return;
  std::vector<fs::path> journals = list_journals(state_->hooks.journal_root);
  // Those already told as never fetchable are settled.
  std::erase_if(journals, [](const fs::path& file) {
    try {
      return unfetchable_settled(read_journal(file));
    } catch (...) {
      return false;
    }
  });
  if (journals.empty()) {
    state_->log(NO_PENDING_RESULTS);
    if (state_->hooks.finished) state_->hooks.finished(RecoverySummary{});
    return;
  }
  state_->running = true;
  // The thread holds the state, so the hooks it calls stay with it.
  auto body = [state = state_, journals = std::move(journals)] {
    struct Clear {
      State& s;
      ~Clear() { s.running = false; }
    } clear{*state};
    const RecoverySummary summary = state->recover_all(journals);
    try {
      if (state->hooks.finished) state->hooks.finished(summary);
    } catch (...) {
      // The log has had every line already.
    }
  };
  try {
    if (state_->hooks.spawn) {
      state_->hooks.spawn(RECOVERY_THREAD_NAME, std::move(body));
    } else {
      platform::spawn_daemon(RECOVERY_THREAD_NAME, std::move(body));
    }
  } catch (...) {
    state_->running = false;
    throw;
  }
}

RecoverySummary PendingRecovery::recover_all(const std::vector<fs::path>& journals) {
  return state_->recover_all(journals);
}

std::string PendingRecovery::recover(const fs::path& journal) { return state_->recover(journal); }

namespace {

// Equal reasons once each, in the order first met, with their count.
std::string counted_reasons(const std::vector<std::string>& all) {
  std::vector<std::pair<std::string, size_t>> reasons;
  for (const std::string& reason : all) {
    auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == reason; });
    if (it == reasons.end())
      reasons.emplace_back(reason, 1);
    else
      ++it->second;
  }
  std::string text;
  for (const auto& [reason, count] : reasons) text += fmt::format("\n{}条：{}", count, reason);
  return text;
}

}  // namespace

std::string recovery_summary_text(const RecoverySummary& summary) {
  if (summary.found == 0) return NO_PENDING_RESULTS;
  std::string text = fmt::format("找到{}条待取回的记录。\n已取回{}个结果{}。", summary.found, summary.fetched,
                                 summary.fetched > 0 ? RECOVERY_DONE_SUFFIX : "");
  if (!summary.kept.empty())
    text += fmt::format("\n未能取回{}条，记录已保留：", summary.kept.size()) + counted_reasons(summary.kept);
  if (!summary.unfetchable.empty())
    text += fmt::format("\n{}条永远无法取回，已记下，之后不再列出：", summary.unfetchable.size()) +
            counted_reasons(summary.unfetchable);
  return text;
}

}  // namespace kestrune
