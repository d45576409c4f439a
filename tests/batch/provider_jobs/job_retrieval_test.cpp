// Fetching half-price batch results from the loopback batch interfaces: what
// is asked, what each state and each lying reply leads to, where images land
// (never outside the output folder), and that one bad item costs no other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_retrieval.h"
#include "batch/provider_jobs/job_submission.h"
#include "core/error.h"
#include "core/text.h"
#include "fakes/batch_api_fake.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes_urls.h"
#include "records/client_messages.h"
#include "support/file_access.h"
#include "support/test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::BatchApiFake;
using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderFault;
using kestrune::testing::ProviderReply;
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// settings() hands this key to each query, and the last tests search logs and saved files for the
// same text. It must therefore be a string that no reply, path or message could hold by chance.
constexpr const char* QUERY_KEY = "sk-query-secret-0123456789";
// The name carries its own "batches/" part and goes into the request path as it stands, while the
// OpenAI id below is a single segment. Several expected log lines and targets spell both values
// out as literals, so changing a constant means changing those too.
constexpr const char* GEMINI_NAME = "batches/fake-gemini-1";
constexpr const char* OPENAI_ID = "batch_fake_1";

class QueryHost : public JobHost {
 public:
  std::vector<std::string> logs;
  int refreshes = 0;
  std::atomic<bool> stop{false};

  // Each line as its text: a built line passes the window's wording as it is.
  void log(std::string_view line) override { logs.push_back(line_text(line)); }
  void progress(std::optional<long long>, std::optional<long long>) override {}
  const std::atomic<bool>& stop_flag() const override { return stop; }
  void remember_job(const fs::path&, const fs::path&, const fs::path&) override {}
  void final_buttons() override {}
  void refresh_query_button() override { ++refreshes; }

  // A line holding `piece`, as written or as the window's log shows it.
  bool has(std::string_view piece) const {
    // Matching either form makes a positive check lenient and a negative one strict:
    // EXPECT_FALSE(has(...)) holds only when the piece is missing from the raw line and from its
    // displayed form alike.
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(piece) != l.npos || public_display_text(l).find(piece) != std::string::npos;
    });
  }
  // Streamed into failed expectations, so that a wrong line can be compared with what was really
  // logged.
  std::string all() const {
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    return out;
  }
};

// Each number gives its own image: picture(1) is 5 pixels wide with a red value of 20, picture(13)
// is 17 wide with 260 % 256 = 4. An image saved under another task's name thus shows up in a byte
// comparison, which also needs png_of to encode the same input the same way each time.
std::string picture(int n) {
  return kestrune::testing::png_of(kestrune::testing::solid(4 + n, 4, {double(20 * n % 256), 90, 160}));
}
std::string b64(int n) { return base64_encode(picture(n)); }

// Every regular file below `folder`, as relative texts.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw for a missing folder: it sets `ec`, the loop
  // body never runs and the result is empty. Tests that expect no files at all can thus run before
  // any folder exists.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).generic_string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared with
  // another.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture that plays both sides of a query: write_job leaves the files a submission would have
// left, `fake` answers the requests, and `host` and the disk show the outcome. GoogleTest builds a
// new fixture for each test, so loops within one test must clear logs and files themselves.
class RetrievalTest : public ::testing::Test {
 protected:
  TempDir dir;
  // One level below `dir`, so a path that climbs out of the output folder by a single ".." still
  // ends inside the temporary folder, where files_below can find it.
  fs::path output = dir / "输出";
  BatchApiFake fake;
  QueryHost host;
  fs::path job;
  // write_job appends here and never clears, so after one job task t sits at index t - 1. A test
  // that writes a second job finds its paths after those of the first, unless it clears the list
  // as the disk refusal test does.
  std::vector<fs::path> outputs;

  // Any provider other than "Gemini" gets the OpenAI-style address, which is why "中转站" and
  // "OpenAI" both work below.
  ojson settings(const std::string& provider) const {
    ojson s = ojson::object();
    s["provider"] = provider;
    s["api_key"] = QUERY_KEY;
    s["timeout"] = 10;
    // With this background the saved files are expected to equal the served image bytes, which is
    // what lets expect_saved compare them directly.
    s["background"] = "正常";
    // Both addresses carry a tail that the query has to drop: two slashes for Gemini, the image
    // endpoint for the others. The targets checked later, /v1beta/batches/... and /v1/batches/...,
    // come out right only if it does.
    s["base_url"] = provider == "Gemini" ? fake.gemini_base_url() + "//" : fake.openai_base_url() + "/images/edits";
    return s;
  }

  // The job file and a manifest of `tasks` entries, as the submitters leave them.
  void write_job(BatchProvider provider, int tasks, const std::string& background = "正常") {
    // The snapshot, result and error file paths are all derived from the job path, so setting
    // `job` here is enough for the helpers to find the rest.
    const JobFiles files = job_files_named(output, provider == BatchProvider::gemini ? "Pelorin_20260315_141502"
                                                                                     : "Pelorin_OpenAI_20260315_141502");
    job = files.job;
    ojson manifest = ojson::array();
    for (int i = 1; i <= tasks; ++i) {
      ManifestTask task;
      // OpenAI-style result lines are matched to their entry by this id. Gemini entries have none:
      // their responses are matched by metadata or by position, so the order of the array matters.
      if (provider == BatchProvider::openai) task.custom_id = fmt::format("task_{}", i);
      // The number is padded to two digits: task 1 gives 杯子_01.png and task 11 gives 杯子_11.png. A
      // second save of the same task adds a suffix, as in 杯子_01_2.png.
      task.output_path = output / "杯子" / fmt::format("杯子_{:02}.png", i);
      task.product = "杯子";
      task.index = i;
      task.format = "png";
      task.background = background;
      task.provider = provider;
      outputs.push_back(task.output_path);
      manifest.push_back(manifest_entry(task));
    }
    write_job_json(files.manifest, manifest);
    // The two job records differ in form. Gemini's is the batch reply itself, while the OpenAI one
    // is built by openai_job_record from the reply, the uploaded file's id and the paths of
    // manifest and input.
    if (provider == BatchProvider::gemini)
      write_job_json(job, ojson::parse(BatchApiFake::gemini_batch(GEMINI_NAME).body));
    else
      write_job_json(job, openai_job_record(ojson::parse(BatchApiFake::openai_batch(OPENAI_ID).body), "file-fake-1",
                                            files.manifest, files.input));
  }
  // Parses the file anew on each call, so the result is a copy. An edit to it reaches the query
  // only after write_job_json has put it back on disk.
  ojson manifest() const { return ojson::parse(read_file(manifest_file_of(job))); }

  void query_gemini() { query_gemini_batch_result(job, settings("Gemini"), host); }
  void query_openai(const ojson& s) { query_openai_batch_result(job, s, host); }
  void query_openai() { query_openai(settings("中转站")); }

