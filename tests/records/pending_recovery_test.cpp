// Pending result recovery over real journals, with the image client of the
// generation layer stood in for by a scripted client (the records layer sits
// below it). End-to-end runs against the loopback provider live with the
// generation tests.
#include "records/pending_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/wait_until.h"
#include "core/error.h"
#include "records/result_recovery.h"
#include "records/sqlite_db.h"
#include "records/task_history.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// What the stand-in client does for a journal, chosen by the journal's model.
struct Script {
  // A png reply goes to the journal's png_output path; the default jpg goes to its output path.
  std::string format = "jpg";
  bool retrieve_fails = false;
  bool save_fails = false;
};

// Runs PendingRecovery against journals in a temporary home, with callbacks that record what the
// recovery did. The callbacks and the client run on worker threads, so what they share with the
// test body is kept in the fixture under one mutex.
class RecoveryTest : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard env;
  fs::path journals, out;

  // Guards the recorded vectors, the scripts lookup in the client factory, the gate flag and both
  // counters. Tests read the vectors without it only once the recovery has ended.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<fs::path> previews;
  std::vector<std::string> clients;  // models of the journals a client was made for
  std::vector<fs::path> further;      // save_further calls
  std::map<std::string, Script> scripts;

  // The pool test holds retrievals here.
  bool gate_closed = false;
  // Used together with mutex; whoever opens the gate must change gate_closed under the lock and
  // then notify.
  std::condition_variable gate;
  // in_flight counts retrievals that have entered but not yet passed the gate; most_in_flight
  // keeps its highest value, which shows how many workers overlapped.
  int in_flight = 0, most_in_flight = 0;

  // Both variables point into the temporary home, so history and journals stay there whichever of
  // them is consulted. The two task_history callbacks outlast a single test and are therefore
  // cleared for each one.
  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("HOME", home.path().string());
    task_history::set_history_write_listener(nullptr);
    task_history::set_client_version_source(nullptr);
    journals = home / "journals";
    out = home / "输出";
    fs::create_directories(journals);
  }

  class Client : public RecoveryClient {
   public:
    Client(RecoveryTest& t, Script s, std::string model) : t_(t), s_(std::move(s)), model_(std::move(model)) {}
    // Counts itself in before waiting, so a closed gate leaves the number of busy workers
    // readable. The wait releases the mutex, which lets the other workers enter and the test read
    // the counter. The count drops again before a scripted failure is thrown.
    RecoveredImage retrieve() override {
      std::unique_lock lock(t_.mutex);
      t_.most_in_flight = std::max(t_.most_in_flight, ++t_.in_flight);
      t_.gate.wait(lock, [&] { return !t_.gate_closed; });
      --t_.in_flight;
      // This error carries no explicit code; the failure table expects the HTTP-504 in its text to
      // end up in the log line.
      if (s_.retrieve_fails) throw Error("任务仍在排队 HTTP-504");
      return {"bytes of " + model_, s_.format};
    }
    void save(const fs::path& path, std::string_view bytes) override {
      // Here the code is set explicitly, and E-SAVE is what the kept line must show.
      if (s_.save_fails) throw Error("图片已生成，但本地保存失败；未重新生成。", {.code = "E-SAVE"});
      testing::write_file(path, std::string(bytes));
    }
    void save_further(const fs::path& main_file) override {
      std::lock_guard lock(t_.mutex);
      t_.further.push_back(main_file);
    }

   private:
    // A reference to the fixture, so a client must not outlive the test that made it.
    RecoveryTest& t_;
    Script s_;
    std::string model_;
  };

  // Returns a fresh set of hooks that a test may change before building its PendingRecovery, as
  // the tests that replace spawn do. The callbacks lock because several workers can call them at
  // once.
  PendingRecoveryHooks hooks() {
    PendingRecoveryHooks h;
    h.journal_root = journals;
    h.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    h.preview = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      previews.push_back(p);
    };
    // The model is noted before the "no-client" throw, so that case still counts as one request
    // for a client. The lock also covers scripts[model], since operator[] inserts a default Script
    // for a model without an entry.
    h.client = [this](const ojson& journal) -> std::unique_ptr<RecoveryClient> {
      const std::string model = journal.value("model", "");
      std::lock_guard lock(mutex);
      clients.push_back(model);
      if (model == "no-client") throw Error("未配置图片服务密钥");
      return std::make_unique<Client>(*this, scripts[model], model);
    };
    return h;
  }

  // A journal as the image client leaves it after the reply arrived, for the
  // output "<name>.jpg" / "<name>.png" in the output folder.
  fs::path journal(const std::string& name, bool retrievable = true, std::string history_id = "") {
    // The ticket gets the same folder that hooks() passes as journal_root; otherwise the recovery
    // would not find the file.
    ResultTicket ticket(out / (name + ".jpg"), out / (name + ".png"), "jpg", "1024x1024", "正常", journals);
    // The task id in the payload is what makes the journal retrievable: "a" gives "task-a". An
    // empty payload at phase "attempted" leaves a journal that the recovery has to pass over.
    const ojson payload = retrievable ? ojson{{"task_id", "task-" + name}, {"status", "running"}} : ojson::object();
    // The file appears with this call, not with the ticket's construction, and it stays after the
    // ticket goes out of scope.
    ticket.checkpoint(retrievable ? "response" : "attempted",
                      ojson{{"protocol", "ruruzode_async"},
                            {"model_family", "gpt-image"},
                            {"history_id", history_id},
                            {"create_url", "https://relay.example/v1/images/generations"},
                            {"payload", payload},
                            {"base_url", "https://relay.example/v1"},
                            {"model", name},
                            {"credential_key", "image"}});
    return ticket.path();
  }
  // A journal file written by hand from `data`.
  fs::path raw_journal(const std::string& text, char digit = 'a') {
    // A journal name is 32 hexadecimal digits, so one digit repeated 32 times is accepted. Two
    // calls with the same digit write the same file.
    const fs::path p = journals / (std::string(32, digit) + ".json");
    testing::write_file(p, text);
    return p;
  }
  // A journal with the fields a recovery needs. The failure cases start from it and spoil one
  // thing, so the refusal can be put down to that change.
  ojson retrievable(const std::string& model) {
    return ojson{{"output", (out / (model + ".jpg")).string()},
                 {"png_output", (out / (model + ".png")).string()},
                 {"selected_format", "jpg"},
                 {"size", "1024x1024"},
                 {"background", "正常"},
                 {"state", "accepted"},
                 {"payload", {{"task_id", "t-1"}}},
                 {"model", model},
                 {"retrievable", true}};
  }

  // Waits for the flag to clear, after which the workers have finished and their results can be
  // compared. A timeout ends only this helper, not the calling test.
  void run(PendingRecovery& recovery) {
    recovery.start();
    ASSERT_TRUE(testing::wait_until([&] { return !recovery.running(); }));
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Returns a null value when the task has no row, so comparisons on its fields then fail instead
  // of reading old data.
  ojson history_payload(const std::string& id) {
    auto db = task_history::db();
    auto select = db->prepare("SELECT payload FROM tasks WHERE id=?");
    select.bind(1, id);
    return select.step() ? ojson::parse(select.text(0)) : ojson();
  }
};

