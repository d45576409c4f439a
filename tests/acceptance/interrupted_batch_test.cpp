// A whole image-to-image batch of the driven program against the provider
// fake in relay mode, while the fake misbehaves by a seeded plan: the program
// is killed once the fake has accepted a number of creations (or the program
// has saved a number of results), started again, resumes the batch with
// "继续未完成" and fetches the old results with "继续取回旧结果". Nothing may
// be submitted twice, nothing the relay finished and the records can fetch
// may be lost, the resumed run must end and list what stayed unfinished, and
// the key may appear in no file the program wrote.
//
// The size and the kill point are parameters, so that a bench script runs the
// same scenario at full size:
//   KESTRUNE_ACCEPTANCE_TASKS   photos in the batch (20)
//   KESTRUNE_ACCEPTANCE_KILL    "creations:<n>" (the fake accepted n creation
//                               POSTs), "saved:<n>" (n results on disk) or
//                               "settled:<n>" (the run bar counts n tasks
//                               ended: with n the batch size, the run is in
//                               its closing steps; a run that ends first is
//                               killed after its end) or "none" (the run is left
//                               to its end); unset: the two kill points of the
//                               list below
//   KESTRUNE_ACCEPTANCE_FAULTS  "0": the fake makes no fault at all
//   KESTRUNE_ACCEPTANCE_SEED    the fault plan's seed (33)
//   KESTRUNE_ACCEPTANCE_REPORT  where the JSON report goes (besides the test
//                               output); a "%k" in it is the kill point's name
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/image_batch_run.h"
#include "fakes/provider_fake.h"
#include "imaging/upload_copy.h"
#include "records/generation_outcome.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using testing::files_under;
using testing::ProviderFake;
using testing::RelayCreationFault;
using testing::RelayPlan;
using testing::RelayTask;

// A creation whose reply had not left the relay this long before the kill
// counts as cut off between sending and the reply.
constexpr auto kReplyMargin = 500ms;
// The fault plan's seed unless one is given.
constexpr std::uint32_t kTestSeed = 33;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

struct KillPoint {
  std::string kind;  // "creations" or "saved"
  int count = 0;
  std::string name() const { return kind == "none" ? kind : kind + "_" + std::to_string(count); }
};

KillPoint parse_kill_point(const std::string& text) {
  const auto colon = text.find(':');
  if (text == "none") return KillPoint{"none", 0};
  KillPoint point{text.substr(0, colon), colon == std::string::npos ? 0 : std::stoi(text.substr(colon + 1))};
  if ((point.kind != "creations" && point.kind != "saved" && point.kind != "settled") || point.count <= 0)
    throw std::invalid_argument("kill point must be creations:<n>, saved:<n> or settled:<n>, not " + text);
  return point;
}

std::vector<std::string> kill_points() {
  if (const char* chosen = std::getenv("KESTRUNE_ACCEPTANCE_KILL"); chosen && *chosen) return {chosen};
  // Early, while creations are still going out; later, once results are
  // being saved and many tasks are polled or downloaded.
  return {"creations:6", "saved:8"};
}

double seconds_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

bool is_result_image(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// Whether a path lies in a folder of the program's own records or of the
// photos it gathered: neither holds results.
bool outside_results(const fs::path& root, const fs::path& p) {
  for (const auto& part : fs::relative(p, root)) {
    const std::string name = part.string();
    if (name.starts_with("未完成图片") || name == "KestruneAI任务记录") return true;
  }
  return false;
}

// A temporary sibling that a kill left: "<name>.<pid>.<tid>.tmp" of state
// files, "<name>.<pid>.<tid>.part" of saved images, "<name>.<32 hex>.part" of
// downloads.
std::string temporary_kind(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.ends_with(".tmp")) return "state_tmp";
  if (!name.ends_with(".part")) return "";
  const std::string stem = name.substr(0, name.size() - 5);
  const auto dot = stem.rfind('.');
  const std::string tail = dot == std::string::npos ? "" : stem.substr(dot + 1);
  const bool hex32 = tail.size() == 32 && std::all_of(tail.begin(), tail.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  return hex32 ? "download_part" : "image_part";
}

std::vector<fs::path> saved_results(const fs::path& output) {
  std::vector<fs::path> out;
  for (const fs::path& p : files_under(output))
    if (is_result_image(p) && !outside_results(output, p) && temporary_kind(p).empty()) out.push_back(p);
  return out;
}

// The rows of a CSV document (quoted fields, a leading byte-order mark).
std::vector<std::vector<std::string>> csv_rows(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !rows.back().empty()) rows.back().push_back(std::move(field));
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Processes whose executable is `exe`.
int processes_of(const fs::path& exe) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(e.path() / "exe", link_ec);
    if (!link_ec && target == exe) ++n;
  }
  return n;
}

