/*
 * Checks the journal that keeps a paid image request recoverable, from its first write to its use
 * after a restart. A ResultTicket holds the record in memory, writes it at each checkpoint and
 * deletes it on complete(); load_recovery_record() later turns a compact reference back into the
 * full record, and restore_request_context() puts its route into a client. has_result() and
 * has_images() are tested as tables of reply shapes, and the address check as a table of URLs. The
 * last tests follow checkpoint_submission(), which writes the journal before it calls the run's
 * hook and skips repeated stages. Journal tests share a fixture that moves the per-user folder
 * into a temporary directory.
 */
#include "records/result_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/keystore.h"
#include "records/image_request.h"
#include "records/task_history.h"
#include "records/records_test_support.h"
#include "support/json_literal.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

using testing::J;

// Parsing throws on a truncated file, so each use also checks that the journal on disk is complete
// JSON.
ojson read_journal(const fs::path& p) { return ojson::parse(testing::read_file(p)); }

// A per-user folder of its own for every test.
class JournalTest : public ::testing::Test {
 protected:
  // Declared before env and so destroyed after it: the folder outlives the guard of the variables
  // that point to it.
  TempDir home;
  EnvGuard env;
  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("HOME", home.path().string());
  }
  // Resolves the folder from the environment on each call and creates it if needed, so it must not
  // be called before SetUp() has run.
  fs::path root() { return recovery_root(); }
  // Leaves out the background and the folder, so the defaults apply: "正常" and recovery_root().
  ResultTicket ticket() { return ResultTicket(home / "out" / "a.jpg", home / "out" / "a.png", "jpg", "1024x1024"); }
};

TEST_F(JournalTest, FolderAndConstructionWriteNothing) {
  const fs::path expected = home.path() / "KestruneAI" / "待下载任务0501";
  EXPECT_EQ(root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  ResultTicket t = ticket();
  EXPECT_EQ(t.path().parent_path(), expected);
  EXPECT_EQ(t.path().filename().string(), t.id() + ".json");
  EXPECT_EQ(t.id().size(), 32u);
  EXPECT_EQ(t.id().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second ticket is built for its id alone. Nothing is written for it, which the empty folder
  // below confirms.
  EXPECT_NE(ticket().id(), t.id());

  const ojson& d = t.data();
  // ojson keeps insertion order, so this fixes the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"output", "png_output", "selected_format", "size", "background", "state",
                                            "provider"}));
  EXPECT_EQ(d["output"], (home.path() / "out" / "a.jpg").string());
  EXPECT_EQ(d["background"], "正常");
  EXPECT_EQ(d["state"], "not_sent");
  EXPECT_EQ(d["provider"], "OpenAI");

  // Never checkpointed: no file at all.
  EXPECT_TRUE(fs::is_empty(expected));
  EXPECT_TRUE(list_journals().empty());
  t.complete();  // deleting a journal that was never written is no failure
}

