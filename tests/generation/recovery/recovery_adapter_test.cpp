// Pending result recovery end to end: real journals, the real image client in
// recovery mode and the loopback provider. Whatever a journal holds, the
// provider never sees a POST.
#include "generation/recovery/recovery_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wait_until.h"
#include "core/builtin_service.h"
#include "core/credential_env.h"
#include "fakes/provider_fake.h"
#include "generation/formats/request_format_fixture.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "imaging/image_bytes_urls.h"
#include "images/image_fixtures.h"
#include "records/pending_recovery.h"
#include "records/result_recovery.h"
#include "records/task_history.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFake;
using testing::ProviderReply;

// The default member initialiser of `out` reads `folders`, so `folders` has to stay declared
// before it. The hooks below capture this object by pointer, so a setup must outlive the recovery
// that uses them.
struct RecoverySetup {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  // `fake` serves route r1, the active one, and `other` serves r2. With separate servers, a count
  // on one of them shows which route a request really went to.
  ProviderFake fake, other;
  testing::LogLines log;
  testing::ManualClock clock;
  // Guards `previews`, because journals are recovered on several threads and each may report a
  // picture. The tests read the list without the lock, which holds only once running() is false.
  std::mutex mutex;
  std::vector<fs::path> previews;
  // The folder name is not ASCII, so each output path written to a journal and read back has to
  // survive as UTF-8 text.
  fs::path out = folders / "输出";

  RecoverySetup() {
    task_history::set_history_write_listener(nullptr);
    task_history::set_client_version_source(nullptr);
    // The history database exists before the pool's first writes, as it does
    // once the program has run: the very first opening of a new database from
    // several threads at once can be refused as locked.
    task_history::db();
    // Only the "image" credential has a key here. The one for r2 is removed, so a key inherited
    // from the developer's environment cannot change the result of the tests on missing keys.
    keys.set("QVRN_IMAGE_API_KEY", "sk-route").set("QVRN_ROZUZA_IMAGE_API_KEY", std::nullopt);
    // r2 is reached as "localhost", so the two routes have hosts of their own.
    ojson r2 = testing::fake_route(other, "openai_image", "image_rozuza");
    // Both addresses of r2 must move to the new host together, and journal() must write the same
    // spelling, since the recovery compares a journal's host with those of the routes.
    r2["edit_url"] = localhost(r2["edit_url"]);
    r2["generation_url"] = localhost(r2["generation_url"]);
    routes.use(ojson{{"r1", testing::fake_route(fake)}, {"r2", r2}}, "r1");
  }

  static std::string localhost(const std::string& url) {
    const std::string loopback = "127.0.0.1";
    std::string out = url;
    out.replace(out.find(loopback), loopback.size(), "localhost");
    return out;
  }

  // A journal as the client leaves it once the reply of the first submission
  // arrived.
  fs::path journal(const std::string& name, const ojson& payload, const std::string& format = "jpg",
                   const std::string& history_id = "", const ProviderFake* route = nullptr,
                   const std::string& credential_key = "image") {
    // The route is recognised by the address of its provider object, so a caller has to pass
    // `&other` itself. Null means `fake`, whose addresses stay as they are.
    const bool on_other = route == &other;
    const ProviderFake& at = route ? *route : fake;
    auto address = [&](const std::string& url) { return on_other ? localhost(url) : url; };
    // The ticket gets both possible output paths, and `format` says which one is chosen. The
    // ticket object ends with this function, while the journal file it wrote stays on disk for the
    // recovery to find.
    ResultTicket ticket(out / (name + ".jpg"), out / (name + ".png"), format, "1024x1024");
    ticket.checkpoint("response", ojson{{"protocol", "openai_image"},
                                        {"model_family", "gpt-image"},
                                        {"history_id", history_id},
                                        {"create_url", address(at.generation_url())},
                                        {"payload", payload},
                                        {"base_url", address(at.base_url())},
                                        {"model", "gpt-image-2"},
                                        {"credential_key", credential_key}});
    return ticket.path();
  }

