// A half-price start after a creation whose answer never came: the batch is
// looked up in the loopback interfaces' own batch lists before anything is
// paid again. Found, it becomes the job and nothing is sent; absent, the new
// batch goes; a listing that fails or lies settles nothing and the default
// answer sends nothing.
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "batch/provider_jobs/job_lookup.h"
#include "batch/provider_jobs/job_retrieval.h"
#include "batch/provider_jobs/submission_fixture.h"
#include "records/client_messages.h"
#include "support/skips.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::BatchListing;
using kestrune::testing::ProviderRequest;

// The fake serves this model, its scripted creation faults are keyed by it, and the never-sent
// Gemini record names it, so the three places have to use the same string.
constexpr const char* GEMINI_MODEL = "gemini-2.5-flash-image";
// Title and text joined by "|", the form in which the recording host keeps a question. The tests
// compare the complete list of questions with this one entry, so a second or reworded question
// fails too.
const std::string QUESTION = std::string(UNCONFIRMED_TITLE) + "|" + std::string(UNCONFIRMED_QUESTION);

// One start's world: its own output folder, batch interfaces and window.
struct Scene {
  // Members are initialised in declaration order, with provider first and settings last, so
  // gemini(), the folder and the fake are all usable once the body runs. The body then points the
  // settings at this scene's own folder and loopback address; the OpenAI address carries the
  // "/images/edits" path, the Gemini one is the bare base.
  Scene(ojson base, std::string provider_name) : provider(std::move(provider_name)), settings(std::move(base)) {
    fake.serve_gemini_model(GEMINI_MODEL);
    settings["output_dir"] = output().string();
    settings["base_url"] = gemini() ? fake.gemini_base_url() : fake.openai_base_url() + "/images/edits";
  }

  bool gemini() const { return provider == "Gemini"; }
  fs::path output() const { return out.path(); }
  BatchListing listing() const { return gemini() ? BatchListing::gemini : BatchListing::openai; }
  // The fixed clock gives the same time at each call, so a test can work out afterwards the name
  // that a submission or start gave its batch.
  std::string display() const {
    return batch_display_name(gemini() ? BatchProvider::gemini : BatchProvider::openai, fixed_clock());
  }
  // Covers the unsuffixed name only. A batch that finds this name taken goes under a "_2" name,
  // and its files are not these.
  JobFiles files() const { return job_files_named(output(), display()); }

  // Submits directly through the provider's own function, whereas start() enters through
  // run_half_price_start, the call that settles earlier records first. Tests use this one to set
  // up the state that start() then meets.
  void submit() {
    if (gemini())
      run_gemini_batch_submit(settings, host, fixed_clock);
    else
      run_openai_batch_submit(settings, host, fixed_clock);
  }
  // Uses the same settings and clock as submit(), so without a settled earlier record both would
  // aim at the same display name.
  void start() { run_half_price_start(settings, host, fixed_clock); }

  // A creation the provider read whole and whose answer never came back.
  void cut_creation() {
    // The fault strikes after the request has been read, so the fake counts a creation and holds
    // the batch while the client is left without an answer.
    const ProviderReply reset = ProviderReply::failing(ProviderFault::reset_after_request);
    if (gemini())
      fake.script_gemini(GEMINI_MODEL, {reset});
    else
      fake.script_creation({reset});
    submit();
    // A fatal assertion returns from this helper only, and the calling test carries on. The two
    // checks pin the starting state: one batch at the provider and one unsettled record in the
    // output folder.
    ASSERT_EQ(fake.creations(), 1u);
    ASSERT_EQ(unconfirmed_submissions(output()).size(), 1u);
  }