  // Checks the exact set of saved files, so a missing image, an extra one or a stray "_2" copy
  // each fail. For {1, 6} the disk must hold 杯子_01.png and 杯子_06.png and nothing else, the first
  // equal to picture(1) and the second to picture(6).
  void expect_saved(const std::vector<int>& tasks) {
    std::vector<std::string> want;
    for (int t : tasks) want.push_back(fs::relative(outputs[t - 1], dir.path()).generic_string());
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    // The scan starts at the temporary folder and not at `output`, so a file that escaped the
    // output folder counts as an extra one. The job's own files are left out by their folder name.
    for (const auto& f : files_below(dir.path()))
      if (f.find("_batch_jobs/") == std::string::npos) got.push_back(f);
    EXPECT_EQ(got, want) << host.all();
    for (int t : tasks)
      if (fs::exists(outputs[t - 1])) {
        // Runs just for files that exist, since a missing one has already failed the comparison of
        // names above.
        EXPECT_EQ(read_file(outputs[t - 1]), picture(t)) << t;
      }
  }
};

// ---- The search for inlined responses ---------------------------------------

TEST(FindInlinedTest, SearchesDepthFirstInMemberOrderWithTheFourKeysFirst) {
  // Each array in the replies holds an object with its own `x`, so the number found tells which
  // array the search reached first.
  struct Case {
    const char* name;
    const char* reply;
    std::optional<int> first;  // the `x` of the first found response; none: nothing found
  };
  // The cases pin down the order of the search. In "empty array ends its object" the empty
  // inlinedResponses stops the search of that object, so the filled inline_responses beside it is
  // not used. In "the parent goes on" the same stop inside `a` leaves the parent free to try `b`,
  // which gives 3.
  const Case cases[] = {
      {"keys before members", R"({"a": {"inlinedResponses": [{"x": 1}]}, "inlinedResponses": [{"x": 2}]})", 2},
      {"member order decides", R"({"first": {"inlined_responses": [{"x": 1}]}, "next": {"inlinedResponses": [{"x": 2}]}})",
       1},
      {"empty array ends its object",
       R"({"response": {"inlinedResponses": [], "inline_responses": [{"x": 1}]}})", std::nullopt},
      {"the parent goes on", R"({"a": {"inlinedResponses": []}, "b": {"inlineResponses": [{"x": 3}]}})", 3},
      {"nested under the same key", R"({"response": {"inlinedResponses": {"inlinedResponses": [{"x": 4}]}}})", 4},
      {"a value that is no array is searched", R"({"inlinedResponses": "x", "m": {"inline_responses": [{"x": 5}]}})",
       5},
      {"arrays in order", R"([1, [], {"inlineResponses": [{"x": 6}]}, {"inlineResponses": [{"x": 7}]}])", 6},
      {"none", R"({"done": true, "response": {"candidates": []}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const ojson reply = ojson::parse(c.reply);
    const ojson& found = find_inlined(reply);
    // Finding nothing also yields an array, an empty one, so a caller can loop over the result
    // without asking first whether there was a match.
    ASSERT_TRUE(found.is_array()) << c.name;
    if (c.first) {
      ASSERT_FALSE(found.empty()) << c.name;
      EXPECT_EQ(found[0]["x"], *c.first) << c.name;
    } else {
      EXPECT_TRUE(found.empty()) << c.name;
    }
  }
  // Each pass wraps the value in one more array, which takes the nesting past MAX_JSON_NESTING.
  // The search must then throw an Error instead of recursing for as long as the reply is deep.
  ojson deep = ojson::array();
  for (int i = 0; i < MAX_JSON_NESTING + 10; ++i) deep = ojson::array({deep});
  EXPECT_THROW(find_inlined(deep), Error);
}

// ---- Gemini ----------------------------------------------------------------

TEST_F(RetrievalTest, GeminiStatesAndWhatEachLogs) {
  // `logged` lists lines that must appear, in any order and among others. `snapshot` tells whether
  // the reply must have been stored as latest.json.
  struct Case {
    const char* name;
    ojson reply;
    int status;
    std::vector<std::string> logged;
    bool snapshot;
  };
  const ojson failed_error = {{"code", 3}, {"message", "配额不足"}};
  // A reply without `done` counts as unfinished, whatever else it holds. Missing statistics are
  // logged as {}, and a state is also found at the top level when the metadata has none. The 404
  // is the one case that leaves no snapshot, because no batch came back to store.
  const Case cases[] = {
      {"not done", {{"name", GEMINI_NAME}, {"metadata", {{"state", "JOB_STATE_RUNNING"}}}}, 200,
       {"查询任务：batches/fake-gemini-1", "任务还没完成，请稍后再查询。软件会继续保持打开，可稍后再次点击“查询结果”。"}, true},
      {"failed with error",
       {{"done", true}, {"metadata", {{"state", "JOB_STATE_FAILED"}}}, {"error", failed_error}}, 200,
       {"任务状态：JOB_STATE_FAILED  统计：{}", "任务没有成功，请查看 latest.json 里的 error 字段。",
        "错误详情：{\"code\": 3, \"message\": \"配额不足\"}"},
       true},
      {"cancelled", {{"done", true}, {"metadata", {{"state", "JOB_STATE_CANCELLED"}, {"batchStats", {{"n", 1}}}}}}, 200,
       {"任务状态：JOB_STATE_CANCELLED  统计：{\"n\": 1}", "任务没有成功，请查看 latest.json 里的 error 字段。"}, true},
      {"expired at the top level", {{"done", true}, {"metadata", {{"x", 1}}}, {"state", "JOB_STATE_EXPIRED"}}, 200,
       {"任务状态：JOB_STATE_EXPIRED  统计：{}", "任务没有成功，请查看 latest.json 里的 error 字段。"}, true},
      {"no state, no responses", {{"done", true}, {"response", {{"candidates", ojson::array()}}}}, 200,
       {"任务状态：未知  统计：{}", "任务已完成，但没有找到 inlinedResponses 图片结果。已保存 latest.json。",
        "调试信息：top_keys=[\"done\", \"response\"] response_keys=[\"candidates\"] metadata_keys=[]",
        "latest.json前1000字符：{\"done\": true, \"response\": {\"candidates\": []}}"},
       true},
      {"404", {{"error", {{"code", 404}, {"message", "not found"}}}}, 404,
       {"查询结果失败：服务请求失败；服务返回：not found（错误代码：HTTP-404）"}, false},
  };
  write_job(BatchProvider::gemini, 2);
  for (const Case& c : cases) {
    host.logs.clear();
    // The case before may have left a snapshot. Without this the 404 case would find the old file
    // and fail, and a case that stored nothing could pass on its predecessor's file.
    fs::remove(snapshot_file_of(job));
    fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(c.reply, c.status)});
    query_gemini();
    // Each line as written or as the window's log shows it.
    for (const auto& line : c.logged)
      EXPECT_TRUE(std::any_of(host.logs.begin(), host.logs.end(),
                              [&](const std::string& l) { return l == line || public_display_text(l) == line; }))
          << c.name << ": " << line << "\n" << host.all();
    EXPECT_EQ(fs::exists(snapshot_file_of(job)), c.snapshot) << c.name;
    if (c.snapshot) {
      // Compared as parsed JSON, so the layout of the stored text is free while its content must
      // equal the reply.
      EXPECT_EQ(ojson::parse(read_file(snapshot_file_of(job))), c.reply) << c.name;
    }
    EXPECT_FALSE(host.has("结果下载完成")) << c.name;
  }
  // One refresh for each query, the failed 404 request included, so the button comes back on every
  // one of these endings.
  EXPECT_EQ(host.refreshes, static_cast<int>(std::size(cases)));
  expect_saved({});

  const auto requests = fake.received(BatchApiFake::gemini_batch_path(GEMINI_NAME));
  ASSERT_FALSE(requests.empty());
  // The key travels in its header only; "//" at the end of the base lost.
  EXPECT_EQ(requests[0].header("x-goog-api-key"), std::string(QUERY_KEY));
  EXPECT_EQ(requests[0].target, "/v1beta/batches/fake-gemini-1");
}