class InterruptedBatch : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tasks_ = std::stoi(env_or("KESTRUNE_ACCEPTANCE_TASKS", "20"));
    seed_ = static_cast<std::uint32_t>(std::stoul(env_or("KESTRUNE_ACCEPTANCE_SEED", std::to_string(kTestSeed))));
    kill_ = parse_kill_point(GetParam());
    plan_.seed = seed_;
    plan_.failing_download_share = 25;
    plan_.reset_share = plan_.error_without_task_share = plan_.error_with_task_share = 0;
    faults_ = env_or("KESTRUNE_ACCEPTANCE_FAULTS", "1") != "0";
    if (!faults_) plan_.failing_download_share = 0;
    // Short delays: the creations and polls stay inside every time-out, and
    // with slow creations many tasks are in flight at once.
    plan_.slow_creation = 400ms;
    plan_.poll_delay = 50ms;
    plan_.polls_before_done = 1;
    std::random_device random;
    key_ = "sk-acceptance-" + std::to_string(random()) + std::to_string(random());
  }

  fs::path input() const { return run_.dir() / "输入"; }
  fs::path output() const { return run_.dir() / "输出"; }
  fs::path roaming() const { return run_.dir() / "roaming"; }
  fs::path local() const { return run_.dir() / "local"; }
  fs::path temporary() const { return run_.dir() / "tmp"; }

  void write_setup() {
    fs::create_directories(input());
    fs::create_directories(output());
    // The program's own temporary folder, to find what it leaves there.
    fs::create_directories(temporary());
    run_.add_env("TMPDIR=" + temporary().string());
    for (int i = 1; i <= tasks_; ++i) {
      const std::string name = fmt_photo(i);
      const std::string bytes = testing::jpeg_of(testing::textured(96, 72, i * 7 + static_cast<int>(seed_)));
      testing::write_file(input() / name, bytes);
      // The relay names a task by the picture sent, which is the program's
      // upload copy of the photo, made the same way in every process.
      const std::vector<fs::path> upload = prepare_upload_reference_images({input() / name}, uploads_.path());
      photo_task_[name] = ProviderFake::relay_task_id(testing::read_file(upload.at(0)));
    }
    // The creation faults go to photos the seed picks: a tenth of the batch
    // for each fault, at least one each, whatever bytes the upload copies have.
    std::vector<std::string> ids;
    for (const auto& [photo, id] : photo_task_) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed_));
    const std::size_t share = std::max<std::size_t>(1, ids.size() / 10);
    std::size_t next = 0;
    for (auto fault : {RelayCreationFault::reset_after_request, RelayCreationFault::error_without_task,
                       RelayCreationFault::error_with_task})
      for (std::size_t i = 0; faults_ && i < share && next < ids.size(); ++i)
        plan_.creation_faults[ids[next++]] = fault;
    fake_.relay_mode(plan_);
    testing::write_image_batch_setup(run_, input(), output(), 20, "ruruzode_async", fake_, key_);
  }

  static std::string fmt_photo(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "商品%03d.jpg", i);
    return name;
  }

  int creations() const {
    int n = 0;
    for (const auto& [id, task] : fake_.relay_tasks()) n += task.creations;
    return n;
  }

  bool kill_point_reached() {
    if (kill_.kind == "creations") return creations() >= kill_.count;
    if (kill_.kind == "saved") return static_cast<int>(saved_results(output()).size()) >= kill_.count;
    std::map<std::string, std::string> now = status();
    const std::string& progress = now["progress"];
    if (!progress.empty() && std::stod(progress.substr(0, progress.find('/'))) >= kill_.count) return true;
    // At its end the bar falls back to what was made, so a count of ended
    // tasks that the polling missed in the closing steps is never seen again:
    // the run is then killed after its end, which must lose nothing either.
    return now["worker"] == "0" && now["start"] == "normal" && creations() > 0;
  }

  std::map<std::string, std::string> status() { return testing::driven_status(run_); }
  bool wait_idle(std::chrono::seconds limit) { return testing::wait_driven_idle(run_, limit); }

  std::string read_if_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? testing::read_file(p) : std::string();
  }

  void write_report(const json& report) {
    std::string path = env_or("KESTRUNE_ACCEPTANCE_REPORT", (run_.dir() / "report_%k.json").string());
    if (auto k = path.find("%k"); k != std::string::npos) path.replace(k, 2, kill_.name());
    std::ofstream(path) << report.dump(2) << "\n";
    // The log pane of the last process, for reading the report's endings.
    std::ofstream(path + ".log") << final_log_;
    std::cout << "acceptance report: " << path << "\n" << report.dump(2) << std::endl;
  }

  int tasks_ = 20;
  bool faults_ = true;
  std::uint32_t seed_ = 33;
  KillPoint kill_;
  RelayPlan plan_;
  ProviderFake fake_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
  std::string key_;
  std::string final_log_;
  testing::TempDir uploads_;
  std::map<std::string, std::string> photo_task_;  // photo name -> relay task id
};