  // The record a process leaves when it is killed before its creating POST
  // went out: the provider never saw the attempt.
  JobFiles record_never_sent() {
    // The old name differs from display(), so settling this record cannot be confused with the
    // files of the new batch, which the test expects under the unsuffixed name.
    const JobFiles old =
        job_files_named(output(), gemini() ? "Pelorin_20260314_101010" : "Pelorin_OpenAI_20260314_101010");
    ojson record = ojson::object();
    record["display_name"] = old.display_name;
    record["provider"] = gemini() ? "Gemini" : "OpenAI";
    record["model"] = gemini() ? GEMINI_MODEL : "gpt-image-1";
    // Only OpenAI batches refer to an uploaded input file, so a Gemini record holds null here. For
    // OpenAI the id is a second way to recognise a batch, beside its display name.
    record["input_file_id"] = gemini() ? ojson(nullptr) : ojson("file-old-1");
    record["time"] = "2026-03-14 10:10:10";
    // Only the submitting file is written. Without a job file beside it the record counts as
    // unconfirmed, which is what makes the next start ask the provider.
    write_job_json(old.submitting, record);
    return old;
  }

  // Compares the whole displayed line, so a message with anything added before or after it does
  // not match.
  bool logged_exactly(std::string_view line) const {
    return std::any_of(host.logs.begin(), host.logs.end(), [&](const std::string& l) { return line_text(l) == line; });
  }
  std::string log_text() const {
    std::string all;
    for (const auto& l : host.logs) all += line_text(l) + "\n";
    return all;
  }
  // The size check comes first and is fatal because back() on an empty vector is undefined. The
  // last event has to be the stop button going disabled, so nothing may touch the interface after
  // the closing block.
  void expect_final_block_last() const {
    ASSERT_GE(host.events.size(), 3u);
    EXPECT_EQ(host.events.back(), "stop_btn=disabled");
  }
  // One of the listing faults returns the key inside the provider's error text, so this also
  // covers text that is passed on from a reply, not just lines built locally.
  void expect_key_never_logged() const {
    for (const auto& l : host.logs) EXPECT_EQ(l.find(SUBMIT_KEY), std::string::npos) << l;
  }

  std::string provider;
  TempDir out;
  BatchApiFake fake;
  RecordingHost host;
  ojson settings;
};

// The parameter is the provider name, and each TEST_P below runs once for Gemini and once for
// OpenAI.
class JobLookupTest : public JobSubmissionTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Returned as a prvalue, so the scene is built directly in the caller's variable and its fake
  // and temporary folder are never moved.
  Scene scene() const { return Scene(settings(GetParam()), GetParam()); }
};

