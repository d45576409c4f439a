#include "records/pending_recovery.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/state_file_read.h"
#include "platform/threads.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/task_history.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadDestination = "原任务记录的保存位置无效，已保留记录";

const ojson& member(const ojson& map, std::string_view key) {
  static const ojson kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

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
  const auto output = plain_absolute_path(member(journal, "output"));
  const auto png_output = plain_absolute_path(member(journal, "png_output"));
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
  void recover(const fs::path& file) noexcept;
  void recover_all(const std::vector<fs::path>& journals) noexcept;
};

void PendingRecovery::State::recover(const fs::path& file) noexcept {
  try {
    const ojson journal = read_journal(file);
    if (!json_truthy(member(journal, "retrievable"))) return;
    if (!member(journal, "size").is_string() || !member(journal, "selected_format").is_string())
      throw Error("原任务恢复记录缺少尺寸或格式");
    // Refused before anything is fetched, so a journal pointing outside its
    // run's folder costs no request.
    recovery_output_path(journal, "");

    if (!hooks.client) throw Error("原任务取回功能暂不可用");
    std::unique_ptr<RecoveryClient> client = hooks.client(journal);
    if (!client) throw Error("原任务取回功能暂不可用");

    const ojson& history = member(journal, "history_id");
    const std::string history_id = task_history::begin(
        history.is_string() ? history.get_ref<const std::string&>() : std::string(),
        ojson{{"entry", RECOVERY_ENTRY}, {"submission", "查询原任务"}});

    RecoveredImage image = client->retrieve();
    const fs::path target = recovery_output_path(journal, image.format);
    client->save(target, image.bytes);
    client->save_further(target);
    task_history::update(history_id,
                         ojson{{"generation", "已生成"}, {"download", "已保存"}, {"error", ""}, {"error_code", ""}});

    std::error_code ec;
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("原任务恢复记录无法删除", file, ec);

    if (hooks.preview) hooks.preview(target);
    log(RECOVERY_DONE_PREFIX + target.filename().string() + RECOVERY_DONE_SUFFIX);
  } catch (...) {
    log(RECOVERY_KEPT_PREFIX + error_code(std::current_exception()));
  }
}

void PendingRecovery::State::recover_all(const std::vector<fs::path>& journals) noexcept {
  std::atomic<size_t> next{0};
  auto work = [&](int number) {
    platform::ThreadRegistration registration(std::string(RECOVERY_THREAD_NAME) + "-" + std::to_string(number));
    for (size_t i = next++; i < journals.size(); i = next++) recover(journals[i]);
  };
  const int workers = static_cast<int>(std::min<size_t>(RECOVERY_POOL_SIZE, journals.size()));
  std::vector<std::thread> pool;
  try {
    for (int n = 1; n <= workers; ++n) pool.emplace_back(work, n);
  } catch (...) {
    // Fewer workers than asked for still get through the list.
    if (pool.empty()) work(0);
  }
  for (auto& thread : pool) thread.join();
}

PendingRecovery::PendingRecovery(PendingRecoveryHooks hooks) : state_(std::make_shared<State>()) {
  state_->hooks = std::move(hooks);
}

PendingRecovery::~PendingRecovery() = default;

bool PendingRecovery::running() const { return state_->running; }

void PendingRecovery::start() {
  if (state_->running) return;
  std::vector<fs::path> journals = list_journals(state_->hooks.journal_root);
  if (journals.empty()) {
    state_->log(NO_PENDING_RESULTS);
    return;
  }
  state_->running = true;
  // The thread holds the state, so the hooks it calls stay with it.
  auto body = [state = state_, journals = std::move(journals)] {
    struct Clear {
      State& s;
      ~Clear() { s.running = false; }
    } clear{*state};
    state->recover_all(journals);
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

void PendingRecovery::recover_all(const std::vector<fs::path>& journals) { state_->recover_all(journals); }

void PendingRecovery::recover(const fs::path& journal) { state_->recover(journal); }

}  // namespace kestrune