TEST_F(JournalTest, PhasesSetStateAndRetrievable) {
  struct Step {
    std::string phase;
    ojson record;
    std::string state;
    bool retrievable;
  };
  // Three replies that separate the rules: a task that can be queried again, a response_only reply
  // with an image address, and a response_only reply with nothing but a task id.
  const ojson with_task = J(R"({"protocol": "ruruzode_async", "payload": {"task_id": "t-1"}})");
  const ojson mj_images = J(R"({"retrieval_mode": "response_only", "payload": {"data": [{"url": "https://cdn/x.png"}]}})");
  const ojson mj_ids_only = J(R"({"retrieval_mode": "response_only", "payload": {"task_id": "t-1"}})");
  const std::vector<Step> steps = {
      // Before the request leaves: "unknown" and never retrievable, whatever the payload holds.
      {"attempted", with_task, "unknown", false},
      {"headers", J(R"({"payload": {}})"), "accepted", false},
      {"response", with_task, "accepted", true},
      {"result", J(R"({"payload": {"status": "FAILED", "task_id": "t-1"}})"), "accepted", false},
      // The synchronous Midjourney route needs images in the reply, and not before the body.
      {"headers", mj_images, "accepted", false},
      {"response", mj_images, "accepted", true},
      {"response", mj_ids_only, "accepted", false},
  };
  // One ticket runs through all the steps, so each starts from what the previous ones left. The
  // payload is replaced, not merged: the last step has only a task id and loses the image address
  // of the step before, so its flag goes back to false.
  ResultTicket t = ticket();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.phase + " " + s.record.dump());
    t.checkpoint(s.phase, s.record);
    const ojson disk = read_journal(t.path());
    // The file and the in-memory record must agree after each successful checkpoint.
    EXPECT_EQ(disk, t.data());
    EXPECT_EQ(disk["state"], s.state);
    EXPECT_EQ(disk["retrievable"], s.retrievable);
    // A checkpoint adds route and reply fields and leaves the ticket's own fields in place.
    EXPECT_EQ(disk["output"], (home.path() / "out" / "a.jpg").string());
    // The reference carries just the path and the current flag, so its flag has to follow each
    // checkpoint.
    EXPECT_EQ(t.compact_reference(), (ojson{{"recovery_file", t.path().string()}, {"retrievable", s.retrievable}}));
  }
  // Keys keep the order in which they first entered the record.
  const ojson disk = read_journal(t.path());
  EXPECT_EQ(disk.begin().key(), "output");
  // The later steps bring no protocol of their own; a field missing from a record keeps its
  // earlier value.
  EXPECT_EQ(disk["protocol"], "ruruzode_async");
  EXPECT_EQ(list_journals(), std::vector<fs::path>{t.path()});

  t.complete();
  EXPECT_FALSE(fs::exists(t.path()));
  // A second complete() finds no file and must still return normally.
  t.complete();
}

TEST_F(JournalTest, UnicodeStaysReadable) {
  ResultTicket t(home / "输出" / "图.jpg", home / "输出" / "图.png", "jpg", "1024x1024", "透明背景");
  t.checkpoint("attempted", J(R"({"model": "Midjourney-全系列"})"));
  const std::string text = testing::read_file(t.path());
  EXPECT_NE(text.find("透明背景"), std::string::npos);
  EXPECT_NE(text.find("Midjourney-全系列"), std::string::npos);
}