TEST_F(RecoveryTest, NothingToRecoverLogsOnceAndStaysIdle) {
  int spawned = 0;
  auto h = hooks();
  // The replacement never runs the body, so a recovery started by mistake would show both in the
  // counter and in a running flag that stays set.
  h.spawn = [&](std::string, std::function<void()>) { ++spawned; };
  // Leftovers of interrupted writes and foreign files are not journals.
  testing::write_file(journals / (std::string(32, 'b') + ".json.1234.tmp"), "{}");
  testing::write_file(journals / "notes.json", "{}");
  PendingRecovery recovery(h);
  recovery.start();
  EXPECT_FALSE(recovery.running());
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"没有待取回的旧结果记录。"});
}

TEST_F(RecoveryTest, RetrievableJournalsAreSavedDeletedAndPreviewedTheOthersStaySilently) {
  const fs::path a = journal("a", true, "hist-a");
  const fs::path b = journal("b");
  const fs::path waiting = journal("c", false);
  // The journal still says jpg; the format of the retrieved image decides, so b must land in
  // b.png.
  scripts["b"].format = "png";
  PendingRecovery recovery(hooks());
  run(recovery);

  EXPECT_EQ(testing::read_file(out / "a.jpg"), "bytes of a");
  EXPECT_EQ(testing::read_file(out / "b.png"), "bytes of b");
  EXPECT_FALSE(fs::exists(out / "a.png"));
  EXPECT_FALSE(fs::exists(out / "b.jpg"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_FALSE(fs::exists(out / "c.jpg"));

  // Workers finish in no fixed order, so lines, previews and clients are sorted before they are
  // compared.
  std::vector<std::string> got = log_lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"原任务下载完成：a.jpg（未重新生成、未再次扣费）",
                                           "原任务下载完成：b.png（未重新生成、未再次扣费）"}));
  std::vector<fs::path> shown = previews;
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<fs::path>{out / "a.jpg", out / "b.png"}));
  std::vector<std::string> made = clients;
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"a", "b"})) << "a journal that is not retrievable gets no client";

  // The journal's own history record is reopened and marked saved.
  const ojson record = history_payload("hist-a");
  EXPECT_EQ(record["entry"], "原任务恢复");
  EXPECT_EQ(record["submission"], "查询原任务");
  EXPECT_EQ(record["generation"], "已生成");
  EXPECT_EQ(record["download"], "已保存");
  EXPECT_EQ(record["error"], "");
  EXPECT_EQ(record["error_code"], "");
}