TEST_P(JobLookupTest, ACutCreationFoundAtTheProviderBecomesTheJobAndNothingIsPaidAgain) {
  Scene sc = scene();
  sc.cut_creation();
  const JobFiles files = sc.files();
  // Taken after the cut creation, because that attempt may already have uploaded its input file.
  // Comparing with this count shows that the start itself uploaded nothing, whatever the number
  // was.
  const std::size_t uploads = sc.fake.uploads();

  sc.start();

  EXPECT_EQ(sc.fake.creations(), 1u) << "nothing created again";
  EXPECT_EQ(sc.fake.uploads(), uploads) << "nothing uploaded again";
  EXPECT_TRUE(sc.host.questions.empty());
  EXPECT_TRUE(unconfirmed_submissions(sc.output()).empty()) << "the record ends once settled";
  // Fatal, since the lines below parse this file.
  ASSERT_TRUE(fs::exists(files.job)) << sc.log_text();
  const ojson job = ojson::parse(read_file(files.job));
  const std::string batch = sc.gemini() ? "batches/fake-gemini-1" : "batch_fake_1";
  // The two providers put the display name and id in different members. For OpenAI the recovered
  // job must also name the upload, the manifest and the request file of the cut attempt, so it is
  // as complete as a job recorded after a normal answer.
  if (sc.gemini()) {
    EXPECT_EQ(job["name"], batch);
    EXPECT_EQ(job["metadata"]["displayName"], files.display_name);
  } else {
    EXPECT_EQ(job["id"], batch);
    EXPECT_EQ(job["provider"], "OpenAI");
    EXPECT_EQ(job["input_file_id"], "file-fake-1");
    EXPECT_EQ(job["manifest_file"], path_text(files.manifest));
    EXPECT_EQ(job["input_jsonl_file"], path_text(files.input));
  }
  EXPECT_EQ(sc.host.current, files.job);
  EXPECT_EQ(sc.host.settings[std::string(LAST_BATCH_JOB_FILE_KEY)], path_text(files.job));
  EXPECT_TRUE(sc.logged_exactly(
      fmt::format("已在服务商处找到上次提交的半价任务：{}（{}），已记录为当前任务。", files.display_name, batch)))
      << sc.log_text();
  EXPECT_TRUE(sc.logged_exactly("本次没有提交新任务，以免重复计费。")) << sc.log_text();
  sc.expect_final_block_last();
  sc.expect_key_never_logged();

  // The list was asked with the key in a header, never in the address.
  const std::vector<ProviderRequest> asked = sc.fake.listings(sc.listing());
  // One request is enough because the batch lies on the first page. The check is fatal as asked[0]
  // is read next.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target.find(SUBMIT_KEY), std::string::npos);
  if (sc.gemini())
    EXPECT_EQ(asked[0].header("x-goog-api-key"), std::string(SUBMIT_KEY));
  else
    EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + SUBMIT_KEY);

  // The recorded job is what "查询结果" fetches.
  const ojson manifest = ojson::parse(read_file(files.manifest));
  if (sc.gemini()) {
    // Gemini's manifest entries have no custom_id, so the reply simply holds one response for each
    // entry.
    ojson responses = ojson::array();
    for (std::size_t i = 0; i < manifest.size(); ++i)
      responses.push_back(BatchApiFake::gemini_image_response(kestrune::testing::TINY_PNG_BASE64));
    sc.fake.serve_gemini_batch(batch, {ProviderReply::json(BatchApiFake::gemini_done(batch, responses))});
    query_gemini_batch_result(files.job, sc.settings, sc.host);
  } else {
    // OpenAI results are tied to the manifest by custom_id, so each line repeats the id that the
    // cut submission wrote there.
    std::string lines;
    for (const auto& entry : manifest)
      lines += BatchApiFake::result_line(entry["custom_id"].get<std::string>(), kestrune::testing::TINY_PNG_BASE64) +
               "\r\n";
    // The status names "file-out" as its output file, and the next line serves content under that
    // same id; the two have to agree for the fetch to succeed.
    sc.fake.serve_openai_batch(batch,
                               {BatchApiFake::openai_status(batch, "completed", {{"output_file_id", "file-out"}})});
    sc.fake.serve_file_content("file-out", {BatchApiFake::jsonl(lines)});
    query_openai_batch_result(files.job, sc.settings, sc.host);
  }
  // Without this the loop below would pass on an empty manifest.
  ASSERT_EQ(manifest.size(), 2u);
  for (const auto& entry : manifest)
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(entry["output_path"].get<std::string>()))) << sc.log_text();
  EXPECT_EQ(sc.fake.creations(), 1u);
}

TEST_P(JobLookupTest, TheBatchIsFoundPagesDownTheList) {
  Scene sc = scene();
  sc.cut_creation();
  // Batches of other runs came after it: it lies on the third page.
  sc.fake.add_other_batches(sc.listing(), 250);

  sc.start();

  EXPECT_EQ(sc.fake.creations(), 1u);
  EXPECT_TRUE(unconfirmed_submissions(sc.output()).empty());
  EXPECT_EQ(sc.host.current, sc.files().job) << sc.log_text();
  const std::vector<ProviderRequest> asked = sc.fake.listings(sc.listing());
  // The fake puts the 250 others ahead of ours at 100 to a page: 1 to 100, 101 to 200, then 201 to
  // 250 followed by ours. Gemini continues by the page token, OpenAI by the last id of the page
  // before, hence the 100 and 200 in both forms.
  ASSERT_EQ(asked.size(), 3u);
  if (sc.gemini()) {
    EXPECT_EQ(asked[1].query.at("pageToken"), "page-100");
    EXPECT_EQ(asked[2].query.at("pageToken"), "page-200");
  } else {
    EXPECT_EQ(asked[1].query.at("after"), "batch_other_100");
    EXPECT_EQ(asked[2].query.at("after"), "batch_other_200");
  }
}