// Nine responses meet a manifest of eight entries. Responses 1, 2, 3, 4 and 6 become images, while
// 5 has only text, 7 an error, 8 no response and 9 no entry. That makes the 5 saved and 4 counted
// in the end line.
TEST_F(RetrievalTest, GeminiSavesEachResponseUnderTheNameItsTaskReserved) {
  write_job(BatchProvider::gemini, 8);
  const ojson m = manifest();
  // A full copy of the third entry, output path included, as a provider that echoes the metadata
  // would return it.
  ojson r3_meta = m[2];
  ojson r2_meta = m[1];
  // Without the path this metadata no longer says where to save, and the query has to take the
  // name from the second manifest entry.
  r2_meta.erase("output_path");
  ojson output_only = BatchApiFake::gemini_image_response(b64(6));
  // The response is copied under `output` before the original is erased. In the other order there
  // would be nothing left to copy.
  output_only["output"] = {{"response", output_only["response"]}};
  output_only.erase("response");
  const ojson responses = {
      BatchApiFake::gemini_image_response(b64(1)),                    // no metadata: the first entry
      BatchApiFake::gemini_image_response(b64(2), r2_meta),           // metadata without a path
      BatchApiFake::gemini_image_response(b64(3), r3_meta),           // its own, known path
      BatchApiFake::gemini_image_response(b64(4), nullptr, true),     // inline_data
      {{"response", {{"candidates", {{{"content", {{"parts", {{{"text", std::string(300, 'a')}}, {{"text", "b"}}}}}}}}}}}},
      output_only,                                                     // under output.response
      {{"error", {{"code", 13}}}, {"response", BatchApiFake::gemini_image_response(b64(7))["response"]}},
      {{"metadata", {{"product", "杯子"}}}},                           // no response
      BatchApiFake::gemini_image_response(b64(9)),                    // beyond the manifest
  };
  fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(BatchApiFake::gemini_done(GEMINI_NAME, responses))});
  query_gemini();

  expect_saved({1, 2, 3, 4, 6});
  // The two text parts are joined with " | ", and the first is cut from 300 to 200 characters, so
  // a talkative reply cannot flood the log.
  EXPECT_TRUE(host.has("第 5 个子任务只返回文本，没有图片：" + std::string(200, 'a') + " | b")) << host.all();
  // This response holds a usable image beside its error. The error decides: image 7 is not saved
  // and the item counts as failed.
  EXPECT_TRUE(host.has("第 7 个子任务错误：{\"code\": 13}"));
  EXPECT_TRUE(host.has("第 8 个子任务没有 response。"));
  // Beyond the manifest it has no name; its text part is what the line shows.
  EXPECT_TRUE(host.has("第 9 个子任务只返回文本，没有图片：这是图片"));
  EXPECT_EQ(host.logs.back(), "结果下载完成：保存 5 张图片，子任务错误/无图 4 个。") << host.all();
  EXPECT_EQ(host.refreshes, 1);

  // A second query of the same batch keeps the first images.
  host.logs.clear();
  query_gemini();
  // The name 杯子_01.png is taken after the first query, so the second one saves beside it under the
  // next free suffix and leaves the old bytes alone.
  EXPECT_TRUE(fs::exists(output / "杯子" / "杯子_01_2.png"));
  EXPECT_EQ(read_file(outputs[0]), picture(1));
  EXPECT_EQ(host.logs.back(), "结果下载完成：保存 5 张图片，子任务错误/无图 4 个。");
}

// A folder the seller cannot write refuses every image: the query names each
// one, saves nothing over anything, and its end line counts them.
TEST_F(RetrievalTest, ResultsTheDiskRefusesAreNamedAndCounted) {
  for (const BatchProvider provider : {BatchProvider::gemini, BatchProvider::openai}) {
    const bool gemini = provider == BatchProvider::gemini;
    SCOPED_TRACE(gemini ? "Gemini" : "OpenAI");
    // The second round starts from nothing: files of the first round would be taken names, and old
    // entries in `outputs` would shift the indexes.
    fs::remove_all(output);
    outputs.clear();
    host.logs.clear();
    write_job(provider, 2);
    if (gemini) {
      const ojson responses = {BatchApiFake::gemini_image_response(b64(1)), BatchApiFake::gemini_image_response(b64(2))};
      fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(BatchApiFake::gemini_done(GEMINI_NAME, responses))});
    } else {
      const std::string body = BatchApiFake::result_line("task_1", b64(1)) + "\r\n" +
                               BatchApiFake::result_line("task_2", b64(2)) + "\r\n";
      fake.serve_openai_batch(OPENAI_ID, {BatchApiFake::openai_status(OPENAI_ID, "completed",
                                                                      {{"output_file_id", "file-out"}})});
      fake.serve_file_content("file-out", {BatchApiFake::jsonl(body)});
    }
    const fs::path folder = output / "杯子";
    // The folder has to exist before the query, because the permissions set next are what make
    // saving fail.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    {
      // ASSERT_TRUE leaves the whole test when the hold does not report ok, so a query is judged
      // only while it is in force. The inner block ends the hold before the folder is opened
      // again.
      kestrune::testing::PermissionBitsHold hold;
      ASSERT_TRUE(hold.ok());
      if (gemini)
        query_gemini();
      else
        query_openai();
    }
    // Write permission is given back so that the next round's remove_all can delete whatever the
    // folder holds.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(folder));
    // Gemini items are named by their position, OpenAI ones by their custom id, so the same
    // refusal begins differently for each.
    const std::string label = gemini ? "第 1 个子任务" : "子任务 task_1 ";
    // Which result, why, then the code, as the window's log shows it.
    EXPECT_TRUE(std::any_of(host.logs.begin(), host.logs.end(), [&](const std::string& l) {
      const std::string told = label + "未能保存：文件夹无法写入（错误代码：E-FILE-PERMISSION）";
      return l == told || public_display_text(l) == told;
    })) << host.all();
    // Images that arrived but could not be written have a count of their own, 未能保存 2 张, and are
    // kept out of the error count, which stays 0.
    EXPECT_EQ(host.logs.back(), std::string(gemini ? "" : "OpenAI ") +
                                    "结果下载完成：保存 0 张图片，子任务错误/无图 0 个，未能保存 2 张。")
        << host.all();
  }
}