  // The hooks use the real recovery client with the log and clock of this setup. `spawn` and
  // `finished` are left at their defaults, and a test that needs them sets them on the returned
  // copy.
  PendingRecoveryHooks hooks() {
    PendingRecoveryHooks h;
    h.client = image_recovery_clients(log.callback(), clock.timing(std::chrono::seconds(10)));
    h.log = log.callback();
    h.preview = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      previews.push_back(p);
    };
    return h;
  }

  // Runs one whole press of the button and returns when running() turns false, so callers can
  // check files and counts at once. A timeout fails the test, but ASSERT_TRUE leaves only this
  // helper and the caller goes on.
  void recover() {
    PendingRecovery recovery(hooks());
    recovery.start();
    ASSERT_TRUE(testing::wait_until([&] { return !recovery.running(); }));
  }

  // A journal file written by hand.
  fs::path raw_journal(const std::string& text) {
    // A journal is recognised by its name of 32 characters and ".json". The name is the same on
    // every call, so a second call overwrites the first journal: only one handwritten journal can
    // exist at a time.
    const fs::path p = recovery_root() / (std::string(32, 'a') + ".json");
    testing::write_file(p, text);
    return p;
  }
  // A retrievable journal whose result waits at `path` on the provider.
  ojson stored_url_journal(const std::string& name, const std::string& path) {
    // The selected format is png, so a successful recovery writes `name`.png and not the .jpg. The
    // JSON is returned unwritten, so a test can spoil one field before it passes the text to
    // raw_journal().
    return ojson{{"output", (out / (name + ".jpg")).string()},
                 {"png_output", (out / (name + ".png")).string()},
                 {"selected_format", "png"},
                 {"size", "1024x1024"},
                 {"background", "正常"},
                 {"state", "accepted"},
                 {"protocol", "openai_image"},
                 {"payload", {{"data", {{{"url", fake.url(path)}}}}}},
                 {"base_url", fake.base_url()},
                 {"model", "gpt-image-2"},
                 {"credential_key", "image"},
                 {"retrievable", true}};
  }

  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    // Journals finish in whatever order the pool's threads reach them. Sorting makes the lines
    // comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Without a row for `id` the result is a null value. Reading a key of it gives null again, so a
  // comparison with the expected text fails cleanly and does not throw.
  ojson history(const std::string& id) {
    auto db = task_history::db();
    auto select = db->prepare("SELECT payload FROM tasks WHERE id=?");
    select.bind(1, id);
    return select.step() ? ojson::parse(select.text(0)) : ojson();
  }
};

// Enough of a file to recognise its picture type by signature. A file shorter than `n` gives what
// it has, and an empty one gives an empty string.
std::string head(const fs::path& p, size_t n) { return testing::read_file(p).substr(0, n); }