TEST_P(JobLookupTest, AProviderWithoutTheBatchSaysSoAndTheStartSubmits) {
  Scene sc = scene();
  // Gives the listing some entries, so absence is concluded from names that do not match and not
  // just from an empty list.
  sc.fake.add_other_batches(sc.listing(), 3);
  const JobFiles old = sc.record_never_sent();

  sc.start();

  EXPECT_TRUE(sc.host.questions.empty());
  EXPECT_TRUE(sc.logged_exactly(
      fmt::format("服务商没有上次提交的半价任务：{}。该任务没有被接受，不会计费。", old.display_name)))
      << sc.log_text();
  // A complete listing without the batch settles the attempt as never accepted, so its record goes
  // and the same start continues with the new batch, without asking.
  EXPECT_FALSE(fs::exists(old.submitting));
  EXPECT_EQ(sc.fake.creations(), 1u) << "the new batch went";
  EXPECT_TRUE(unconfirmed_submissions(sc.output()).empty());
  EXPECT_EQ(sc.host.current, sc.files().job) << sc.log_text();
  EXPECT_EQ(sc.fake.listings(sc.listing()).size(), 1u);
}

// A start killed between the creating POST and its answer, in a process of
// its own; the next start finds the batch at the provider.
constexpr const char* CHILD_TEST = "Interfaces/JobLookupTest.KilledStartChild/0";
// Its presence marks the process as the child, and its value is the parent scene's settings as
// JSON.
constexpr const char* CHILD_VARIABLE = "KESTRUNE_HALF_PRICE_CHILD";

// The child runs under the "/0" name for both providers, because it takes the provider from the
// settings in the variable and never reads its own parameter. In an ordinary run the variable is
// absent and the test skips itself.
TEST_P(JobLookupTest, KilledStartChild) {
  const char* spec = std::getenv(CHILD_VARIABLE);
  if (!spec) KESTRUNE_SKIP_CHILD_ENTRY("started only by the killed-start test");
  RecordingHost child_host;
  run_half_price_start(ojson::parse(spec), child_host, fixed_clock);
  // Reached only if the start returns before the kill; the message then lands in the child's log.
  ADD_FAILURE() << "the start was not killed";
}

TEST_P(JobLookupTest, AStartKilledBeforeTheAnswerIsFoundByTheNextStart) {
  // Keeps a process that carries the variable from starting children of its own.
  if (std::getenv(CHILD_VARIABLE)) KESTRUNE_SKIP_CHILD_ENTRY("the child runs only its own test");
  Scene sc = scene();
  // The provider reads the whole creation and never answers.
  const ProviderReply held = ProviderReply::failing(ProviderFault::hang);
  if (sc.gemini())
    sc.fake.script_gemini(GEMINI_MODEL, {held});
  else
    sc.fake.script_creation({held});

  // Placed beside the output folder rather than in it, so the log is not among the files the start
  // works with. It therefore has to be removed by hand at the end.
  const fs::path log = sc.output().parent_path() / (sc.output().filename().string() + "-child.log");
  // The settings carry this scene's output folder and loopback address, so the child writes its
  // record where the parent looks for it and talks to the fake living in the parent.
  const pid_t child = static_cast<pid_t>(
      kestrune::testing::start_self_test(CHILD_TEST, {std::string(CHILD_VARIABLE) + "=" + sc.settings.dump()}, log));
  // Must hold before the kill below: a pid of 0 or -1 would signal a whole group of processes
  // instead of one child.
  ASSERT_GT(child, 0);
  // An OpenAI start uploads its input file with a POST of its own first, so that path is left out.
  // Killing at the upload would come before the creation and leave no batch to find.
  auto creation_read = [&] {
    for (const ProviderRequest& r : sc.fake.received())
      if (r.method == "POST" && r.body_read && r.path != kestrune::testing::BATCH_FILES_PATH) return true;
    return false;
  };
  // An upper limit, not a delay: the loop ends as soon as the creation has been read. If time runs
  // out the child is still killed and reaped, and the check after that fails with the child's log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!creation_read() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(creation_read()) << read_file(log);
  // Distinguishes a child ended by the signal from one that had already exited by itself.
  ASSERT_TRUE(WIFSIGNALED(status)) << read_file(log);
  ASSERT_EQ(sc.fake.creations(), 1u);
  ASSERT_EQ(unconfirmed_submissions(sc.output()).size(), 1u) << "the killed start left its record";

  sc.start();

  EXPECT_EQ(sc.fake.creations(), 1u) << "never paid twice";
  EXPECT_TRUE(sc.host.questions.empty());
  EXPECT_TRUE(unconfirmed_submissions(sc.output()).empty());
  EXPECT_EQ(sc.host.current, sc.files().job) << sc.log_text();
  // The error_code form keeps a failed removal from throwing and turning a passed test into a
  // failure.
  std::error_code ec;
  fs::remove(log, ec);
}