// A write cut short between the temporary file and the rename (here: the file
// size limit stops the temporary file) leaves the previous journal whole.
TEST_F(JournalTest, InterruptedWriteLeavesOldJournal) {
  ResultTicket t = ticket();
  t.checkpoint("response", J(R"({"payload": {"task_id": "kept"}})"));
  // Kept as bytes, so the comparison below would also notice a rewrite with equal content but
  // another layout.
  const std::string before = testing::read_file(t.path());

  ojson big = ojson::object();
  // 64 * 1024 is 65536 characters, far above the 4096 bytes allowed below, so the write is bound
  // to stop partway.
  big["payload"] = ojson::object({{"task_id", "new"}, {"b64_json", std::string(64 * 1024, 'A')}});
  bool failed = false;
  {
    // The limit applies to the whole process and ends with this block. The outcome goes into a
    // flag so that it is checked after ordinary writes work again.
    testing::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    try {
      t.checkpoint("result", big);
    } catch (const Error&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(testing::read_file(t.path()), before);
  EXPECT_EQ(t.data()["payload"]["task_id"], "kept") << "memory follows the disk";
  // Whatever the failed write may have left behind must not be listed as a journal.
  EXPECT_EQ(list_journals(), std::vector<fs::path>{t.path()});
}

TEST_F(JournalTest, LeftoverTemporaryFilesAreIgnoredAndKept) {
  ResultTicket t = ticket();
  t.checkpoint("response", J(R"({"payload": {"task_id": "x"}})"));
  // Begins with a complete journal name and differs only in what follows, so a listing that looked
  // at the start of the name would pick it up.
  const fs::path leftover = t.path().string() + ".123.456.tmp";
  testing::write_file(leftover, "{\"payload\": {\"task_");
  testing::write_file(root() / "notes.json", "{}");
  EXPECT_EQ(list_journals(), std::vector<fs::path>{t.path()});
  // A later checkpoint of the same ticket does not clear away temporary files that it did not
  // write itself.
  t.checkpoint("result", J(R"({"payload": {"task_id": "x", "status": "running"}})"));
  EXPECT_TRUE(fs::exists(leftover));
}

TEST_F(JournalTest, NeverHoldsAKey) {
  const std::string key = "sk-live-0123456789abcdef";
  // The key store is shared by the process, so the key is erased again after the checkpoints; a
  // key left there would reach later tests.
  platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", key);
  ResultTicket t = ticket();
  // The key is placed in a query string, under field names of its own, inside echoed text and in a
  // nested header, because each place is handled differently.
  ojson record = ojson::object();
  record["create_url"] = "https://relay.example/v1/images?key=" + key + "&size=1";
  // "abc" and "def" are not put into the key store here, so they have to be masked because of
  // their parameter names.
  record["base_url"] = "https://relay.example/v1?api_key=abc&token=def";
  record["api_key"] = key;
  record["Authorization"] = "Bearer " + key;
  record["payload"] = ojson::object({{"task_id", "t"},
                                     {"echo", "Bearer " + key},
                                     {"headers", ojson::object({{"X-Api-Key", key}, {"accept", "json"}})}});
  for (std::string phase : {"attempted", "response"}) t.checkpoint(phase, record);
  platform::KeyStore::instance().erase("QVRN_IMAGE_API_KEY");

  const std::string text = testing::read_file(t.path());
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find("def"), std::string::npos);
  const ojson disk = ojson::parse(text);
  // Just the value up to the next "&" is replaced; the size parameter behind it survives.
  EXPECT_EQ(disk["create_url"], "https://relay.example/v1/images?key=***&size=1");
  EXPECT_EQ(disk["base_url"], "https://relay.example/v1?api_key=***&token=***");
  // Fields named for a credential are dropped with their value, whereas addresses and free text
  // stay and have the secret masked.
  EXPECT_FALSE(disk.contains("api_key"));
  EXPECT_FALSE(disk.contains("Authorization"));
  EXPECT_EQ(disk["payload"]["echo"], "Bearer ***");
  // The same dropping applies inside the payload, and the harmless neighbour "accept" is kept.
  EXPECT_EQ(disk["payload"]["headers"], (ojson{{"accept", "json"}}));
  // Masking leaves the task id alone, so the journal can still be used for a recovery.
  EXPECT_EQ(disk["retrievable"], true);
}

// A failed status, in any letter case, or a filled error field outweighs an id or address in the
// same object, while an empty error does not. Failure counts for its own object: {"task_id": "t",
// "result": {"status": "failed"}} is still a result through the outer id. The url beside a failed
// status inside "result" is not. Numeric 0 and null do not count as values, and a bare string
// counts as a data URL but not as an https address.
TEST(HasResult, Table) {
  struct Case {
    const char* payload;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"task_id": "a", "status": "FAILED"})", false},
      {R"({"task_id": "a", "status": "Cancelled"})", false},
      {R"({"task_id": "a", "status": "canceled"})", false},
      {R"({"task_id": "a", "status": "rejected"})", false},
      {R"({"task_id": "a", "status": "error"})", false},
      {R"({"error": {"message": "x"}, "id": "a"})", false},
      {R"({"id": ""})", false},
      {R"({"id": 0, "url": null})", false},
      {R"({"error": "", "id": "a"})", true},
      {R"({"status": "succeeded", "result_url": "https://x"})", true},
      {R"({"data": [{"url": "https://x"}]})", true},
      {R"({"task_id": "t", "result": {"status": "failed"}})", true},
      {R"({"result": {"status": "failed", "url": "u"}})", false},
      {R"({"a": {"b": {"c": [{"data_base64": "AA"}]}}})", true},
      {R"(["https://a", "https://b"])", false},
      {R"("data:image/png;base64,AA")", true},
      {R"("https://x/y.png")", false},
      {R"(null)", false},
      {R"(5)", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(has_result(ojson::parse(c.payload)), c.expected);
  }
}

TEST(HasImages, Table) {
  struct Case {
    const char* payload;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"url": "u"})", true},
      {R"({"task_id": "t"})", false},
      {R"({"data": [{"b64_json": "AA"}]})", true},
      {R"({"image_base64": "AA"})", true},
      {R"({"output": {"base64": "AA"}})", true},
      {R"({"image_base64": "", "base64": ""})", false},
      {R"({"b64": "AA", "data_base64": "AA"})", false},
      {R"({"result_urls": ["https://a"]})", true},
      {R"({"output_urls": ["http://a"]})", false},
      {R"({"meta": {"url": "u"}})", false},
      {R"("data:image/png;base64,AA")", true},
      {R"(null)", false},
      {R"({"url": "  "})", true},
      {R"({"url": "http://plain/x.png"})", true},
      {R"({"url": 5, "image_url": ""})", false},
      {R"({"data": ["http://a", "http://b"]})", false},
      {R"({"images": ["https://a"], "mj": {"url": "u"}})", false},
      {R"("HTTPS://a")", false},
      {R"({})", false},
      {R"(["x", ["https://a"]])", true},
      {R"({"result": {"output": {"url": "u"}}})", true},
      {R"(true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(has_images(ojson::parse(c.payload)), c.expected);
  }
}

TEST_F(JournalTest, LoadRecoveryRecord) {
  // A full record is returned as it is, without touching the disk.
  const ojson full = J(R"({"payload": {"task_id": "x"}, "recovery_file": ""})");
  // The payload already makes the record full, so the folder passed in must be neither read nor
  // created, as the next check shows.
  EXPECT_EQ(load_recovery_record(full, home / "nowhere"), full);
  EXPECT_FALSE(fs::exists(home / "nowhere"));

  ResultTicket good = ticket();
  good.checkpoint("response", J(R"({"payload": {"task_id": "x"}})"));
  // A reference without a payload is resolved by reading the journal it points to.
  EXPECT_EQ(load_recovery_record(good.compact_reference()), good.data());

  // Returns the message of the refusal, or "accepted" if nothing was thrown, so a record let
  // through by mistake fails the comparison with a readable value.
  auto refused = [&](const ojson& ref) -> std::string {
    try {
      load_recovery_record(ref);
    } catch (const Error& e) {
      return e.message();
    }
    return "accepted";
  };
  // Retrievable on disk, but the stored reply was cancelled.
  ResultTicket cancelled = ticket();
  cancelled.checkpoint("response", J(R"({"payload": {"task_id": "x"}})"));
  // Edited by hand because a checkpoint would set the flag to false as well. The file now says
  // retrievable but holds a cancelled reply, so loading has to judge the payload again.
  ojson journal = cancelled.data();
  journal["payload"] = J(R"({"task_id": "x", "status": "cancelled"})");
  testing::write_file(cancelled.path(), journal.dump());
  EXPECT_EQ(refused(cancelled.compact_reference()), "原任务恢复记录暂不可用，禁止重新提交生成");

  ResultTicket pending = ticket();
  // "attempted" is never retrievable, so this journal is refused by its flag, with the same
  // message as the cancelled one.
  pending.checkpoint("attempted", J(R"({"payload": {}})"));
  EXPECT_EQ(refused(pending.compact_reference()), "原任务恢复记录暂不可用，禁止重新提交生成");

  // Only a journal id inside the recovery folder is ever read.
  const fs::path outside = home / "elsewhere" / (good.id() + ".json");
  fs::create_directories(outside.parent_path());
  // The copy has a valid name and valid content, which leaves its location as the reason for
  // refusal.
  fs::copy_file(good.path(), outside);
  // In turn: a journal name in another folder, a path that climbs and returns, a file in the right
  // folder whose name is no journal id, and a relative path. The retrievable flag in the reference
  // must not help any of them.
  for (const std::string& path :
       {outside.string(), (root() / ".." / "待下载任务0501" / "x.json").string(), (root() / "settings.json").string(),
        std::string("../") + good.id() + ".json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refused(ojson{{"recovery_file", path}, {"retrievable", true}}), "原任务恢复记录位置无效，禁止重新提交生成");
  }
  // A value that is not text gets the same refusal as a bad location and must not surface as a
  // JSON type error.
  EXPECT_EQ(refused(ojson{{"recovery_file", 5}}), "原任务恢复记录位置无效，禁止重新提交生成");
  // The same folder written another way still finds the journal.
  EXPECT_EQ(load_recovery_record(ojson{{"recovery_file", (root() / "." / good.path().filename()).string()}}),
            good.data());

  // Missing and broken files raise their own failures.
  const fs::path missing = root() / (std::string(32, 'a') + ".json");
  try {
    load_recovery_record(ojson{{"recovery_file", missing.string()}});
    ADD_FAILURE();
  } catch (const Error& e) {
    // A missing file keeps its own error kind, which lets a caller tell it from a damaged one.
    EXPECT_TRUE(e.is(Kind::file_not_found));
  }
  testing::write_file(missing, "{broken");
  EXPECT_EQ(refused(ojson{{"recovery_file", missing.string()}}), "原任务恢复记录已损坏，禁止重新提交生成");
}

// A stored family wins over the model name, as the "gemini" row shows; otherwise a Midjourney
// model name or the route_midjourney credential selects that family. A stored protocol wins in the
// same way. Without one it follows the family, except that "MJ2-Midjourney" gives ruruzode_async
// where other Midjourney names give midjourney_image.
TEST(RestoreRequestContext, FamilyAndProtocol) {
  struct Case {
    const char* record;
    std::string family, protocol, base_url, credential_key;
  };
  const std::vector<Case> cases = {
      {R"({})", "gpt-image", "openai_image", "", "image"},
      {R"({"model": "MJ2-Midjourney"})", "midjourney", "ruruzode_async", "", "image"},
      {R"({"credential_key": "route_midjourney"})", "midjourney", "midjourney_image", "", "route_midjourney"},
      {R"({"model": "Midjourney-全系列"})", "midjourney", "midjourney_image", "", "image"},
      {R"({"model": "gpt-image-mj", "base_url": "https://r"})", "midjourney", "midjourney_image", "https://r", "image"},
      {R"({"model_family": "gemini", "model": "midjourney"})", "gemini", "openai_image", "", "image"},
      {R"({"protocol": "volc_ark", "model": "mj2-midjourney", "credential_key": "image_route5"})", "midjourney",
       "volc_ark", "", "image_route5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    testing::FakeImageClient client;
    // A record without base_url must clear this value; if it stayed, the restored request would go
    // to the address of an earlier one.
    client.context.base_url = "stale";
    EXPECT_EQ(restore_request_context(client, ojson::parse(c.record)), c.protocol);
    EXPECT_EQ(client.family, c.family);
    EXPECT_EQ(client.context.protocol, c.protocol);
    EXPECT_EQ(client.context.base_url, c.base_url);
    EXPECT_EQ(client.context.credential_key, c.credential_key);
  }
}

TEST(JournalAddress, OnlyRouteHostsOverHttpsOrLoopback) {
  const std::vector<std::string> hosts = {"relay.example", "127.0.0.1", "::1", "localhost"};
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://relay.example/v1/tasks/1", true},
      {"HTTPS://Relay.Example:8443/x", true},
      {"http://relay.example/v1", false},
      {"https://other.example/v1", false},
      {"https://relay.example@evil.example/v1", false},
      {"https://user@relay.example/v1", false},
      {"http://127.0.0.1:8080/x", true},
      {"http://[::1]:9/x", true},
      {"http://localhost/x", true},
      {"http://127.0.0.2/x", false},
      {"relay.example/v1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(journal_address_allowed(c.url, hosts), c.allowed);
  }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own and keeps the
// private per-user folder.
class CheckpointSubmission : public JournalTest {};

TEST_F(CheckpointSubmission, RecordAndDeduplication) {
  RequestContext context;
  std::vector<std::pair<std::string, ojson>> hook_calls;
  // Keeps the calls in order; the checks below refer to them by index, so an extra or missing call
  // shifts what they look at.
  context.checkpoint = [&](const std::string& phase, const ojson& record) { hook_calls.emplace_back(phase, record); };
  const CheckpointRoute route{"openai_image", "gpt-image", "https://relay.example", "gpt-image-2"};

  // Without a ticket the hook gets the route fields, never the history id.
  task_history::restore_current("h1");
  ojson record = checkpoint_record(route, context, "https://relay.example/v1/images/edits", ojson::object());
  // The current history id is process-wide state. It has been copied into the record by now and is
  // cleared so that later records do not pick it up.
  task_history::restore_current("");
  EXPECT_EQ(record["history_id"], "h1");
  EXPECT_EQ(record["credential_key"], "image");
  EXPECT_EQ(record["protocol"], "openai_image");
  EXPECT_FALSE(record.contains("retrieval_mode"));
  checkpoint_submission(context, "attempted", record);
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_FALSE(hook_calls[0].second.contains("history_id"));
  EXPECT_EQ(hook_calls[0].second["create_url"], "https://relay.example/v1/images/edits");

  // With a ticket: the journal, then a compact reference for later phases.
  context.result_ticket.emplace(home / "o.jpg", home / "o.png", "jpg", "1024x1024");
  // The call above already noted this phase with the same record. Without the reset the next call
  // would count as a repeat and write no journal.
  context.last_checkpoint.reset();
  checkpoint_submission(context, "attempted", record);
  const fs::path journal = context.result_ticket->path();
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(hook_calls.size(), 2u);
  // At "attempted" the hook still receives the full route fields even though a ticket exists.
  EXPECT_TRUE(hook_calls[1].second.contains("protocol"));

  // The same phase class and an equal record write nothing.
  fs::remove(journal);
  checkpoint_submission(context, "attempted", record);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(hook_calls.size(), 2u);

  const ojson reply = J(R"({"task_id": "t-9"})");
  const ojson accepted = checkpoint_record(route, context, "https://relay.example/v1/images/edits", reply);
  checkpoint_submission(context, "response", accepted);
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_EQ(hook_calls.size(), 3u);
  EXPECT_EQ(hook_calls[2].second, context.result_ticket->compact_reference());
  // The reply's task id "t-9" makes the journal retrievable, and the reference given to the hook
  // already shows it, so the journal was updated first.
  EXPECT_EQ(hook_calls[2].second["retrievable"], true);
  // "result" with an equal record is the same class as "response": suppressed.
  fs::remove(journal);
  checkpoint_submission(context, "result", accepted);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(hook_calls.size(), 3u);
}

// A run hook that cannot record "attempted" stops the request before it is
// sent; the journal written for it names nothing and goes too. A hook failing
// at a later phase leaves the journal of a request that did go out.
TEST_F(CheckpointSubmission, AHookFailingAtAttemptedLeavesNoJournal) {
  const CheckpointRoute route{"openai_image", "gpt-image", "https://relay.example", "gpt-image-2"};
  for (const std::string phase : {"attempted", "response"}) {
    SCOPED_TRACE(phase);
    RequestContext context;
    context.checkpoint = [](const std::string&, const ojson&) { throw Error("磁盘已满"); };
    context.result_ticket.emplace(home / "o.jpg", home / "o.png", "jpg", "1024x1024");
    // At "response" the payload has a task id that is worth keeping; at "attempted" it is empty,
    // so deleting that journal loses nothing.
    const ojson record = checkpoint_record(route, context, "https://relay.example/v1/images/edits",
                                           phase == "attempted" ? ojson::object() : J(R"({"task_id": "t-1"})"));
    // The hook's error must reach the caller in both phases, since at "attempted" it is what
    // prevents the request from being sent.
    EXPECT_THROW(checkpoint_submission(context, phase, record), Error);
    EXPECT_EQ(fs::exists(context.result_ticket->path()), phase != "attempted");
    EXPECT_FALSE(context.last_checkpoint.has_value()) << "a failed stage is written again next time";
  }
}

// The context overrides the route here: its midjourney_image replaces the route's openai_image,
// and the fixed name "Midjourney-全系列" replaces "mj-model".
TEST(CheckpointRecord, SynchronousMidjourney) {
  RequestContext context;
  context.protocol = "midjourney_image";
  context.credential_key = "route_midjourney";
  // The synchronous flag leads to retrieval_mode "response_only", the mode in which a journal
  // needs images in its stored reply and a task id is not enough.
  context.mj_sync = true;
  context.mj_requested_at = "2025-03-01T14:25:30+08:00";
  context.rozuza_task_id = "rz-1";
  const ojson record = checkpoint_record({"openai_image", "midjourney", "https://mj.example", "mj-model"}, context,
                                         "https://mj.example/mj", ojson::object());
  EXPECT_EQ(record["protocol"], "midjourney_image");
  EXPECT_EQ(record["model"], "Midjourney-全系列");
  EXPECT_EQ(record["credential_key"], "route_midjourney");
  EXPECT_EQ(record["retrieval_mode"], "response_only");
  EXPECT_EQ(record["submitted_at"], "2025-03-01T14:25:30+08:00");
  EXPECT_EQ(record["rozuza_task_id"], "rz-1");
  // The field is present although the context never set an id, so readers of the record find it
  // either way.
  EXPECT_EQ(record["mj_task_id"], "");
}

}  // namespace
}  // namespace kestrune