TEST(PendingRecovery, FetchesStoredResultsByGetOnlyAndKeepsWhatIsNotReady) {
  RecoverySetup t;
  t.fake.script("/files/by-url.png", {ProviderReply::image_file()});
  // This reply holds only a link, so fetching the result costs one GET. The next journal carries
  // its picture inline and needs no request at all.
  const fs::path by_url = t.journal("by-url", {{"created", 1}, {"data", {{{"url", t.fake.url("/files/by-url.png")}}}}},
                                    "png", "hist-url");
  const fs::path by_b64 =
      t.journal("by-b64", {{"created", 1}, {"data", {{{"b64_json", testing::TINY_PNG_BASE64}}}}}, "jpg", "hist-b64");
  const fs::path pending = t.journal("pending", {{"task_id", "task-p"}, {"status", "queued"}}, "jpg", "hist-p");
  // The reply itself already says that the task failed, so unlike the queued one it leaves nothing
  // to ask the provider.
  const fs::path failed = t.journal("failed", {{"task_id", "task-f"}, {"status", "failed"}});
  ASSERT_EQ(list_journals().size(), 4u);

  t.recover();

  // The running task is queried once (the relay no longer knows it: 404) and
  // kept; the finished ones are fetched once.
  const std::string pending_query = std::string(testing::PROVIDER_GENERATIONS_PATH) + "/task-p";
  EXPECT_EQ(t.fake.post_count(), 0u) << "nothing is ever submitted again";
  EXPECT_EQ(t.fake.get_count("/files/by-url.png"), 1u);
  EXPECT_EQ(t.fake.get_count(pending_query), 1u);
  // The total closes the gap left by the two counts above: one picture plus one status query makes
  // 2, so neither the inline result nor the failed task caused a request.
  EXPECT_EQ(t.fake.get_count(), 2u);

  // Saved in the format the result turned out to have, at the journal's paths.
  EXPECT_EQ(head(t.out / "by-url.png", 4), "\x89PNG");
  // FF D8 opens a JPEG. The inline picture is a PNG, but this journal selected jpg, so the saved
  // file was converted, while by-url selected png and begins with the PNG signature.
  EXPECT_EQ(head(t.out / "by-b64.jpg", 2), "\xFF\xD8");
  EXPECT_FALSE(fs::exists(t.out / "by-url.jpg"));
  EXPECT_FALSE(fs::exists(t.out / "pending.jpg"));
  EXPECT_FALSE(fs::exists(by_url));
  EXPECT_FALSE(fs::exists(by_b64));
  EXPECT_TRUE(fs::exists(pending)) << "a task still running stays for a later attempt";
  EXPECT_TRUE(fs::exists(failed)) << "a failed task is kept, never sent again";

  EXPECT_EQ(t.lines_starting("原任务下载完成："),
            (std::vector<std::string>{"原任务下载完成：by-b64.jpg（未重新生成、未再次扣费）",
                                      "原任务下载完成：by-url.png（未重新生成、未再次扣费）"}));
  // The prefix stops before the code, so a kept journal is counted whatever its error was.
  const auto kept = t.lines_starting("历史任务暂未取回，记录已保留。错误代码：");
  ASSERT_EQ(kept.size(), 1u) << "the failed journal is not retrievable and is skipped silently";
  // Previews arrive in thread order, so a sorted copy is compared.
  std::vector<fs::path> shown = t.previews;
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<fs::path>{t.out / "by-b64.jpg", t.out / "by-url.png"}));

  EXPECT_EQ(t.history("hist-url")["download"], "已保存");
  EXPECT_EQ(t.history("hist-b64")["generation"], "已生成");
  EXPECT_EQ(t.history("hist-p")["entry"], "原任务恢复");
  // A missing history row would pass this check as well. The line above proves that the row
  // exists, which gives this one its meaning.
  EXPECT_FALSE(t.history("hist-p").contains("download"));

  // A second press fetches nothing twice and still sends nothing.
  t.recover();
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_EQ(t.fake.get_count("/files/by-url.png"), 1u);
  EXPECT_EQ(t.fake.get_count(pending_query), 2u);
  // Only the queued task is left to ask about: its own count goes from 1 to 2 and the total from 2
  // to 3. The journals of the two saved results are gone, and the failed one still costs nothing.
  EXPECT_EQ(t.fake.get_count(), 3u);
  EXPECT_TRUE(fs::exists(pending));
}