// CHILD_TEST spells out the prefix "Interfaces" and index 0, so a change to the prefix or an empty
// list of values has to be matched there.
INSTANTIATE_TEST_SUITE_P(Interfaces, JobLookupTest, ::testing::Values("Gemini", "OpenAI"));

// What a listing does on a bad day, or when it lies.
struct ListingFaultRow {
  const char* name;
  std::string provider;
  // Scripted answers to successive listing requests, one for each page asked for.
  std::vector<ProviderReply> replies;
  std::string told;  // the reason our own line gives; empty when the failure's text is told
};

// The cursor is taken as JSON so that a row can pass null for a last page.
ProviderReply openai_page(const ojson& data, bool more, const ojson& last_id) {
  return ProviderReply::json({{"object", "list"}, {"data", data}, {"last_id", last_id}, {"has_more", more}});
}

class ListingFaultTest : public JobSubmissionTest {};

TEST_F(ListingFaultTest, AListingThatFailsOrCannotBeTrustedAsksAndByDefaultSendsNothing) {
  const std::string openai_name = batch_display_name(BatchProvider::openai, fixed_clock());
  const std::string gemini_name = batch_display_name(BatchProvider::gemini, fixed_clock());
  // The page says there is more but ends at batch_x each time, so asking after batch_x leads back
  // to batch_x. The lookup has to notice the unchanged cursor instead of looping.
  const ProviderReply stuck = openai_page(ojson::array({{{"id", "batch_x"}}}), true, "batch_x");
  // In the row with two matches, batch_a carries our display name and batch_b the id of the file
  // uploaded by the cut creation. Either is enough to match, so the result is ambiguous and
  // neither is adopted. The Gemini name with ".." has our display name but is refused as an id,
  // since it would lead out of "batches/" when put in an address.
  const std::vector<ListingFaultRow> rows = {
      {"401", "OpenAI", {ProviderReply::error(401, std::string("Incorrect API key ") + SUBMIT_KEY)},
       "服务商没有给出任务列表（HTTP 401）。"},
      {"500 page", "OpenAI", {ProviderReply::html_page(500)}, "服务商没有给出任务列表（HTTP 500）。"},
      {"not JSON", "OpenAI", {BatchApiFake::not_json()}, "服务商的任务列表不是有效的 JSON。"},
      {"cut short", "OpenAI", {ProviderReply::failing(ProviderFault::close_inside_body)}, ""},
      {"reset", "OpenAI", {ProviderReply::failing(ProviderFault::reset_after_request)}, ""},
      {"data not a list", "OpenAI", {ProviderReply::json({{"object", "list"}, {"data", {{"id", "batch_fake_1"}}}})},
       "服务商的任务列表格式无效。"},
      {"has_more not a flag", "OpenAI", {ProviderReply::json({{"data", ojson::array()}, {"has_more", "yes"}})},
       "服务商的任务列表格式无效。"},
      {"a page that never moves", "OpenAI", {stuck, stuck, stuck}, "服务商的任务列表翻页没有前进。"},
      {"its batch without an id", "OpenAI",
       {openai_page(ojson::array({{{"id", 7}, {"metadata", {{"display_name", openai_name}}}}}), false, nullptr)},
       "服务商列出的任务没有可用的任务 ID。"},
      {"two batches of its name", "OpenAI",
       {openai_page(ojson::array({{{"id", "batch_a"}, {"metadata", {{"display_name", openai_name}}}},
                                  {{"id", "batch_b"}, {"input_file_id", "file-fake-1"}}}),
                    false, "batch_b")},
       "服务商列出了多个同名的任务。"},
      {"gemini 403", "Gemini", {ProviderReply::error(403, "PERMISSION_DENIED")}, "服务商没有给出任务列表（HTTP 403）。"},
      {"gemini token not a text", "Gemini",
       {ProviderReply::json({{"operations", ojson::array()}, {"nextPageToken", 5}})}, "服务商的任务列表格式无效。"},
      {"gemini name that leads elsewhere", "Gemini",
       {ProviderReply::json({{"operations", ojson::array({{{"name", "batches/../../files"},
                                                           {"metadata", {{"displayName", gemini_name}}}}})}})},
       "服务商列出的任务没有可用的任务 ID。"},
  };
  for (const ListingFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scene for each row, so counts, logs and records start from nothing.
    Scene sc(settings(row.provider), row.provider);
    sc.settings["timeout"] = 2;
    // The provider holds the batch: sending again would pay twice.
    sc.cut_creation();
    // The fake's own list holds the batch and would settle the attempt, as the lookup tests above
    // show; the scripted replies take its place.
    sc.fake.script_listing(sc.listing(), row.replies);

    sc.start();

    // No answer was queued in the host, so the question gets its default, which has to mean no.
    ASSERT_EQ(sc.host.questions, std::vector<std::string>{QUESTION}) << sc.log_text();
    EXPECT_EQ(sc.fake.creations(), 1u) << "the default answer sends nothing";
    EXPECT_EQ(unconfirmed_submissions(sc.output()).size(), 1u) << "nothing settled, the record stays";
    EXPECT_FALSE(fs::exists(sc.files().job));
    EXPECT_FALSE(sc.host.current.has_value());
    const std::string head = fmt::format("未能向服务商确认上次提交的半价任务：{}。", sc.display());
    // When the row has no reason of its own, the head must stand alone as a complete line.
    EXPECT_TRUE(sc.logged_exactly(head + row.told)) << sc.log_text();
    EXPECT_TRUE(sc.logged_exactly("本次没有提交新任务。上次的提交记录仍然保留，下次开始时会再向服务商查询。"))
        << sc.log_text();
    sc.expect_final_block_last();
    sc.expect_key_never_logged();
  }
}