TEST_F(RecoveryTest, FurtherImagesAreWrittenBesideTheMainFile) {
  journal("mj");
  scripts["mj"].format = "png";
  PendingRecovery recovery(hooks());
  run(recovery);
  // save_further() receives the path that was really written, here the png one, not the journal's
  // output field.
  EXPECT_EQ(further, std::vector<fs::path>{out / "mj.png"});
}

TEST_F(RecoveryTest, FailedJournalsAreKeptWithTheirErrorCode) {
  struct Case {
    const char* name;
    std::string text;       // the journal file
    std::string code;       // in the kept line
    bool client_made;       // whether anything was asked of the client
  };
  // Takes the valid journal for the model, applies one change and returns the file text.
  auto with = [&](const std::string& model, auto change) {
    ojson j = retrievable(model);
    change(j);
    return j.dump();
  };
  const std::string elsewhere = (home / "elsewhere" / "x.png").string();
  const std::vector<Case> cases = {
      {"not JSON", "{\"output\": ", "E-GENERATION", false},
      {"a list", "[1]", "E-GENERATION", false},
      {"size missing", with("m", [](ojson& j) { j.erase("size"); }), "E-GENERATION", false},
      {"format missing", with("m", [](ojson& j) { j["selected_format"] = nullptr; }), "E-GENERATION", false},
      {"png output in another folder", with("m", [&](ojson& j) { j["png_output"] = elsewhere; }), "E-GENERATION",
       false},
      {"climbing output", with("m", [&](ojson& j) { j["output"] = (out / ".." / "x.jpg").string(); }),
       "E-GENERATION", false},
      {"both climbing", with("m", [&](ojson& j) {
         // Both paths climb to the same folder, so comparing their folders finds no difference;
         // the ".." parts themselves have to be refused.
         j["output"] = (out / ".." / ".." / "x.jpg").string();
         j["png_output"] = (out / ".." / ".." / "x.png").string();
       }),
       "E-GENERATION", false},
      {"NUL in the folder", with("m", [&](ojson& j) {
         // The explicit length 7 keeps the NUL in the string; without it the name would end at
         // "bashrc" and the case would test nothing.
         j["output"] = (home.path() / std::string("bashrc\0", 7) / "x.jpg").string();
         j["png_output"] = (home.path() / std::string("bashrc\0", 7) / "x.png").string();
       }),
       "E-GENERATION", false},
      {"relative output", with("m", [](ojson& j) {
         // The two agree on having no folder, so this case depends on relative paths being
         // refused.
         j["output"] = "x.jpg";
         j["png_output"] = "x.png";
       }),
       "E-GENERATION", false},
      {"no client", retrievable("no-client").dump(), "E-GENERATION", true},
      {"retrieval fails", retrievable("pending").dump(), "HTTP-504", true},
      {"save fails", retrievable("disk").dump(), "E-SAVE", true},
  };
  scripts["pending"].retrieve_fails = true;
  scripts["disk"].save_fails = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines and clients are counted per case. previews is left alone because it must stay empty
    // over the whole table.
    lines.clear();
    clients.clear();
    const fs::path file = raw_journal(c.text);
    PendingRecovery recovery(hooks());
    run(recovery);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"历史任务暂未取回，记录已保留。错误代码：" + c.code});
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(testing::read_file(file), c.text) << "a recovery never writes a journal";
    EXPECT_EQ(clients.size(), c.client_made ? 1u : 0u);
    EXPECT_TRUE(previews.empty());
    // The next case reuses this file name, and a single journal per run keeps the expected log at
    // one line.
    fs::remove(file);
  }
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  EXPECT_FALSE(fs::exists(home / "x.jpg"));
}