TEST_F(RetrievalTest, GeminiResponsesUnderEachKeyAndAtEachDepth) {
  write_job(BatchProvider::gemini, 1);
  const ojson responses = {BatchApiFake::gemini_image_response(b64(1), nullptr, true)};
  // Each reply uses another of the four accepted keys, at the top level, under `response`, under
  // an unknown member of `output`, and nested inside a second key. Each is queried against the
  // same one-entry manifest, so each must save exactly one image.
  const ojson replies[] = {
      {{"done", true}, {"inlinedResponses", responses}},
      {{"done", true}, {"response", {{"inlined_responses", responses}}}},
      {{"done", true}, {"metadata", {{"state", "JOB_STATE_SUCCEEDED"}}}, {"output", {{"x", {{"inlineResponses", responses}}}}}},
      {{"done", true}, {"response", {{"inlinedResponses", {{"inline_responses", responses}}}}}},
  };
  int n = 0;
  for (const ojson& reply : replies) {
    ++n;
    host.logs.clear();
    fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(reply)});
    query_gemini();
    EXPECT_EQ(host.logs.back(), "结果下载完成：保存 1 张图片，子任务错误/无图 0 个。") << n << "\n" << host.all();
  }
  // The four saves share one reserved name, so the files become 杯子_01.png and then the suffixes
  // _2, _3 and _4. The first file must still hold its original bytes.
  EXPECT_EQ(read_file(outputs[0]), picture(1));
  EXPECT_TRUE(fs::exists(output / "杯子" / "杯子_01_4.png")) << "each query saves once more";
}

// The good responses stand first and sixth with broken ones between them, so a query that stopped
// at the first failure would lose image 6.
TEST_F(RetrievalTest, GeminiLyingResponsesInTheMiddleCostNoOther) {
  write_job(BatchProvider::gemini, 6);
  // A null is not the same as a missing member here: it is reported as candidates that are no
  // array, not as a reply without an image.
  ojson null_candidates = {{"response", {{"candidates", nullptr}}}};
  ojson text_data = BatchApiFake::gemini_image_response(b64(5));
  // Part 0 of the fake's response is text and part 1 the image, so the number replaces the base64
  // string itself and the query must check its type before decoding.
  text_data["response"]["candidates"][0]["content"]["parts"][1]["inlineData"]["data"] = 42;
  // Seven responses for six entries. "iVBORw0KGgo" has 11 characters, two groups of four and three
  // left over, so it lacks one "=". The third decodes well but is no picture, and the last is
  // named by its position although it is no object at all.
  const ojson responses = {
      BatchApiFake::gemini_image_response(b64(1)),
      BatchApiFake::gemini_image_response("iVBORw0KGgo"),  // padding wrong
      BatchApiFake::gemini_image_response(base64_encode("<html>quota</html>")),
      null_candidates,
      text_data,
      BatchApiFake::gemini_image_response(b64(6)),
      "not an object",
  };
  fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(BatchApiFake::gemini_done(GEMINI_NAME, responses))});
  query_gemini();
  expect_saved({1, 6});
  EXPECT_TRUE(host.has("失败：第 2 个子任务 · 图片数据无法解码：base64 填充不正确。（错误代码：E-GENERATION）"))
      << host.all();
  EXPECT_TRUE(host.has("失败：第 3 个子任务 · 返回的数据不是完整的图片。（错误代码：E-GENERATION）"));
  EXPECT_TRUE(host.has("失败：第 4 个子任务 · 结果格式无效：candidates 不是数组。（错误代码：E-GENERATION）"));
  EXPECT_TRUE(host.has("失败：第 5 个子任务 · 结果格式无效：图片数据不是文本。（错误代码：E-GENERATION）"));
  EXPECT_TRUE(host.has("失败：第 7 个子任务 · 结果格式无效：不是 JSON 对象。（错误代码：E-GENERATION）"));
  EXPECT_EQ(host.logs.back(), "结果下载完成：保存 2 张图片，子任务错误/无图 5 个。");
}

TEST_F(RetrievalTest, GeminiRepliesNeverChooseWhereAFileLands) {
  write_job(BatchProvider::gemini, 4, "透明背景");
  // The manifest's third entry, edited to point outside the output folder.
  ojson m = manifest();
  // The path begins with the output folder but resolves to its parent. It has to be resolved
  // before it is judged, since its text alone looks as if it lay inside.
  m[2]["output_path"] = path_text(output / ".." / "外面.png");
  write_job_json(manifest_file_of(job), m);
  // The first response brings a climbing path and a background, the second an absolute path and no
  // background. The third and fourth bring no metadata, so they rely on their manifest entries,
  // the third of which now points outside.
  const ojson responses = {
      BatchApiFake::gemini_image_response(b64(1), {{"output_path", "../../x.png"}, {"background", "正常"}}),
      BatchApiFake::gemini_image_response(b64(2), {{"output_path", path_text(dir / "abs.png")}}),
      BatchApiFake::gemini_image_response(b64(3)),
      BatchApiFake::gemini_image_response(b64(4)),
  };
  fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(BatchApiFake::gemini_done(GEMINI_NAME, responses))});
  query_gemini();

  // The lying paths fall back on the manifest; the edited entry saves nothing.
  EXPECT_EQ(files_below(dir.path()).size(), files_below(output).size()) << "nothing outside the output folder";
  EXPECT_TRUE(fs::exists(outputs[0]));
  EXPECT_TRUE(fs::exists(outputs[1]));
  EXPECT_FALSE(fs::exists(dir / "外面.png"));
  EXPECT_FALSE(fs::exists(dir / "abs.png"));
  EXPECT_TRUE(host.has("第 3 个子任务的保存路径不在输出文件夹内，未保存：")) << host.all();
  // A refused path is counted with the errors and not as an image the disk refused, so the line
  // reads 3 saved and 1 failed.
  EXPECT_EQ(host.logs.back(), "结果下载完成：保存 3 张图片，子任务错误/无图 1 个。");
  // The record that gives the path gives the background: the response's own
  // metadata (with or without one, then the settings') before the manifest's.
  EXPECT_EQ(read_file(outputs[0]), picture(1));
  EXPECT_EQ(read_file(outputs[1]), picture(2));
  // picture() is built from three channel values, so a fourth band can only come from the
  // transparent background that the manifest asked for.
  const vips::VImage transparent = vips::VImage::new_from_file(outputs[3].c_str());
  EXPECT_EQ(transparent.bands(), 4);
}

TEST_F(RetrievalTest, GeminiJobRecordsAndNamesThatAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string record;
    std::string logged;
  };
  // The name becomes part of the request path, so "..", extra segments and "?" are turned down.
  // The rule also holds for a name read from the metadata, as the case with a query string shows.
  const Case cases[] = {
      {"no name", R"({"metadata": {"state": "x"}})", "查询结果失败：job.json 里没有找到任务 name。"},
      {"climbing name", R"({"name": "batches/.."})", "查询结果失败：job.json 里的任务 name 无效：batches/.."},
      {"other path", R"({"name": "batches/a/../../models"})", "查询结果失败：job.json 里的任务 name 无效："},
      {"query in name", R"({"metadata": {"name": "batches/a?key=x"}})", "查询结果失败：job.json 里的任务 name 无效："},
      {"not JSON", "{", "查询结果失败：任务文件不是有效的 JSON："},
  };
  write_job(BatchProvider::gemini, 1);
  for (const Case& c : cases) {
    host.logs.clear();
    // Replaces only the job record. The manifest from write_job stays valid, so the failure logged
    // can come from nothing but the record.
    write_file(job, c.record);
    query_gemini();
    EXPECT_TRUE(host.has(c.logged)) << c.name << "\n" << host.all();
  }
  // No path at all was requested, which shows that each of the five records was turned down before
  // the network was used.
  EXPECT_TRUE(fake.received().empty());

  // A record whose name sits in its metadata is queried under it.
  write_file(job, R"({"metadata": {"name": "batches/from-metadata"}})");
  // An unfinished batch is enough here, because the test only counts requests for the path built
  // from that name.
  fake.serve_gemini_batch("batches/from-metadata", {ProviderReply::json({{"done", false}})});
  query_gemini();
  EXPECT_EQ(fake.gets(BatchApiFake::gemini_batch_path("batches/from-metadata")), 1u);
}