// Every press ends with one answer for the window: how many records were
// found, how many results fetched, and for each one kept why, in words with
// the code in brackets. A record that can never be fetched is told once,
// then settled: later presses neither count nor list it.
TEST(PendingRecovery, TheAnswerSaysWhatWasFoundFetchedAndKeptAndWhy) {
  RecoverySetup t;
  // Four records cover the three possible ends: this one is fetched, the queued task is kept for
  // another try, and the failed task and the cut-off request can never be fetched.
  t.journal("by-b64", {{"created", 1}, {"data", {{{"b64_json", testing::TINY_PNG_BASE64}}}}});
  t.journal("pending", {{"task_id", "task-p"}, {"status", "queued"}});
  t.journal("failed", {{"task_id", "task-f"}, {"status", "failed"}});
  // What a process ended while its request was out leaves behind.
  ResultTicket cut_off(t.out / "cut.jpg", t.out / "cut.png", "jpg", "1024x1024");
  // The state is "attempted" and there is no payload: the request went out but no reply was
  // recorded, so there is neither a task number nor a picture address to follow.
  cut_off.checkpoint("attempted", ojson{{"protocol", "openai_image"}, {"create_url", t.fake.edit_url()}});
  ASSERT_EQ(list_journals().size(), 4u);

  std::vector<RecoverySummary> answers;
  PendingRecoveryHooks hooks = t.hooks();
  // `answers` is read as soon as running() turns false, without a lock. This relies on the hook
  // being called before the flag is cleared.
  hooks.finished = [&](const RecoverySummary& s) { answers.push_back(s); };
  PendingRecovery recovery(std::move(hooks));
  recovery.start();
  ASSERT_TRUE(testing::wait_until([&] { return !recovery.running(); }));
  EXPECT_EQ(t.fake.post_count(), 0u);
  ASSERT_EQ(answers.size(), 1u);
  // Every record found ends in exactly one group: 1 fetched, 1 kept and 2 unfetchable add up to 4.
  EXPECT_EQ(answers[0].found, 4u);
  EXPECT_EQ(answers[0].fetched, 1u);
  EXPECT_EQ(answers[0].kept.size(), 1u);
  EXPECT_EQ(answers[0].unfetchable.size(), 2u);
  const std::string text = recovery_summary_text(answers[0]);
  EXPECT_NE(text.find("找到4条待取回的记录。\n已取回1个结果（未重新生成、未再次扣费）。\n未能取回1条，记录已保留："),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n2条永远无法取回，已记下，之后不再列出："), std::string::npos) << text;
  EXPECT_NE(text.find("\n1条：请求发出后没有收到服务商的回复，没有可查询的任务编号或结果，无法取回"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n1条：服务商的回复中没有可取回的任务编号或图片，无法取回"), std::string::npos) << text;
  // The task the relay no longer knows: the description of its code, then
  // the code.
  EXPECT_NE(text.find("\n1条：服务请求失败 [错误代码：HTTP-404]"), std::string::npos) << text;

  // The next press: only the record that may still be fetched, asked once more.
  answers.clear();
  // The same object is started again, so a finished recovery must leave nothing behind that blocks
  // or distorts the next one.
  recovery.start();
  ASSERT_TRUE(testing::wait_until([&] { return !recovery.running(); }));
  ASSERT_EQ(answers.size(), 1u);
  // Three journals are still on disk, but the two settled ones no longer count as found. That
  // leaves the queued task.
  EXPECT_EQ(answers[0].found, 1u);
  EXPECT_EQ(answers[0].kept.size(), 1u);
  EXPECT_TRUE(answers[0].unfetchable.empty());
  EXPECT_EQ(recovery_summary_text(answers[0]).find("无法取回"), std::string::npos) << recovery_summary_text(answers[0]);
  // The settled records stay on disk.
  EXPECT_EQ(list_journals().size(), 3u);

  // Nothing at all is an answer too.
  for (const fs::path& j : list_journals()) fs::remove(j);
  answers.clear();
  // There is no wait here: with no journal to work on, start() gives its answer before it returns
  // and no thread is involved.
  recovery.start();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].found, 0u);
  EXPECT_EQ(recovery_summary_text(answers[0]), "没有待取回的旧结果记录。");
}

TEST(PendingRecovery, NothingToRecoverLogsOnceAndStaysIdle) {
  RecoverySetup t;
  int spawned = 0;
  auto hooks = t.hooks();
  // Replaces the starter of the background thread with a counter, so the test can show that no
  // thread was even asked for.
  hooks.spawn = [&](std::string, std::function<void()>) { ++spawned; };
  // Leftovers of interrupted writes and foreign files are not journals.
  testing::write_file(recovery_root() / (std::string(32, 'b') + ".json.1234.tmp"), "{}");
  testing::write_file(recovery_root() / "notes.json", "{}");
  PendingRecovery recovery(hooks);
  recovery.start();
  EXPECT_FALSE(recovery.running());
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"没有待取回的旧结果记录。"});
}