TEST_P(InterruptedBatch, KilledAndResumedNothingTwiceNothingLost) {
  ASSERT_TRUE(run_.display_ok());
  write_setup();
  json report;
  report["tasks"] = tasks_;
  report["photo_tasks"] = photo_task_;
  report["kill_point"] = GetParam();
  json chosen = json::object();
  for (const auto& [id, fault] : plan_.creation_faults) chosen[id] = testing::relay_creation_fault_name(fault);
  report["fault_plan"] = {{"seed", plan_.seed},
                          {"creation_faults", chosen},
                          {"slow_creation_share", plan_.slow_creation_share},
                          {"slow_creation_ms", plan_.slow_creation.count()},
                          {"failing_download_share", plan_.failing_download_share},
                          {"poll_delay_ms", plan_.poll_delay.count()},
                          {"polls_before_done", plan_.polls_before_done}};
  const Clock::time_point began = Clock::now();

  // The first process: start the batch, kill it at the kill point.
  const std::chrono::seconds limit(120 + 3 * tasks_);
  pid_t first = run_.start();
  auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  ASSERT_EQ(run_.drive("mark run-before-kill", 30s), "ok");
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  Clock::time_point killed_at = Clock::time_point::max();
  std::string first_heartbeat, second_heartbeat;
  if (kill_.kind == "none") {
    // A run left alone: it goes to its end in the first process.
    ASSERT_TRUE(wait_idle(limit)) << "the run did not end\n" << run_.drive("log").value_or("");
    report["run_s"] = seconds_since(began);
    first_heartbeat = read_if_exists(run_.drive_dir() / "heartbeat.log");
    final_log_ = run_.drive("log").value_or("");
    ASSERT_TRUE(run_.close_window(*window));
    EXPECT_EQ(run_.wait_exit(first, 60s), 0);
  } else {
    const auto kill_limit = Clock::now() + limit;
    bool reached = false;
    while (Clock::now() < kill_limit && !(reached = kill_point_reached())) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(reached) << "the kill point " << GetParam() << " was never reached; creations " << creations()
                         << ", saved " << saved_results(output()).size() << "\n"
                         << run_.drive("log").value_or("");
    const int first_end = run_.kill_hard(first);
    killed_at = Clock::now();
    // The next start judges what the killed one left by whether it still
    // runs: it must be gone before that start.
    ASSERT_EQ(first_end, 128 + SIGKILL) << "the killed program had not ended";
    report["killed_after_s"] = seconds_since(began, killed_at);
    report["at_kill"] = {{"creations", creations()}, {"saved", saved_results(output()).size()}};
    first_heartbeat = read_if_exists(run_.drive_dir() / "heartbeat.log");
    std::vector<std::string> temporaries_at_kill;
    for (const fs::path& p : files_under(run_.dir()))
      if (!temporary_kind(p).empty()) temporaries_at_kill.push_back(fs::relative(p, run_.dir()).string());
    report["temporaries_left_by_kill"] = temporaries_at_kill;

    // The second process: resume, then fetch the old results, then close.
    pid_t second = run_.start();
    window = run_.wait_window(60000);
    // How the second process ended, when it did: its exit, its boxes and its
    // fault log.
    auto ending = [&] {
      const int exit = run_.wait_exit(second, 100ms);
      return "exit " + std::to_string(exit) + " (the killed one: " + std::to_string(first_end) + ")\ndialogs:\n" + read_if_exists(run_.dir() / "dialogs.jsonl") +
             "fault log:\n" + read_if_exists(run_.runtime_dir() / "日志" / "运行异常诊断.log") +
             (exit == -1 ? "threads of the program still running (cpu ticks " + run_.process_cpu_ticks(second) +
                               " before the stacks):\n" + run_.thread_stacks(second) + run_.display_state()
                         : "");
    };
    ASSERT_TRUE(window) << "the program showed no window after the kill; " << ending();
    ASSERT_EQ(run_.drive("mark resumed-run", 30s), "ok");
    const Clock::time_point resumed_at = Clock::now();
    ASSERT_EQ(run_.drive("press resume_btn", 30s), "ok");
    const bool resumed_ended = wait_idle(limit);
    report["resumed_run_s"] = seconds_since(resumed_at);
    report["progress_bar_after_resume"] = run_.drive("progress").value_or("");
    ASSERT_TRUE(resumed_ended) << "the resumed run did not end\n" << run_.drive("log").value_or("") << ending();
    ASSERT_EQ(run_.drive("mark recovery", 30s), "ok");
    const Clock::time_point recovery_at = Clock::now();
    ASSERT_EQ(run_.drive("press recover_results_btn", 30s), "ok");
    const bool recovery_ended = wait_idle(limit);
    report["recovery_s"] = seconds_since(recovery_at);
    ASSERT_TRUE(recovery_ended) << "the recovery did not end\n" << run_.drive("log").value_or("") << ending();
    second_heartbeat = read_if_exists(run_.drive_dir() / "heartbeat.log");
    final_log_ = run_.drive("log").value_or("");
    ASSERT_TRUE(run_.close_window(*window));
    EXPECT_EQ(run_.wait_exit(second, 60s), 0);
  }
  report["processes_left"] = processes_of(run_.runtime_dir() / "tolvendrix");
  EXPECT_EQ(report["processes_left"], 0);
  report["total_s"] = seconds_since(began);
  report["heartbeat"] = {{"first_process", first_heartbeat}, {"second_process", second_heartbeat}};
  report["stalls_over_20ms"] = read_if_exists(run_.drive_dir() / "stalls.log");
  // The UI-stall watchdog's own record: written only for a stall of many seconds.
  report["ui_watchdog_record"] = read_if_exists(roaming() / "KestruneAI" / "日志" / "界面卡顿诊断.log");

  // Duplicate submissions: at most one creation per picture, nothing but GETs
  // besides them.
  const std::map<std::string, RelayTask> relay = fake_.relay_tasks();
  int duplicates = 0;
  for (const auto& [id, task] : relay) duplicates += task.creations > 1 ? 1 : 0;
  report["duplicate_submissions"] = duplicates;
  std::set<std::string> known;
  for (const auto& [photo, id] : photo_task_) known.insert(id);
  int foreign = 0;
  for (const auto& [id, task] : relay) foreign += known.count(id) ? 0 : 1;
  report["relay_tasks_of_no_photo"] = foreign;
  EXPECT_EQ(foreign, 0);
  report["stray_requests"] = fake_.relay_stray_requests();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(fake_.relay_stray_requests(), 0u);

  // The records parse.
  const fs::path records = output() / "KestruneAI任务记录";
  json index = json::parse(read_if_exists(records / "最近一次任务.json"), nullptr, false);
  EXPECT_TRUE(index.is_object()) << "the resume index does not parse";
  json batch = json::object();
  if (index.is_object() && index.contains("active_file") && index["active_file"].is_string()) {
    batch = json::parse(read_if_exists(records / index["active_file"].get<std::string>()), nullptr, false);
    EXPECT_TRUE(batch.is_object()) << "the batch file does not parse";
  }
  const std::string progress_text = read_if_exists(output() / "KestruneAI_任务进度.txt");
  report["progress_text"] = progress_text;
  EXPECT_TRUE(progress_text.find("已全部完成") != std::string::npos ||
              progress_text.find("本轮已结束，仍有未完成任务") != std::string::npos ||
              progress_text.find("仍有未完成任务，提交结果待确认") != std::string::npos)
      << progress_text;

  // Every completion record names an existing, non-empty file.
  int bad_completions = 0;
  if (batch.is_object() && batch.contains("completed") && batch["completed"].is_object()) {
    for (const auto& [key, record] : batch["completed"].items()) {
      const std::string path = record.is_object() ? record.value("output_path", "") : "";
      std::error_code ec;
      if (path.empty() || !fs::is_regular_file(fs::u8path(path), ec) || fs::file_size(fs::u8path(path), ec) == 0)
        ++bad_completions;
    }
    report["completion_records"] = batch["completed"].size();
  }
  report["completion_records_without_file"] = bad_completions;
  EXPECT_EQ(bad_completions, 0);

  // The saved results: each decodes, and each photo has at most one.
  std::map<std::string, std::vector<std::string>> saved_by_photo;
  int undecodable = 0;
  for (const fs::path& p : saved_results(output())) {
    std::string owner;
    for (const auto& [photo, id] : photo_task_) {
      const std::string stem = fs::path(photo).stem().string();
      if (p.filename().string().starts_with(stem)) owner = photo;
    }
    saved_by_photo[owner].push_back(fs::relative(p, output()).string());
    try {
      testing::load(testing::read_file(p));
    } catch (const std::exception&) {
      ++undecodable;
    }
  }
  report["saved_files"] = saved_results(output()).size();
  report["undecodable_files"] = undecodable;
  EXPECT_EQ(undecodable, 0);
  EXPECT_EQ(saved_by_photo.count(""), 0u) << "a saved file of no photo";

  // The unfinished list.
  std::map<std::string, std::string> unfinished;  // photo -> error code
  std::string list_path;
  for (const fs::path& p : files_under(output()))
    if (p.filename() == "未完成清单.csv") {
      list_path = fs::relative(p, output()).string();
      auto rows = csv_rows(testing::read_file(p));
      for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() >= 3) unfinished[rows[r][0]] = rows[r][2];
    }
  report["unfinished_list"] = list_path;

  // The journals left: one whose request never got its reply recorded stays
  // "unknown".
  json journals = json::array();
  std::set<std::string> unanswered;  // the output file names of such journals
  for (const fs::path& p : files_under(roaming() / "KestruneAI" / "待下载任务0501")) {
    json j = json::parse(testing::read_file(p), nullptr, false);
    const std::string state = j.is_object() ? j.value("state", "") : "unreadable";
    const std::string out = j.is_object() ? fs::path(j.value("output", "")).filename().string() : "";
    if (state == "unknown") unanswered.insert(out);
    journals.push_back({{"file", p.filename().string()}, {"state", state}, {"output", out}});
  }

  // How every task ended.
  int lost = 0;
  int cut_off = 0;
  int doubled = 0;
  int journal_only = 0;
  std::set<std::string> never_sent_after_journal;  // relay task ids
  json ends = json::array();
  for (const auto& [photo, id] : photo_task_) {
    const std::string base = fs::path(photo).stem().string();
    auto found = relay.find(id);
    const RelayTask* task = found == relay.end() ? nullptr : &found->second;
    const std::size_t saved = saved_by_photo.count(photo) ? saved_by_photo[photo].size() : 0;
    const bool listed = unfinished.count(base) || unfinished.count(photo);
    const std::string code = unfinished.count(base) ? unfinished[base] : unfinished.count(photo) ? unfinished[photo] : "";
    bool journal_unanswered = false;
    for (const std::string& out : unanswered) journal_unanswered = journal_unanswered || out.starts_with(base + "_");
    // Cut off between sending and the reply: the relay had the creation
    // before the kill, and either its reply was due just before the kill or
    // the program's journal of it never recorded a reply.
    bool killed_in_flight = false;
    double reply_before_kill_ms = 0;
    if (task && task->first_creation_at < killed_at) {
      const auto reply_at = task->first_creation_at + (task->slow_creation ? plan_.slow_creation : 0ms);
      reply_before_kill_ms = std::chrono::duration<double, std::milli>(killed_at - reply_at).count();
      killed_in_flight = reply_at + kReplyMargin >= killed_at || journal_unanswered;
    }
    // Cut off between the journal and the request: the journal is written
    // before the request leaves, the kill came before the relay had it. The
    // program cannot tell this from a request the relay did get, so it lists
    // the photo as unconfirmed and never sends it again, which the relay's
    // count of no creation at all confirms.
    const bool killed_before_sending = !task && kill_.kind != "none" && journal_unanswered && !saved &&
                                       code == UNCONFIRMED_SUBMISSION_CODE;
    if (killed_before_sending) {
      ++journal_only;
      never_sent_after_journal.insert(id);
    }
    std::string ending = saved == 1 ? "saved" : saved > 1 ? "saved_twice" : listed ? "unfinished" : "missing";
    if (saved > 1) ++doubled;
    const bool faulted = task && task->creation_fault != RelayCreationFault::none;
    // Without a result may stay only a task whose creation failed or was cut
    // off by the kill: anything else the relay finished, or never got, is lost.
    if (!saved && !faulted && !killed_in_flight && !killed_before_sending) ++lost;
    if (!saved && killed_in_flight && !faulted) ++cut_off;
    // Whatever has no result is listed with its code. A listed task may
    // still have been fetched afterwards by the recovery of old results.
    if (saved == 0) {
      EXPECT_TRUE(listed) << photo << " has no result and is not listed";
      EXPECT_FALSE(code.empty()) << photo;
    } else if (listed) {
      ending = "fetched_after_listing";
    }
    if (faulted || saved != 1 || listed || killed_in_flight || (task && task->planned_download_failures)) {
      json e = {{"photo", photo}, {"task", id}, {"ending", ending}, {"error_code", code}};
      if (task) {
        e["creation_fault"] = testing::relay_creation_fault_name(task->creation_fault);
        e["slow_creation"] = task->slow_creation;
        e["planned_download_failures"] = task->planned_download_failures;
        e["creations"] = task->creations;
        e["polls"] = task->polls;
        e["downloads"] = task->downloads;
        e["downloads_served"] = task->downloads_served;
      } else {
        e["creation_fault"] = "never_sent";
      }
      e["killed_between_journal_and_sending"] = killed_before_sending;
      e["killed_between_sending_and_reply"] = killed_in_flight;
      if (killed_in_flight) e["reply_due_before_kill_ms"] = reply_before_kill_ms;
      ends.push_back(std::move(e));
    }
  }
  report["faulted_or_unfinished_tasks"] = std::move(ends);
  std::map<std::string, int> met;
  for (const auto& [id, task] : relay) ++met[testing::relay_creation_fault_name(task.creation_fault)];
  report["creation_faults_met"] = met;
  // Every creation fault was met, or the run proves less than it claims; only
  // a photo the kill cut off before its request left never meets its fault.
  for (const auto& [id, fault] : plan_.creation_faults) {
    auto found = relay.find(id);
    if (found == relay.end() && never_sent_after_journal.count(id)) continue;
    EXPECT_TRUE(found != relay.end() && found->second.creation_fault == fault) << id << " was never sent";
  }
  report["lost_outputs"] = lost;
  report["cut_off_by_kill"] = cut_off;
  report["journal_written_never_sent"] = journal_only;
  report["photos_with_two_results"] = doubled;
  report["unfinished"] = unfinished.size();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  // No more than the requests in flight at the kill.
  EXPECT_LE(cut_off + journal_only, 20);

  // The journals left, and every temporary sibling still present.
  report["journals_left"] = journals;
  std::map<std::string, int> temporaries;
  for (const fs::path& p : files_under(run_.dir()))
    if (auto kind = temporary_kind(p); !kind.empty()) ++temporaries[kind];
  report["temporaries_at_end"] = temporaries;
  // What the kill left was swept by the next start, and the normal close left
  // nothing of its own: no upload folder, no temporary sibling anywhere the
  // program writes.
  json left_behind = json::array();
  std::error_code tmp_ec;
  for (const auto& e : fs::directory_iterator(temporary(), tmp_ec))
    if (e.path().filename().string().starts_with(UPLOAD_FOLDER_PREFIX))
      left_behind.push_back(fs::relative(e.path(), run_.dir()).string());
  for (const fs::path& root : {temporary(), roaming(), local(), input(), output(), run_.runtime_dir()})
    for (const fs::path& p : files_under(root))
      if (!temporary_kind(p).empty()) left_behind.push_back(fs::relative(p, run_.dir()).string());
  report["left_behind_at_end"] = left_behind;
  EXPECT_TRUE(left_behind.empty()) << left_behind.dump();

  // The key: in no file under the runtime, output and per-user folders.
  json holding_key = json::array();
  for (const fs::path& root : {run_.runtime_dir(), output(), input(), roaming(), local(), run_.dir() / "home"})
    for (const fs::path& p : files_under(root))
      if (testing::read_file(p).find(key_) != std::string::npos)
        holding_key.push_back(fs::relative(p, run_.dir()).string());
  report["files_holding_the_key"] = holding_key;
  EXPECT_TRUE(holding_key.empty()) << holding_key.dump();

  write_report(report);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, InterruptedBatch, ::testing::ValuesIn(kill_points()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return parse_kill_point(info.param).kind + std::to_string(parse_kill_point(info.param).count);
                         });

}  // namespace
}  // namespace kestrune