// ---- OpenAI-style -------------------------------------------------------------

TEST_F(RetrievalTest, OpenAIStatesAndWhatEachLogs) {
  write_job(BatchProvider::openai, 2);
  // The detail line is cut to 1200 characters of the value as JSON. The opening quote takes one,
  // so 1199 of the 3000 letters remain and the closing quote is lost.
  const std::string long_errors(3000, 'e');
  struct Case {
    std::string status;
    ojson extra;
    std::vector<std::string> logged;
    bool error_file_asked;
  };
  const std::string not_finished = "任务还没完成，请稍后再查询。软件会继续保持打开，可稍后再次点击“查询结果”。";
  const std::string not_ok = "任务没有成功，请查看 latest.json 里的 errors / error_file_id。";
  // The first four states mean "come back later" and the next three mean failure. A completed
  // batch without output_file_id is a case of its own: there is nothing to save, so the error file
  // is fetched to show why.
  const Case cases[] = {
      {"validating", ojson::object(), {not_finished}, false},
      {"in_progress", ojson::object(), {"OpenAI 任务状态：in_progress  统计：{\"total\": 2, \"completed\": 2, \"failed\": 0}", not_finished}, false},
      {"finalizing", ojson::object(), {not_finished}, false},
      {"cancelling", ojson::object(), {not_finished}, false},
      {"failed", {{"errors", long_errors}, {"error_file_id", "file-err"}},
       {not_ok, "错误详情：\"" + std::string(1199, 'e'), "检测到错误文件，正在下载 OpenAI error_file_id：file-err"}, true},
      {"expired", {{"errors", nullptr}}, {not_ok}, false},
      {"cancelled", ojson::object(), {not_ok}, false},
      {"completed", {{"error_file_id", "file-err"}},
       {"任务已完成，但没有 output_file_id，说明所有子任务都失败了。正在下载 error_file_id 查看真实原因。"}, true},
  };
  fake.serve_file_content("file-err", {BatchApiFake::jsonl("{\"error\": 1}\n")});
  // The fake's request count runs on across cases, so the expected number does too: 1 after
  // "failed", still 1 after "expired" and "cancelled", 2 after "completed".
  std::size_t asked = 0;
  for (const Case& c : cases) {
    host.logs.clear();
    fake.serve_openai_batch(OPENAI_ID, {BatchApiFake::openai_status(OPENAI_ID, c.status, c.extra)});
    query_openai();
    EXPECT_EQ(host.logs.at(0), "查询OpenAI任务：batch_fake_1") << c.status;
    for (const auto& line : c.logged)
      EXPECT_NE(std::find(host.logs.begin(), host.logs.end(), line), host.logs.end())
          << c.status << ": " << line << "\n" << host.all();
    if (c.error_file_asked) ++asked;
    EXPECT_EQ(fake.gets(BatchApiFake::file_content_path("file-err")), asked) << c.status;
    EXPECT_TRUE(fs::exists(snapshot_file_of(job)));
  }
  // Eight states give eight refreshes, so the button is restored for unfinished and failed batches
  // as well.
  EXPECT_EQ(host.refreshes, static_cast<int>(std::size(cases)));

  // Without `status` the batch counts as finished; no file id and no error file.
  host.logs.clear();
  fake.serve_openai_batch(OPENAI_ID, {ProviderReply::json({{"id", OPENAI_ID}})});
  query_openai();
  EXPECT_TRUE(host.has("OpenAI 任务状态：unknown  统计：{}")) << host.all();
  EXPECT_TRUE(host.has("任务已完成，但没有 output_file_id"));
  EXPECT_FALSE(host.has("检测到错误文件"));
  expect_saved({});

  const auto requests = fake.received(BatchApiFake::openai_batch_path(OPENAI_ID));
  EXPECT_EQ(requests.at(0).header("authorization"), std::string("Bearer ") + QUERY_KEY);
}

TEST_F(RetrievalTest, OpenAIIdsTravelAsOnePathSegment) {
  write_job(BatchProvider::openai, 1);
  ojson record = ojson::parse(read_file(job));
  // The id holds each character that could change the address. Encoded, "/" becomes %2F, "?" %3F,
  // "=" %3D and "#" %23, so the whole id stays one segment below /v1/batches/. Dots need no
  // encoding and pass as they are.
  record["id"] = "b/../../files?x=1#y";
  write_job_json(job, record);
  query_openai();
  const auto requests = fake.received();
  ASSERT_EQ(requests.size(), 1u) << host.all();
  EXPECT_EQ(requests[0].target, "/v1/batches/b%2F..%2F..%2Ffiles%3Fx%3D1%23y");

  host.logs.clear();
  // Encoding cannot help here: a segment of two dots stays "..", which would climb to the parent
  // path. Such an id has to be refused outright, and the request count below stays at 1.
  record["id"] = "..";
  write_job_json(job, record);
  query_openai();
  // The sentence names the provider, which the wording hides: its code's words stand in for it.
  EXPECT_TRUE(host.has("查询结果失败：图片处理失败（错误代码：E-GENERATION）")) << host.all();
  EXPECT_EQ(fake.received().size(), 1u);
}