TEST_F(ListingFaultTest, ASellerWhoSaysYesAfterAFailedListingGetsANewBatch) {
  Scene sc(settings("OpenAI"), "OpenAI");
  sc.cut_creation();
  sc.fake.script_listing(BatchListing::openai, {ProviderReply::error(401, "Incorrect API key")});
  // Queued before the start, because the question is asked and answered while start() runs.
  sc.host.answers.push_back(true);
  sc.start();
  EXPECT_EQ(sc.host.questions, std::vector<std::string>{QUESTION});
  EXPECT_EQ(sc.fake.creations(), 2u);
  EXPECT_TRUE(sc.logged_exactly("已选择仍要提交新任务。")) << sc.log_text();
  // The first attempt stays unsettled for the next start to look up again.
  EXPECT_EQ(unconfirmed_submissions(sc.output()).size(), 1u);
  ASSERT_TRUE(sc.host.current.has_value());
  // The cut attempt still holds the unsuffixed name through its files, so the new batch takes the
  // next one, "_2".
  EXPECT_EQ(sc.host.current->filename().string(), sc.display() + "_2_job.json");
}

TEST_F(ListingFaultTest, AListingLongerThanItsBoundSettlesNothing) {
  Scene sc(settings("OpenAI"), "OpenAI");
  sc.cut_creation();
  // Fills each page the lookup may read with other batches, which puts ours on the page after the
  // last one. Not having seen it within the bound is not proof of absence, so the question is
  // asked and the record stays.
  sc.fake.add_other_batches(BatchListing::openai, MAX_LISTING_PAGES * 100);
  sc.start();
  EXPECT_EQ(sc.fake.listings(BatchListing::openai).size(), MAX_LISTING_PAGES);
  EXPECT_EQ(sc.host.questions, std::vector<std::string>{QUESTION});
  EXPECT_EQ(sc.fake.creations(), 1u);
  EXPECT_EQ(unconfirmed_submissions(sc.output()).size(), 1u);
}