// Journals that must not be fetched or written: each is kept unchanged with
// one line, and the provider sees nothing at all.
TEST(PendingRecovery, RefusedJournalsAreKeptAndCostNoRequest) {
  RecoverySetup t;
  t.fake.set_standing("/files/r.png", ProviderReply::image_file());
  // Starts from a journal that could be fetched and changes one aspect, so a refusal can only come
  // from that change. The picture is really served, which means that a missing check would show up
  // as a request or a file.
  auto with = [&](auto change) {
    ojson j = t.stored_url_journal("m", "/files/r.png");
    change(j);
    return j.dump();
  };
  // The NUL is appended as a counted string, since a plain literal would end there. A system call
  // that stops at the NUL would see the path ".../bashrc", which is why the end of the test looks
  // for that name.
  const std::string nul_folder = (t.folders / "bashrc").string() + std::string(1, '\0');
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"output\": ", "E-GENERATION"},
      {"a list", "[1]", "E-GENERATION"},
      {"size missing", with([](ojson& j) { j.erase("size"); }), "E-GENERATION"},
      {"format missing", with([](ojson& j) { j["selected_format"] = nullptr; }), "E-GENERATION"},
      {"png output in another folder", with([&](ojson& j) { j["png_output"] = (t.folders / "x.png").string(); }),
       "E-GENERATION"},
      {"climbing output", with([&](ojson& j) { j["output"] = (t.out / ".." / "x.jpg").string(); }), "E-GENERATION"},
      {"both climbing", with([&](ojson& j) {
         // Both paths climb by the same amount and so name the same folder. A check that only
         // compares the two folders would accept them; the ".." parts themselves have to be
         // refused.
         j["output"] = (t.out / ".." / ".." / "x.jpg").string();
         j["png_output"] = (t.out / ".." / ".." / "x.png").string();
       }),
       "E-GENERATION"},
      {"NUL in the folder", with([&](ojson& j) {
         j["output"] = nul_folder + "/x.jpg";
         j["png_output"] = nul_folder + "/x.png";
       }),
       "E-GENERATION"},
      {"relative output", with([](ojson& j) {
         // Again both paths agree with each other, but a relative path would depend on the working
         // directory of the process.
         j["output"] = "x.jpg";
         j["png_output"] = "x.png";
       }),
       "E-GENERATION"},
      {"client refuses its settings", with([](ojson& j) { j["selected_format"] = "gif"; }), "E-GENERATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines_before = t.log.lines().size();
    const fs::path file = t.raw_journal(c.text);
    t.recover();
    const auto lines = t.log.lines();
    // Exactly one new line per journal: silence would hide the kept record from the user, and a
    // second line would report it twice.
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back(), "历史任务暂未取回，记录已保留。错误代码：" + c.code);
    EXPECT_EQ(testing::read_file(file), c.text) << "a recovery never writes a journal";
    fs::remove(file);
  }
  // Counts requests of every method over all the cases, so a journal is refused before its picture
  // is asked for and not after the download.
  EXPECT_EQ(t.fake.received().size(), 0u);
  EXPECT_TRUE(t.previews.empty());
  // These are the places where the changed paths would have put a file: beside the output folder,
  // or at the name cut off at the NUL.
  EXPECT_FALSE(fs::exists(t.folders / "x.png"));
  EXPECT_FALSE(fs::exists(t.folders / "x.jpg"));
  EXPECT_FALSE(fs::exists(t.folders / "bashrc"));
}