// A failed retrieval still reopens the history record and sets its entry, but it must not add a
// download field that the record did not have.
TEST_F(RecoveryTest, FailureKeepsWhatTheHistoryRecordHad) {
  ojson j = retrievable("pending");
  j["history_id"] = "hist-p";
  raw_journal(j.dump());
  scripts["pending"].retrieve_fails = true;
  PendingRecovery recovery(hooks());
  run(recovery);
  const ojson record = history_payload("hist-p");
  EXPECT_EQ(record["entry"], "原任务恢复");
  EXPECT_FALSE(record.contains("download"));
}

TEST_F(RecoveryTest, PoolOfFourClearsTheFlagOnlyAfterTheLastJournal) {
  // Six journals exceed the pool of four, so two have to wait until a worker is free.
  for (int i = 0; i < 6; ++i) journal("j" + std::to_string(i));
  {
    std::lock_guard lock(mutex);
    gate_closed = true;
  }
  PendingRecovery recovery(hooks());
  recovery.start();
  // With the gate closed no retrieval can finish, so reaching the pool size means that every
  // worker is held inside retrieve().
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return in_flight == RECOVERY_POOL_SIZE;
  }));
  EXPECT_TRUE(recovery.running());
  // A second press while it runs does nothing, not even a line.
  recovery.start();
  {
    std::lock_guard lock(mutex);
    gate_closed = false;
  }
  // The held workers wait on the same condition variable, so waking one would leave the others
  // blocked.
  gate.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return !recovery.running(); }));
  // The two remaining journals were taken up after the release, and the peak must still be four.
  EXPECT_EQ(most_in_flight, RECOVERY_POOL_SIZE);
  EXPECT_EQ(log_lines().size(), 6u);
  EXPECT_EQ(list_journals(journals).size(), 0u);
}

TEST_F(RecoveryTest, JournalsWrittenAfterTheStartWaitForTheNextOne) {
  journal("first");
  std::function<void()> body;
  auto h = hooks();
  // Keeps the body instead of running it, which lets the test add a journal between start() and
  // the work.
  h.spawn = [&](std::string name, std::function<void()> b) {
    EXPECT_EQ(name, "original-result-recovery");
    body = std::move(b);
  };
  PendingRecovery recovery(h);
  recovery.start();
  ASSERT_TRUE(body);
  EXPECT_TRUE(recovery.running());
  // start() has already fixed its list of journals, so this one must be left for another start.
  const fs::path later = journal("later");
  // Runs the recovery to its end on the test's thread, so no waiting is needed before the checks.
  body();
  EXPECT_FALSE(recovery.running());
  EXPECT_TRUE(fs::exists(later));
  EXPECT_TRUE(fs::exists(out / "first.jpg"));
  EXPECT_FALSE(fs::exists(out / "later.jpg"));
}

TEST_F(RecoveryTest, ThreadThatCannotStartLeavesTheFlagClear) {
  // Without a journal start() would return before it calls spawn, and the throw would never
  // happen.
  journal("a");
  auto h = hooks();
  h.spawn = [](std::string, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  PendingRecovery recovery(h);
  // The exception reaches the caller, and the flag must be cleared on the way out; a flag left set
  // would turn later starts into no-ops.
  EXPECT_THROW(recovery.start(), std::system_error);
  EXPECT_FALSE(recovery.running());
}

TEST_F(RecoveryTest, OutputPathFollowsTheSavedFormat) {
  const ojson j = retrievable("m");
  EXPECT_EQ(recovery_output_path(j, "png"), out / "m.png");
  // Of the formats tried here only "png" selects png_output; "jpeg" and the unlisted "webp" both
  // fall back to output.
  EXPECT_EQ(recovery_output_path(j, "jpeg"), out / "m.jpg");
  EXPECT_EQ(recovery_output_path(j, "webp"), out / "m.jpg");
}

}  // namespace
}  // namespace kestrune