// A finished batch of another run lists its images inline: a page far larger
// than any reply held whole still finds the batch, and the job keeps no
// results of its own listing.
TEST_F(ListingFaultTest, APageThatCarriesFinishedImagesInlineStillFindsTheBatch) {
  Scene sc(settings("Gemini"), "Gemini");
  sc.cut_creation();
  auto inline_output = [](const std::string& base64) {
    return ojson{{"inlinedResponses", {{"inlinedResponses", ojson::array({BatchApiFake::gemini_image_response(base64)})}}}};
  };
  // 24 << 20 is 25,165,824 characters of image data, placed ahead of our batch so that the lookup
  // must get past it to find the match.
  const ojson other = {{"name", "batches/other-done"},
                       {"metadata", {{"displayName", "Pelorin_20260101_000000"},
                                     {"output", inline_output(std::string(std::size_t{24} << 20, 'A'))}}},
                       {"done", true}};
  const ojson ours = {{"name", "batches/fake-gemini-1"},
                      {"metadata", {{"displayName", sc.display()}, {"output", inline_output("AAAA")}}},
                      {"response", inline_output("AAAA")}};
  sc.fake.script_listing(BatchListing::gemini, {ProviderReply::json({{"operations", ojson::array({other, ours})}})});

  sc.start();

  ASSERT_EQ(sc.host.current, sc.files().job) << sc.log_text();
  EXPECT_EQ(sc.fake.creations(), 1u);
  const ojson job = ojson::parse(read_file(sc.files().job));
  // Exact equality: the output under the metadata and the response member are both gone, and just
  // the name and display name remain.
  EXPECT_EQ(job, (ojson{{"name", "batches/fake-gemini-1"}, {"metadata", {{"displayName", sc.display()}}}}));
}

// A record beside its job file: the answer came and was recorded, only the
// record's removal was cut short. Nothing is asked, sent or looked up.
TEST_F(ListingFaultTest, ARecordBesideItsJobFileIsDroppedWithoutAsking) {
  Scene sc(settings("OpenAI"), "OpenAI");
  sc.submit();
  const JobFiles files = sc.files();
  // Puts the record back beside the job file that the successful submission has just written.
  write_job_json(files.submitting, ojson{{"display_name", files.display_name}, {"provider", "OpenAI"}});
  sc.start();
  EXPECT_TRUE(unconfirmed_submissions(sc.output()).empty());
  EXPECT_EQ(sc.host.current, files.job);
  EXPECT_TRUE(sc.fake.listings(BatchListing::openai).empty());
  // The one creation is the submission's own; the start added none.
  EXPECT_EQ(sc.fake.creations(), 1u);
  EXPECT_TRUE(sc.host.questions.empty());
}

}  // namespace
}  // namespace kestrune::batch