TEST_F(RetrievalTest, OpenAIPartialResultsSaveEveryGoodLine) {
  write_job(BatchProvider::openai, 11);
  // The image for task_8 lives here and its address comes from the result line, so this fake can
  // show which headers a download sends to a server other than the provider.
  ProviderFake other;  // another port: another origin
  const std::string elsewhere = other.serve_result("/img/8.png", ProviderReply::image_file(picture(8)));
  const std::string missing = other.url("/img/missing.png");
  const std::string same_origin = fake.serve_image("/img/11.png", ProviderReply::image_file(picture(11)));
  // Builds a result line that offers a link in place of base64 data, the other form in which an
  // image can arrive.
  auto url_line = [](const std::string& id, const std::string& url) {
    return ojson{{"custom_id", id}, {"response", {{"status_code", 200}, {"body", {{"data", {{{"url", url}}}}}}}}}.dump();
  };
  const std::vector<std::string> lines = {
      BatchApiFake::result_line("task_1", b64(1)),
      "",  // line 2 is blank and keeps its number
      "{not json",
      ojson{{"custom_id", "task_4"}, {"error", {{"code", "server_error"}}}}.dump(),
      ojson{{"custom_id", "task_5"}, {"response", {{"status_code", "503"}, {"body", {{"error", "busy"}}}}}}.dump(),
      BatchApiFake::result_line("task_6", b64(6)),
      BatchApiFake::result_line("task_7", "iVBORw0KGgo"),
      url_line("task_8", elsewhere),
      url_line("task_9", "file:///etc/passwd"),
      url_line("task_10", missing),
      BatchApiFake::result_line("task_3", base64_encode("not a picture")),
      url_line("task_11", same_origin),
      "[1, 2]",
      ojson{{"custom_id", "task_2"}, {"response", {{"status_code", 0}, {"body", ojson::object()}}}}.dump(),
      BatchApiFake::result_line("unknown", b64(1)),
      ojson{{"custom_id", ""}, {"response", {{"status_code", 200}}}}.dump(),
  };
  std::string body;
  // The lines end in CRLF, so the carriage return must not disturb the parsing, and the comparison
  // of the stored file below includes it.
  for (const auto& l : lines) body += l + "\r\n";
  fake.serve_openai_batch(OPENAI_ID, {BatchApiFake::openai_status(
                                         OPENAI_ID, "completed", {{"output_file_id", "file-out"}, {"error_file_id", "file-err"}})});
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body)});
  query_openai();

  // task_8 came from the other server and task_11 from the provider's own, so both kinds of link
  // are followed.
  expect_saved({1, 6, 8, 11});
  EXPECT_EQ(read_file(output_file_of(job)), body) << "the result file is kept as it came";
  const auto fetched = other.received("/img/8.png");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].header("authorization").has_value()) << "no key to another origin";
  const auto fetched_here = fake.received("/img/11.png");
  ASSERT_EQ(fetched_here.size(), 1u);
  EXPECT_FALSE(fetched_here[0].header("authorization").has_value()) << "no key with any image fetch";
  // A line that is no JSON object has no id and is named by its line number, with the blank line
  // counted: "[1, 2]" is 第 13 行. An empty id falls back on the number too, giving 子任务 16. The
  // status "503" is read although it is text, and an id the manifest lacks is reported as having
  // no image.
  for (const char* line :
       {"失败：第 3 行 · 结果解析失败：这一行不是有效的 JSON。（错误代码：E-GENERATION）", "失败：子任务 task_4 · 图片处理失败（错误代码：E-GENERATION）",
        "失败：子任务 task_5 · 服务出错，请稍后重试；服务返回：busy（错误代码：HTTP-503）",
        "失败：子任务 task_7 · 图片数据无法解码：base64 填充不正确。（错误代码：E-GENERATION）",
        "失败：子任务 task_9 · 图片地址不可用（只接受 https 或本机地址）：file:///etc/passwd（错误代码：",
        "失败：子任务 task_10 · 图片下载失败 HTTP 404（错误代码：HTTP-404）",
        "失败：子任务 task_3 · 返回的数据不是完整的图片。（错误代码：", "失败：第 13 行 · 结果格式无效：不是 JSON 对象。（错误代码：",
        "失败：子任务 task_2 · 没有解析到图片。（错误代码：", "失败：子任务 unknown · 没有解析到图片。（错误代码：",
        "失败：子任务 16 · 没有解析到图片。（错误代码："})
    EXPECT_TRUE(host.has(line)) << line << "\n" << host.all();
  // The index size() - 2 below is unsigned and would wrap round on a shorter log, so the length is
  // asserted first.
  ASSERT_GE(host.logs.size(), 2u);
  EXPECT_EQ(host.logs[host.logs.size() - 2], "如有失败子任务，可另外查看 error_file_id：file-err");
  EXPECT_EQ(host.logs.back(), "OpenAI 结果下载完成：保存 4 张图片，子任务错误/无图 11 个。") << host.all();
  EXPECT_EQ(fake.gets(BatchApiFake::file_content_path("file-err")), 0u) << "not fetched on this road";
}

// Pictures of real size: their base64 is far longer than any other value.
TEST_F(RetrievalTest, LargeImagesAndLongTextsAreReadExactly) {
  write_job(BatchProvider::openai, 4);
  std::vector<std::string> big;
  // Noise compresses badly, which keeps the base64 long, and the four widths from 41 to 44 make
  // the images differ.
  for (int i = 1; i <= 4; ++i)
    big.push_back(kestrune::testing::png_of(kestrune::testing::noise(40 + i, 40, 3)));
  ojson escaped = ojson::parse(BatchApiFake::result_line("task_2", base64_encode(big[1])));
  // The quote and the tab must be escaped in JSON, while the é takes two bytes in UTF-8. A reader
  // that treats long strings specially has to get all of this right and still find the image
  // beside it.
  escaped["note"] = std::string(3000, 'x') + "\"\u00e9\t" + std::string(3000, 'y');
  // The loop drops characters until one is left over after the last full group: from a length of
  // 8000 it stops at 7997, as 7997 % 4 is 1. A single base64 character holds only six bits, so no
  // padding can complete the group.
  std::string unpadded = base64_encode(big[0]);
  while (!unpadded.empty() && (unpadded.back() == '=' || unpadded.size() % 4 != 1)) unpadded.pop_back();
  std::string wrapped = base64_encode(big[2]);
  // The first line is 76 characters long and the later ones 77, since each step of 78 includes the
  // break just inserted. dump() writes the breaks as \n escapes, which the reader has to undo
  // before it decodes.
  for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\n");
  const std::vector<std::string> lines = {
      BatchApiFake::result_line("task_1", base64_encode(big[0])),
      escaped.dump(),  // a long text with escapes, beside the image
      BatchApiFake::result_line("task_3", wrapped),  // base64 with escaped line breaks
      // A text that names the reader's own marker is read as it is.
      ojson{{"custom_id", "task_4"}, {"x", "kestrune-lifted-0"},
            {"response", {{"status_code", 200}, {"body", {{"data", {{{"b64_json", base64_encode(big[3])}}}}}}}}}.dump(),
      BatchApiFake::result_line("task_9", unpadded),  // a group cut short, long
  };
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  fake.serve_openai_batch(OPENAI_ID,
                          {BatchApiFake::openai_status(OPENAI_ID, "completed", {{"output_file_id", "file-out"}})});
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body)});
  query_openai();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(outputs[i]), big[i]) << i << "\n" << host.all();
  // The manifest has four entries and none for task_9, yet the message is about the padding: the
  // data is decoded, and its failure told, even for an id without an entry.
  EXPECT_TRUE(host.has("失败：子任务 task_9 · 图片数据无法解码：base64 填充不正确。（错误代码：E-GENERATION）"));
  EXPECT_EQ(host.logs.back(), "OpenAI 结果下载完成：保存 4 张图片，子任务错误/无图 1 个。");

  write_job(BatchProvider::gemini, 2);
  ojson reply = BatchApiFake::gemini_done(
      GEMINI_NAME, {BatchApiFake::gemini_image_response(base64_encode(big[0])),
                    BatchApiFake::gemini_image_response(base64_encode(big[1]), {{"note", std::string(5000, 'n')}})});
  fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json(reply)});
  query_gemini();
  EXPECT_EQ(read_file(outputs[4]), big[0]);
  EXPECT_EQ(read_file(outputs[5]), big[1]);
  EXPECT_EQ(ojson::parse(read_file(snapshot_file_of(job))), reply) << "the snapshot holds the reply whole";
}