TEST(PendingRecovery, ResultThatCannotBeSavedKeepsItsJournal) {
  RecoverySetup t;
  t.fake.set_standing("/files/r.png", ProviderReply::image_file());
  // A regular file takes the place of the output folder, so no folder can be made there and every
  // write below it fails, whatever rights the test runs with.
  testing::write_file(t.folders / "occupied", "a file where the output folder should be");
  ojson j = t.stored_url_journal("m", "/files/r.png");
  j["output"] = (t.folders / "occupied" / "m.jpg").string();
  j["png_output"] = (t.folders / "occupied" / "m.png").string();
  const fs::path file = t.raw_journal(j.dump());
  t.recover();
  EXPECT_TRUE(fs::exists(file));
  // The code names saving as the cause and not the service. The journal stays, so the result can
  // be fetched again when the folder is usable.
  EXPECT_EQ(t.lines_starting("历史任务暂未取回，记录已保留。错误代码："),
            std::vector<std::string>{"历史任务暂未取回，记录已保留。错误代码：E-SAVE"});
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// A Midjourney result read back from its stored reply keeps every picture, as
// the task that made it would have.
TEST(PendingRecovery, AMidjourneyResultKeepsEveryPicture) {
  RecoverySetup t;
  ojson data = ojson::array();
  // The pictures are 1, 2 and 3 pixels wide, so their bytes differ and none can pass for a repeat
  // of another.
  for (int i = 1; i <= 3; ++i)
    data.push_back(ojson{{"b64_json", base64_encode(testing::png_of(testing::solid(i, 2, {200, 40, 40})))}});
  ResultTicket ticket(t.out / "mj.jpg", t.out / "mj.png", "jpg", "1024x1024");
  ticket.checkpoint("response", ojson{{"protocol", "midjourney_image"},
                                      {"model_family", "midjourney"},
                                      {"history_id", ""},
                                      {"create_url", t.fake.generation_url()},
                                      {"payload", {{"mj_task_id", "mj-5"}, {"status", "completed"}, {"data", data}}},
                                      {"base_url", t.fake.base_url()},
                                      {"model", "Midjourney-全系列"},
                                      {"credential_key", "image"},
                                      {"retrieval_mode", "response_only"},
                                      {"submitted_at", ""},
                                      {"rozuza_task_id", ""},
                                      {"mj_task_id", "mj-5"}});
  t.recover();
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_FALSE(fs::exists(ticket.path()));
  // The first picture takes the journal's own path and the others add _mj2 and _mj3 to its stem.
  // All three follow the selected jpg, although the stored pictures are PNG.
  for (const char* name : {"mj.jpg", "mj_mj2.jpg", "mj_mj3.jpg"}) EXPECT_EQ(head(t.out / name, 2), "\xFF\xD8") << name;
}

// A result no request could have made (a GIF of a few dozen bytes whose frame
// declares 13000 x 13000 pixels) or a damaged one is refused before it is
// decoded and keeps its journal, to be fetched once the cause is known.
TEST(PendingRecovery, AResultTooLargeOrDamagedKeepsItsJournal) {
  // The first file has a 1 x 1 canvas, but its frame declares 13000 x 13000, which is 169 million
  // pixels. A check of the canvas alone would let it through.
  const std::string results[] = {testing::gif_declaring(1, 1, {{13000, 13000}}),
                                 testing::gif_declaring(4, 4, {{4, 4}, {4, 4, true}})};
  for (const std::string& result : results) {
    // A new setup for each result gives it an empty log and folders of its own, so the single
    // expected line cannot come from the previous round.
    RecoverySetup t;
    t.fake.set_standing("/files/r.gif", ProviderReply::image_file(result, "image/gif"));
    const fs::path file = t.raw_journal(t.stored_url_journal("m", "/files/r.gif").dump());
    t.recover();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(t.lines_starting("历史任务暂未取回，记录已保留。错误代码："),
              std::vector<std::string>{"历史任务暂未取回，记录已保留。错误代码：E-RESULT-NOT-IMAGE"});
    EXPECT_FALSE(fs::exists(t.out / "m.png"));
    EXPECT_TRUE(t.previews.empty());
    EXPECT_EQ(t.fake.post_count(), 0u);
  }
}

TEST(PendingRecovery, PoolOfFourClearsTheFlagOnlyAfterTheLastJournal) {
  RecoverySetup t;
  // The first requests are held until four are open at once.
  ProviderReply held = ProviderReply::image_file();
  // Replies wait until this many requests are open together. A smaller pool could never fill the
  // group, so the test does not depend on how fast the threads happen to run.
  held.gather = RECOVERY_POOL_SIZE;
  t.fake.set_standing("/files/pool.png", held);
  for (int i = 0; i < 6; ++i) {
    ResultTicket ticket(t.out / ("p" + std::to_string(i) + ".jpg"), t.out / ("p" + std::to_string(i) + ".png"),
                        "png", "1024x1024");
    // Only what a recovery needs is recorded. A journal without history number, creation address
    // or model name can still be fetched.
    ticket.checkpoint("response", ojson{{"protocol", "openai_image"},
                                        {"payload", {{"data", {{{"url", t.fake.url("/files/pool.png")}}}}}},
                                        {"base_url", t.fake.base_url()},
                                        {"credential_key", "image"}});
  }
  t.recover();
  // Six journals wait for four workers. The peak shows that the pool is used in full and that the
  // fifth and sixth requests wait for a free place.
  EXPECT_EQ(t.fake.max_in_flight("/files/pool.png"), static_cast<size_t>(RECOVERY_POOL_SIZE));
  // recover() returned when the flag cleared, so finding all six results here shows that the flag
  // was still set while the last two were being worked on.
  EXPECT_EQ(t.fake.get_count("/files/pool.png"), 6u);
  EXPECT_EQ(t.lines_starting("原任务下载完成：").size(), 6u);
  EXPECT_TRUE(list_journals().empty());
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(PendingRecovery, OneRecoveryAtATimeAndOnlyOfTheJournalsPresentAtItsStart) {
  RecoverySetup t;
  t.fake.set_standing("/files/r.png", ProviderReply::image_file());
  const fs::path first = t.journal("first", {{"data", {{{"url", t.fake.url("/files/r.png")}}}}}, "png");
  std::function<void()> body;
  int spawned = 0;
  auto hooks = t.hooks();
  // Keeps the body and does not run it, which freezes the recovery between start() and its work.
  // The test can then act in that gap without racing a thread.
  hooks.spawn = [&](std::string name, std::function<void()> b) {
    EXPECT_EQ(name, "original-result-recovery");
    ++spawned;
    body = std::move(b);
  };
  PendingRecovery recovery(hooks);
  recovery.start();
  // Stops the test if nothing was handed over, because calling an empty std::function further down
  // would throw.
  ASSERT_TRUE(body);
  EXPECT_TRUE(recovery.running());
  // A second press while it runs does nothing, not even a line.
  recovery.start();
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(t.log.lines().empty());

  // Written after start() but before the body runs. The list of journals must therefore be taken
  // in start(); a body that looked for itself would pick this one up too.
  const fs::path later = t.journal("later", {{"data", {{{"url", t.fake.url("/files/r.png")}}}}}, "png");
  body();
  // The body clears the flag itself before it returns, so the next press is accepted at once.
  EXPECT_FALSE(recovery.running());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(t.out / "first.png"));
  EXPECT_TRUE(fs::exists(later)) << "it waits for the next press";
  EXPECT_FALSE(fs::exists(t.out / "later.png"));
}

TEST(PendingRecovery, ThreadThatCannotStartLeavesTheFlagClear) {
  RecoverySetup t;
  t.journal("a", {{"task_id", "t-1"}});
  auto hooks = t.hooks();
  // Throws what std::thread throws when the system has no thread to give.
  hooks.spawn = [](std::string, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  PendingRecovery recovery(hooks);
  EXPECT_THROW(recovery.start(), std::system_error);
  // start() has to take the flag back before the exception leaves it. A flag left set would make
  // every later press do nothing, as it does during a running recovery.
  EXPECT_FALSE(recovery.running());
}

TEST(PendingRecovery, NeverSendsAKeyOfAnotherRoute) {
  RecoverySetup t;
  t.other.set_standing("/files/r2.png", ProviderReply::image_file());
  t.fake.set_standing("/files/r1.png", ProviderReply::image_file());
  // The active route r1 has a built-in key; the journal's route r2 has none
  // installed.
  BuiltinServiceValues values = *builtin_service();
  values.api_key = "sk-builtin";
  replace_builtin_service(values);

  // `journal` is a function so that each file is written only when its turn comes. Written up
  // front, all three would be taken by the first recovery.
  struct Case {
    const char* name;
    std::function<fs::path()> journal;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"its route has no key: fetched without one",
       [&] {
         // Picture address and route agree on "localhost", so the journal belongs to r2. Neither
         // the active route's key nor the built-in one may stand in for the key that r2 lacks.
         return t.journal("r2", {{"data", {{{"url", t.localhost(t.other.url("/files/r2.png"))}}}}}, "png", "", &t.other,
                          "image_rozuza");
       },
       true},
      {"a host of no route",
       [&] {
         // The picture itself is on r1's server and could be fetched. The recorded provider
         // address belongs to no configured route, and that alone is enough to refuse the journal.
         ResultTicket ticket(t.out / "x.jpg", t.out / "x.png", "png", "1024x1024");
         ticket.checkpoint("response", ojson{{"protocol", "openai_image"},
                                             {"payload", {{"data", {{{"url", t.fake.url("/files/r1.png")}}}}}},
                                             {"base_url", "https://stranger.example.test/v1"},
                                             {"credential_key", "image"}});
         return ticket.path();
       },
       false},
      {"r1's host with r2's credential",
       [&] {
         // Host and credential each exist, but on different routes. Following either one would
         // pair a key with a host it was not meant for.
         return t.journal("y", {{"data", {{{"url", t.fake.url("/files/r1.png")}}}}}, "png", "", &t.fake,
                          "image_rozuza");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.journal();
    t.recover();
    // A journal is deleted only after its result is saved, so its absence stands for success.
    EXPECT_EQ(!fs::exists(file), c.saved);
    if (fs::exists(file)) fs::remove(file);
  }
  EXPECT_EQ(t.fake.post_count() + t.other.post_count(), 0u);
  EXPECT_EQ(t.fake.get_count(), 0u) << "a refused journal fetches nothing";
  // Without this count the loop below could run over no request at all and prove nothing.
  ASSERT_EQ(t.other.get_count(), 1u);
  for (const auto& request : t.other.received()) {
    const auto authorization = request.header("Authorization");
    // A request without the header passes, and so does one with another value; what must not
    // appear is either key that belongs to r1.
    EXPECT_FALSE(authorization && authorization->find("sk-builtin") != std::string::npos);
    EXPECT_FALSE(authorization && authorization->find("sk-route") != std::string::npos);
  }
}

// Asks for the key directly, without journals or requests, so it sets up only the key, route and
// provider guards it needs.
TEST(PendingRecovery, KeyComesFromTheJournalsOwnCredential) {
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake fake;
  routes.use(ojson{{"r1", testing::fake_route(fake)}}, "r1");
  BuiltinServiceValues values = *builtin_service();
  values.api_key = "sk-builtin";
  replace_builtin_service(values);
  // The active route's variable is cleared so that the built-in key can show through. With a value
  // there, the second and third cases would never reach it.
  keys.set(credential_env_name("image"), std::nullopt).set(credential_env_name("image_rozuza"), "sk-rozuza");

  struct Case {
    ojson journal;
    std::string key;
  };
  const std::vector<Case> cases = {
      {ojson{{"credential_key", "image_rozuza"}}, "sk-rozuza"},
      {ojson::object(), "sk-builtin"},  // "image", the active route's own credential
      {ojson{{"credential_key", "image"}}, "sk-builtin"},
      {ojson{{"credential_key", "image_route5"}}, ""},  // another route: never the built-in key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal.dump());
    EXPECT_EQ(recovery_api_key(c.journal), c.key);
  }
  // Once the variable has a value it wins over the built-in key, which is still installed here.
  keys.set(credential_env_name("image"), "sk-image");
  EXPECT_EQ(recovery_api_key(ojson::object()), "sk-image");
}

}  // namespace
}  // namespace kestrune