// The result lines are sound and only the transfer breaks. Since a cut could fall after a complete
// line, the test demands that nothing is saved from a partial body.
TEST_F(RetrievalTest, OpenAIBrokenDownloadsSaveNothing) {
  write_job(BatchProvider::openai, 2);
  const std::string body =
      BatchApiFake::result_line("task_1", b64(1)) + "\n" + BatchApiFake::result_line("task_2", b64(2)) + "\n";
  fake.serve_openai_batch(OPENAI_ID,
                          {BatchApiFake::openai_status(OPENAI_ID, "completed", {{"output_file_id", "file-out"}})});
  for (ProviderFault fault : {ProviderFault::close_inside_body, ProviderFault::reset_inside_body}) {
    host.logs.clear();
    ProviderReply broken = BatchApiFake::jsonl(body);
    broken.fault = fault;
    fake.serve_file_content("file-out", {broken});
    query_openai();
    // No partial result file may stay behind, because it would look like a finished download to
    // anyone who opens it.
    EXPECT_FALSE(fs::exists(output_file_of(job)));
    EXPECT_TRUE(host.logs.back().rfind("查询结果失败：", 0) == 0) << host.all();
    EXPECT_FALSE(host.has("OpenAI 结果下载完成"));
    expect_saved({});
  }
  host.logs.clear();
  fake.serve_file_content("file-out", {ProviderReply::error(500, "boom")});
  query_openai();
  EXPECT_TRUE(host.has("查询结果失败：服务出错，请稍后重试；服务返回：boom（错误代码：HTTP-500）")) << host.all();
  // Two broken transfers and one HTTP 500 make three queries, each of which ends with a refresh.
  EXPECT_EQ(host.refreshes, 3);
}

TEST_F(RetrievalTest, OpenAIDeclaredCharsetIsConverted) {
  write_job(BatchProvider::openai, 1);
  ojson m = manifest();
  // The id in the manifest is UTF-8, where é is the two bytes C3 A9, while the reply sends the
  // single byte E9. They match only if the body is converted before it is parsed.
  m[0]["custom_id"] = "café_1";
  write_job_json(manifest_file_of(job), m);
  // The hex escape ends at the underscore, which is no hex digit, so exactly one byte E9 is sent.
  // Read as UTF-8 that byte would be invalid, and the line could not be parsed.
  const std::string body = "{\"custom_id\": \"caf\xE9_1\", \"response\": {\"status_code\": 200, \"body\": "
                           "{\"data\": [{\"b64_json\": \"" + b64(1) + "\"}]}}}\n";  // Latin-1 é
  fake.serve_openai_batch(OPENAI_ID,
                          {BatchApiFake::openai_status(OPENAI_ID, "completed", {{"output_file_id", "file-out"}})});
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body, "application/jsonl; charset=ISO-8859-1")});
  query_openai();
  expect_saved({1});
  EXPECT_NE(read_file(output_file_of(job)).find("café_1"), std::string::npos) << "stored as UTF-8";
}

TEST_F(RetrievalTest, OpenAIManifestPointingOutsideWritesNothingThere) {
  write_job(BatchProvider::openai, 3);
  ojson m = manifest();
  // The path starts inside the output folder and climbs two levels, ending as x.png in the
  // temporary folder. A comparison of the text alone would accept it.
  m[0]["output_path"] = path_text(output / "杯子" / ".." / ".." / "x.png");
  m[1]["output_path"] = path_text(dir / "abs.png");
  write_job_json(manifest_file_of(job), m);
  std::string body;
  // All three lines carry sound images, so the paths in the manifest are the only reason for the
  // first two to be refused.
  for (int i = 1; i <= 3; ++i) body += BatchApiFake::result_line(fmt::format("task_{}", i), b64(i)) + "\n";
  fake.serve_openai_batch(OPENAI_ID,
                          {BatchApiFake::openai_status(OPENAI_ID, "completed", {{"output_file_id", "file-out"}})});
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body)});
  query_openai();
  EXPECT_FALSE(fs::exists(dir / "x.png"));
  EXPECT_FALSE(fs::exists(dir / "abs.png"));
  expect_saved({3});
  EXPECT_TRUE(host.has("子任务 task_1 的保存路径不在输出文件夹内，未保存：")) << host.all();
  EXPECT_EQ(host.logs.back(), "OpenAI 结果下载完成：保存 1 张图片，子任务错误/无图 2 个。");
}

TEST_F(RetrievalTest, ErrorFilePreview) {
  write_job(BatchProvider::openai, 1);
  const std::string long_value(3000, 'x');
  const std::vector<std::string> lines = {
      R"({"custom_id":"task_1","error":{"code":"bad"}})",  // compact
      "",
      R"({"message": "\u5931\u8d25"})",  // escaped
      "   ",
      ojson{{"v", long_value}}.dump(),
      "   not json at all   ",
      std::string(3000, 'y'),
      "{\"n\": 8}",
      "{\"n\": 9}",
      "{\"n\": 10}",
      "{\"n\": 11}",
      "{\"n\": 12}",
  };
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  const ojson s = settings("OpenAI");
  // Built by hand, without a batch request before it, so that the download of the error file can
  // be tested alone.
  const OpenAIQuery query{job, fake.openai_base_url(), {{"Authorization", std::string("Bearer ") + QUERY_KEY}}, s, {QUERY_KEY},
                          host};

  // An empty id means that there is no error file: the call returns without a request or a log
  // line.
  download_openai_error_file(query, "");
  EXPECT_TRUE(host.logs.empty());
  EXPECT_TRUE(fake.received().empty());

  fake.serve_file_content("file-err", {BatchApiFake::jsonl(body)});
  download_openai_error_file(query, "file-err");
  EXPECT_EQ(read_file(errors_file_of(job)), body) << "stored whole";
  ASSERT_EQ(host.logs.size(), 3u) << host.all();
  EXPECT_EQ(host.logs[0], "检测到错误文件，正在下载 OpenAI error_file_id：file-err");
  EXPECT_EQ(host.logs[1], "错误文件已保存：" + path_text(errors_file_of(job)));
  // JSON lines are written out anew with spaces and readable characters, others are shown trimmed.
  // Each piece is cut to 1000 characters: for the long value the opening {"v": " takes 7 of them
  // and 993 letters follow.
  const std::string want = "错误文件前几行：" +
                           text::join({R"({"custom_id": "task_1", "error": {"code": "bad"}})", R"({"message": "失败"})",
                                       text::prefix("{\"v\": \"" + long_value, 1000), "not json at all",
                                       std::string(1000, 'y'), "{\"n\": 8}"},
                                      " | ");
  EXPECT_EQ(host.logs[2], want);

  struct Case {
    const char* name;
    ProviderReply reply;
    std::vector<std::string> logged;
    // No value means that the file must not exist, while an empty string means that it exists and
    // is empty. The "empty" case depends on this difference.
    std::optional<std::string> file;  // what stays in the error file
  };
  ProviderReply reset = BatchApiFake::jsonl(body);
  reset.fault = ProviderFault::reset_inside_body;
  const Case cases[] = {
      // The lead stays beside the reason the provider gave, and its code.
      {"404 JSON", ProviderReply::error(404, "No such file"),
       {"错误文件下载失败：服务请求失败；服务返回：No such file（错误代码：HTTP-404）"}, std::nullopt},
      {"502 page", ProviderReply::html_page(502), {"错误文件下载失败：服务出错，请稍后重试（错误代码：HTTP-502）"},
       std::nullopt},
      {"empty", BatchApiFake::jsonl(""), {"错误文件已保存："}, std::string()},
      {"reset", reset, {"错误文件下载/解析失败："}, std::nullopt},
  };
  for (const Case& c : cases) {
    host.logs.clear();
    // The successful download above, or the case before, may have left an error file, which would
    // be mistaken for the result of this case.
    fs::remove(errors_file_of(job));
    fake.serve_file_content("file-err", {c.reply});
    download_openai_error_file(query, "file-err");
    for (const auto& line : c.logged) EXPECT_TRUE(host.has(line)) << c.name << "\n" << host.all();
    // Neither a failed download nor an empty file has lines to show, so the preview must be
    // missing in all four cases.
    EXPECT_FALSE(host.has("错误文件前几行")) << c.name;
    EXPECT_EQ(fs::exists(errors_file_of(job)), c.file.has_value()) << c.name;
    if (c.file) {
      EXPECT_EQ(read_file(errors_file_of(job)), *c.file);
    }
  }
}

TEST_F(RetrievalTest, NoKeyInAnyLogLineSnapshotResultOrErrorFile) {
  write_job(BatchProvider::openai, 1);
  // A provider may quote the key back in its error text. The same sentence is placed in the batch
  // reply, a result line and the error file, so each way to the disk and to the log is covered.
  const std::string echo = std::string("Incorrect API key provided: ") + QUERY_KEY;
  fake.serve_openai_batch(OPENAI_ID, {BatchApiFake::openai_status(OPENAI_ID, "completed",
                                                                  {{"output_file_id", "file-out"},
                                                                   {"error_file_id", "file-err"},
                                                                   {"note", echo}})});
  const std::string body = BatchApiFake::result_line("task_1", b64(1)) + "\n" +
                           ojson{{"custom_id", "task_2"}, {"error", {{"message", echo}}}}.dump() + "\n";
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body, "application/jsonl; charset=utf-8")});
  fake.serve_file_content("file-err", {BatchApiFake::jsonl(ojson{{"message", echo}}.dump() + "\n")});
  query_openai();
  // The failed state brings the error file too.
  fake.serve_openai_batch(OPENAI_ID, {BatchApiFake::openai_status(
                                         OPENAI_ID, "failed", {{"errors", echo}, {"error_file_id", "file-err"}})});
  // The first query has an output file and so does not fetch the error file. This one does, and it
  // also writes the snapshot again, while the result file of the first query stays for the check
  // below.
  query_openai();
  expect_saved({1});
  ASSERT_TRUE(fs::exists(errors_file_of(job))) << host.all();
  for (const fs::path& file : {snapshot_file_of(job), output_file_of(job), errors_file_of(job)}) {
    const std::string text = read_file(file);
    EXPECT_EQ(text.find(QUERY_KEY), std::string::npos) << file;
    // The masked sentence must be present. Without this check a file that had simply lost the text
    // would pass the search for the key.
    EXPECT_NE(text.find("Incorrect API key provided: ***"), std::string::npos) << file;
  }
  // Looks at the raw lines and not at their displayed form, so the key must be gone before a line
  // reaches the host.
  for (const auto& line : host.logs) EXPECT_EQ(line.find(QUERY_KEY), std::string::npos) << line;

  // The Gemini reply and its snapshot likewise.
  write_job(BatchProvider::gemini, 1);
  fake.serve_gemini_batch(GEMINI_NAME, {ProviderReply::json({{"done", true}, {"error", {{"message", echo}}},
                                                              {"metadata", {{"state", "JOB_STATE_FAILED"}}}})});
  query_gemini();
  EXPECT_EQ(read_file(snapshot_file_of(job)).find(QUERY_KEY), std::string::npos);
  for (const auto& line : host.logs) EXPECT_EQ(line.find(QUERY_KEY), std::string::npos) << line;
  EXPECT_TRUE(host.has("Incorrect API key provided: ***"));
}

TEST_F(RetrievalTest, ARestartedQueryFetchesTheSubmittedBatchWithoutPayingAgain) {
  // The submission, as the window's worker runs it, then a new host that
  // knows only the remembered settings.
  const fs::path input = dir / "素材";
  // One product folder with one photo, which together with the two prompts below yields two tasks
  // in a single batch.
  write_file(input / "杯子" / "杯子.jpg", kestrune::testing::jpeg_of(kestrune::testing::photo(32, 24)));
  ojson s = settings("中转站");
  s["input_dir"] = input.string();
  s["output_dir"] = output.string();
  s["group_mode"] = "每个子文件夹一组产品";
  s["max_refs"] = 1;
  s["format"] = "png";
  s["work_mode"] = "图生图";
  s["prompt_source_mode"] = "手动10条提示词";
  s["user_prompts"] = std::vector<std::string>{"白色背景", "场景图"};
  s["model"] = "gpt-image-1";
  s["size"] = "1024x1024";
  s["quality"] = "high";
  // Keeps what a submission wants remembered in a JSON object, as the only link between the two
  // halves of the test. The call needs its `batch::` prefix, because inside the class the member
  // of the same name hides the free function.
  struct SubmitHost : QueryHost {
    ojson remembered = ojson::object();
    void remember_job(const fs::path& j, const fs::path& m, const fs::path& o) override {
      batch::remember_job(remembered, j, m, o);
    }
  } submitter;
  run_openai_batch_submit(s, submitter);
  ASSERT_EQ(fake.creations(), 1u) << submitter.all();

  // The folder given first was never created and the second argument is empty, so the job can only
  // be found through the remembered path.
  const std::optional<fs::path> found =
      latest_batch_job_file(dir / "elsewhere", std::nullopt, submitter.remembered["last_batch_job_file"]);
  ASSERT_TRUE(found.has_value());
  const ojson m = ojson::parse(read_file(manifest_file_of(*found)));
  ASSERT_EQ(m.size(), 2u);
  std::string body;
  // The ids are read from the manifest, as the submission chose them, so the result lines match
  // whatever form those ids have.
  for (int i = 0; i < 2; ++i) body += BatchApiFake::result_line(m[i]["custom_id"], b64(i + 1)) + "\n";
  fake.serve_openai_batch("batch_fake_1", {BatchApiFake::openai_status("batch_fake_1", "completed",
                                                                       {{"output_file_id", "file-out"}})});
  fake.serve_file_content("file-out", {BatchApiFake::jsonl(body)});
  query_openai_batch_result(*found, s, host);
  EXPECT_EQ(host.logs.back(), "OpenAI 结果下载完成：保存 2 张图片，子任务错误/无图 0 个。") << host.all();
  // The manifest stores its paths as UTF-8 text, and u8path reads them as such on every platform.
  // The expected places come from the submission, not from the fixture's `outputs`, which is empty
  // here.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_file(fs::u8path(m[i]["output_path"].get<std::string>())), picture(i + 1));
  // Still the one batch from the submission: the query only read, and no second batch was created.
  EXPECT_EQ(fake.creations(), 1u);
}

}  // namespace
}  // namespace kestrune::batch
