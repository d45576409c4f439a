// Submitting half-price batches to the loopback batch interfaces: what is
// sent, what stays on disk after every kind of failure, and that a batch is
// created once per start and never lost when its answer is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch/provider_jobs/submission_fixture.h"
#include "records/client_messages.h"
#include "support/route_named.h"

namespace kestrune::batch {
namespace {

// "中转站" is not "Gemini", so settings and submit both take their OpenAI branch, and
// display("OpenAI") gives the name to look for because the worker gets the same fixed clock. The
// base address from settings ends in /images/edits, yet the upload and the creation are expected
// at the batch paths, so that ending must not survive into the request addresses.
TEST_F(JobSubmissionTest, OpenAIUploadsTheInputFileAndCreatesOneBatch) {
  submit(settings("中转站"));
  const std::string d = display("OpenAI");
  const JobFiles files = job_files_named(output, d);

  const auto uploads = fake.received(kestrune::testing::BATCH_FILES_PATH);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("authorization"), std::string("Bearer ") + SUBMIT_KEY);
  ASSERT_EQ(uploads[0].field_names(), (std::vector<std::string>{"purpose", "file"}));
  EXPECT_EQ(uploads[0].fields[0].data, "batch");
  EXPECT_EQ(uploads[0].fields[1].filename, d + "_input.jsonl");
  EXPECT_EQ(uploads[0].fields[1].content_type, "application/jsonl");
  // Compared with the file on disk byte for byte, so the copy the seller keeps is exactly what was
  // uploaded.
  EXPECT_EQ(uploads[0].fields[1].data, read_file(files.input));

  const auto created = fake.received(kestrune::testing::BATCH_BATCHES_PATH);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(fake.creations(), 1u);
  EXPECT_EQ(created[0].header("authorization"), std::string("Bearer ") + SUBMIT_KEY);
  // Lines of the input file end in CRLF, so cutting at the first one leaves a single JSON request.
  // Its url is the endpoint expected below: the batch must name the same address as the requests
  // inside it.
  const std::string first_line = read_file(files.input).substr(0, read_file(files.input).find("\r\n"));
  EXPECT_EQ(created[0].json().dump(),
            ojson({{"input_file_id", "file-fake-1"},
                   {"endpoint", ojson::parse(first_line)["url"]},
                   {"completion_window", "24h"},
                   {"metadata", {{"app", "Pelorin"}, {"display_name", d}, {"model", "gpt-image-1"}}}})
                .dump());

  const ojson job = ojson::parse(read_file(files.job));
  EXPECT_EQ(job["id"], "batch_fake_1");
  EXPECT_EQ(job["provider"], "OpenAI");
  EXPECT_EQ(job["manifest_file"], path_text(files.manifest));
  // The whole set is compared, so a stray extra file fails the test just as a missing one does.
  EXPECT_EQ(job_folder(output), (std::set<std::string>{d + "_input.jsonl", d + "_manifest.json", d + "_job.json"}));
  EXPECT_TRUE(unconfirmed_submissions(output).empty());

  EXPECT_EQ(host.current, files.job);
  EXPECT_EQ(host.settings[std::string(LAST_BATCH_JOB_FILE_KEY)], path_text(files.job));
  EXPECT_EQ(host.settings[std::string(LAST_BATCH_OUTPUT_DIR_KEY)], path_text(output));
  // Counted from the end, so lines logged while the batch was prepared do not matter. The first
  // three of these four are compared; the last one is not.
  const std::vector<std::string> tail(host.logs.end() - 4, host.logs.end());
  EXPECT_EQ(line_text(tail[0]), "OpenAI 半价任务已提交：batch_fake_1");
  EXPECT_EQ(line_text(tail[1]), "输入文件ID：file-fake-1");
  EXPECT_EQ(line_text(tail[2]), "任务文件已自动记录：" + path_text(files.job));
  // The seller is told to rely on that line: the job file's name is shown
  // exactly, the provider's word in it included.
  EXPECT_EQ(public_display_text(tail[2]), "任务文件已自动记录：" + path_text(files.job));
  expect_final_block_last();
  expect_key_never_logged();
}

// The settings carry "models/" before the model name and two slashes after the base address. The
// request is found under the fake's path for the bare model name only if the worker tidies both.
TEST_F(JobSubmissionTest, GeminiSendsTheKeyInAHeaderToTheModelAddress) {
  submit(settings("Gemini"));
  const std::string d = display("Gemini");
  const JobFiles files = job_files_named(output, d);

  const auto sent = fake.received(BatchApiFake::gemini_path("gemini-2.5-flash-image"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fake.creations(), 1u);
  // The target is compared whole, so a key appended as a query string would make it differ.
  EXPECT_EQ(sent[0].target, BatchApiFake::gemini_path("gemini-2.5-flash-image")) << "no key in the address";
  EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(SUBMIT_KEY));
  const ojson body = sent[0].json();
  EXPECT_EQ(body["batch"]["displayName"], d);
  const ojson& requests = body["batch"]["inputConfig"]["requests"]["requests"];
  // One product folder times two prompts makes two requests, which also makes index 1 below valid.
  ASSERT_EQ(requests.size(), 2u);
  // The second request must carry the second manifest entry as its metadata, so requests and
  // manifest keep the same order.
  EXPECT_EQ(requests[1]["metadata"], ojson::parse(read_file(files.manifest))[1]);

  // The job file holds the service's reply itself. An empty reply body stands for a null value
  // here, because empty text cannot be parsed as JSON.
  EXPECT_EQ(ojson::parse(read_file(files.job)), BatchApiFake::gemini_batch().body.empty()
                                                    ? ojson()
                                                    : ojson::parse(BatchApiFake::gemini_batch().body));
  // The requests travel inside the creation body, so unlike the OpenAI run there is no input file
  // to keep.
  EXPECT_EQ(job_folder(output), (std::set<std::string>{d + "_manifest.json", d + "_job.json"}));
  EXPECT_TRUE(host.logged("Gemini 半价任务已提交：batches/fake-gemini-1"));
  expect_final_block_last();
  expect_key_never_logged();
}

// The log shows every line of a submission as the program wrote it, with a
// route named like the providers and products named like failures: the
// provider's name, the job's id and the product stay.
TEST_F(JobSubmissionTest, EveryLineIsShownAsWrittenWhateverTheRouteIsCalled) {
  const kestrune::testing::RouteNamed route("Gemini", "OpenAI");
  write_file(input / "OpenAI_失败" / "OpenAI_失败.jpg", kestrune::testing::jpeg_of(kestrune::testing::photo(32, 24)));
  // Plain text under a .jpg name makes a product that cannot be prepared. With two prompts it
  // accounts for the "共 2 张" expected below, while the other products are still submitted.
  write_file(input / "OpenAI_说明" / "OpenAI_说明.jpg", "不是图片");
  for (const std::string provider : {"Gemini", "OpenAI"}) {
    SCOPED_TRACE(provider);
    // Both rounds share one host, so without this the second round would check the first round's
    // lines again and could find its texts there.
    host.logs.clear();
    submit(settings(provider == "OpenAI" ? "中转站" : provider));
    // Keeps the loop below from passing on an empty or nearly empty log.
    ASSERT_GE(host.logs.size(), 5u);
    for (const std::string& line : host.logs) EXPECT_EQ(public_display_text(line), line_text(line));
    EXPECT_TRUE(host.shown(provider + " 半价任务已提交：" +
                           (provider == "Gemini" ? "batches/fake-gemini-1" : "batch_fake_1")));
    EXPECT_TRUE(host.shown("准备 " + provider + " 半价省钱任务："));
    EXPECT_TRUE(host.shown("未完成：OpenAI_说明，共 2 张；未提交。"));
  }
}

// Every way the interfaces fail, with the line logged and what stays.
struct FailureRow {
  // Shown in the trace of a failing row, and also read by the test: a name containing "accepted"
  // makes it expect a job file.
  const char* name;
  // Chooses the worker, the base address and which creation script is filled. An empty list of
  // replies leaves the fake to its normal answer, so "creation 400" gets past its upload.
  std::string provider;
  std::vector<ProviderReply> uploads;  // OpenAI-style only
  std::vector<ProviderReply> creations;
  std::string logged;                  // the start of the worker's ending line, as the log shows it: the
                                       // provider's own reason, without the key, beside the code
  bool input_and_manifest;             // the input file (OpenAI-style) and manifest stay
  bool record;                         // the submission record stays
  std::size_t created;                 // creating POSTs that reached the fake
};

TEST_F(JobSubmissionTest, FailuresLeaveTheRightFilesAndOneLine) {
  // The delay stays below the timeout given to each row, so the late answer still counts as an
  // acceptance.
  ProviderReply slow = BatchApiFake::openai_batch();
  slow.delay = std::chrono::milliseconds(300);
  // The rows differ by what is known about the batch. A failed upload or an HTTP error on creation
  // means none was made, so no record stays. A reset, a hang or an unreadable answer after the
  // creation request leaves that open, so the record stays. For example, "upload 400 JSON" stops
  // at the first POST (created 0) and its echoed key is cut from the line, while "creation hangs"
  // has created 1 and keeps the record.
  const std::vector<FailureRow> rows = {
      {"upload 400 JSON", "OpenAI", {ProviderReply::error(400, std::string("bad key ") + SUBMIT_KEY)}, {},
       "半价任务提交失败：服务请求失败；服务返回：bad key（错误代码：HTTP-400）", true, false, 0},
      {"upload 503 HTML", "OpenAI", {ProviderReply::html_page(503)}, {},
       "半价任务提交失败：服务出错，请稍后重试（错误代码：HTTP-503）", true, false, 0},
      {"upload not JSON", "OpenAI", {BatchApiFake::not_json()}, {}, "半价任务提交失败：", true, false, 0},
      {"upload id empty", "OpenAI", {BatchApiFake::uploaded_file("")}, {},
       "半价任务提交失败：图片处理失败（错误代码：E-GENERATION）", true, false, 0},
      {"upload id null", "OpenAI", {BatchApiFake::uploaded_file(nullptr)}, {},
       "半价任务提交失败：图片处理失败（错误代码：E-GENERATION）", true, false, 0},
      {"creation 400", "OpenAI", {}, {ProviderReply::error(400, "quota")},
       "半价任务提交失败：服务请求失败；服务返回：quota（错误代码：HTTP-400）", true, false, 1},
      {"creation reset after request", "OpenAI", {}, {ProviderReply::failing(ProviderFault::reset_after_request)},
       "半价任务提交结果未确认：", true, true, 1},
      {"creation hangs", "OpenAI", {}, {ProviderReply::failing(ProviderFault::hang)},
       "半价任务提交结果未确认：", true, true, 1},
      {"creation not JSON", "OpenAI", {}, {BatchApiFake::not_json()}, "半价任务提交失败：", true, true, 1},
      {"creation slow but accepted", "OpenAI", {}, {slow}, "现在软件不会退出", true, false, 1},
      {"gemini 400 JSON", "Gemini", {}, {ProviderReply::error(400, "INVALID_ARGUMENT")},
       "半价任务提交失败：服务请求失败；服务返回：INVALID_ARGUMENT（错误代码：HTTP-400）", false, false, 1},
      {"gemini 503 HTML", "Gemini", {}, {ProviderReply::html_page(503)},
       "半价任务提交失败：服务出错，请稍后重试（错误代码：HTTP-503）", false, false, 1},
      {"gemini reset after request", "Gemini", {}, {ProviderReply::failing(ProviderFault::reset_after_request)},
       "半价任务提交结果未确认：", true, true, 1},
      {"gemini not JSON", "Gemini", {}, {BatchApiFake::not_json()}, "半价任务提交失败：", true, true, 1},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets the same display name from the fixed clock. A shared folder would let files
    // of one row satisfy or spoil the checks of the next, and a name already in use gets a suffix
    // such as _2.
    TempDir out;
    // A new fake per row starts its request count at zero and holds no replies left over from an
    // earlier row.
    BatchApiFake rowfake;
    rowfake.serve_gemini_model("gemini-2.5-flash-image");
    RecordingHost rowhost;
    // settings points at the fixture's own fake and output folder, so both are replaced below.
    // Otherwise the row's script would not be used.
    ojson s = settings(row.provider);
    s["output_dir"] = out.path().string();
    // Kept short because the row that hangs lasts until this runs out.
    s["timeout"] = 1;
    s["base_url"] = row.provider == "Gemini" ? rowfake.gemini_base_url() : rowfake.openai_base_url();
    rowfake.script_upload(row.uploads);
    if (row.provider == "Gemini")
      rowfake.script_gemini("gemini-2.5-flash-image", row.creations);
    else
      rowfake.script_creation(row.creations);
    if (row.provider == "Gemini")
      run_gemini_batch_submit(s, rowhost, fixed_clock);
    else
      run_openai_batch_submit(s, rowhost, fixed_clock);

    const JobFiles files = job_files_named(out.path(), display(row.provider));
    ASSERT_FALSE(rowhost.logs.empty());
    EXPECT_TRUE(rowhost.shown(row.logged)) << public_display_text(rowhost.logs.back());
    // What may have been paid for is never told as a failure.
    if (row.record && row.logged.rfind("半价任务提交结果未确认", 0) == 0) {
      EXPECT_FALSE(rowhost.logged("半价任务提交失败："));
      // The seller sees the job's own name as the job files carry it.
      const std::string told = "半价任务提交结果未确认：" + files.display_name;
      EXPECT_TRUE(std::any_of(rowhost.logs.begin(), rowhost.logs.end(),
                              [&](const std::string& l) { return public_display_text(l) == told; }))
          << public_display_text(rowhost.logs.front());
    }
    for (const auto& l : rowhost.logs) EXPECT_EQ(l.find(SUBMIT_KEY), std::string::npos) << l;
    EXPECT_EQ(fs::exists(files.manifest), row.input_and_manifest);
    if (row.provider != "Gemini") {
      EXPECT_EQ(fs::exists(files.input), row.input_and_manifest);
    }
    EXPECT_EQ(fs::exists(files.submitting), row.record);
    EXPECT_EQ(unconfirmed_submissions(out.path()).size(), row.record ? 1u : 0u);
    // Only "creation slow but accepted" matches, so that row expects a job file and a remembered
    // job and the other thirteen expect neither.
    const bool accepted = std::string(row.name).find("accepted") != std::string::npos;
    EXPECT_EQ(fs::exists(files.job), accepted);
    EXPECT_EQ(rowhost.current.has_value(), accepted);
    // True for the two Gemini rows with an HTTP error: the manifest is taken back and the folder
    // made for it goes as well.
    if (!row.input_and_manifest) {
      EXPECT_FALSE(fs::exists(files.folder)) << "nothing under the job folder";
    }
    // For the reset and hanging rows a count of 1 shows that the creation was not sent again,
    // which could have made a second paid batch.
    EXPECT_EQ(rowfake.creations(), row.created);
    ASSERT_GE(rowhost.events.size(), 3u);
    // This is the last entry final_buttons adds, so the buttons were released after everything
    // else the host was told.
    EXPECT_EQ(rowhost.events.back(), "stop_btn=disabled");
    if (row.record) {
      const ojson record = ojson::parse(read_file(files.submitting));
      EXPECT_EQ(record["display_name"], files.display_name);
      EXPECT_EQ(read_file(files.submitting).find(SUBMIT_KEY), std::string::npos);
    }
  }
}

// The script holds one failing reply, used up by the first start; the second start gets the fake's
// normal answer.
TEST_F(JobSubmissionTest, UnconfirmedCreationIsNeverResentAndTheNextStartFindsIt) {
  fake.script_creation({ProviderReply::failing(ProviderFault::reset_after_request)});
  submit(settings("OpenAI"));
  EXPECT_EQ(fake.creations(), 1u);
  ASSERT_EQ(unconfirmed_submissions(output).size(), 1u);
  const ojson record = ojson::parse(read_file(unconfirmed_submissions(output)[0]));
  EXPECT_EQ(record["provider"], "OpenAI");
  // The upload had succeeded before the creation was cut off, so the record can name the uploaded
  // file.
  EXPECT_EQ(record["input_file_id"], "file-fake-1");
  EXPECT_EQ(record["model"], "gpt-image-1");
  EXPECT_FALSE(host.current.has_value());

  // A second start in the same second takes a name of its own and leaves the
  // first attempt's record where it is.
  submit(settings("OpenAI"));
  EXPECT_EQ(fake.creations(), 2u);
  // Still one: the second start cleared its own record once its batch was confirmed, and the first
  // start's record remains.
  EXPECT_EQ(unconfirmed_submissions(output).size(), 1u);
  ASSERT_TRUE(host.current.has_value());
  // The fixed clock gives both starts the same base name, so the second one is told apart by _2.
  EXPECT_EQ(host.current->filename().string(), display("OpenAI") + "_2_job.json");
}

// A refused connection means the request never reached a service, so no batch can exist. The
// record is removed, unlike after a reset, and the job folder with it.
TEST_F(JobSubmissionTest, RefusedConnectionTakesTheRecordBack) {
  ojson s = settings("Gemini");
  s["base_url"] = kestrune::testing::refused_provider_url("/v1beta");
  submit(s);
  EXPECT_TRUE(host.logged("半价任务提交失败："));
  EXPECT_TRUE(unconfirmed_submissions(output).empty());
  EXPECT_FALSE(fs::exists(job_folder_of(output)));
}

// A plain-http address off this machine never gets the key: the request is
// refused before it is sent, so nothing can have been billed.
TEST_F(JobSubmissionTest, KeysGoOnlyOverHttpsOrToThisMachine) {
  for (const std::string provider : {"Gemini", "OpenAI"}) {
    SCOPED_TRACE(provider);
    // A host per provider keeps the refusal and the button events of one round from passing for
    // the other's. The output folder stays shared, and is checked after the loop.
    RecordingHost fresh;
    ojson s = settings(provider);
    // The address lies in a block reserved for documentation, so no real service stands behind it.
    s["base_url"] = provider == "Gemini" ? "http://192.0.2.1/v1beta" : "http://192.0.2.1/v1";
    if (provider == "Gemini")
      run_gemini_batch_submit(s, fresh, fixed_clock);
    else
      run_openai_batch_submit(s, fresh, fixed_clock);
    bool refused = false;
    for (const auto& l : fresh.logs) {
      EXPECT_EQ(l.find(SUBMIT_KEY), std::string::npos) << l;
      // The whole line must match, so a failure for another reason, such as a timeout, does not
      // count as the refusal.
      refused = refused || public_display_text(l) == "半价任务提交失败：地址不安全，密钥未发送（错误代码：E-KEY-ADDRESS）";
    }
    EXPECT_TRUE(refused) << (fresh.logs.empty() ? "" : fresh.logs.back());
    EXPECT_FALSE(fresh.current.has_value());
    EXPECT_TRUE(unconfirmed_submissions(output).empty());
    ASSERT_GE(fresh.events.size(), 3u);
    EXPECT_EQ(fresh.events.back(), "stop_btn=disabled");
  }
  // The OpenAI-style attempt keeps its input file and manifest; the Gemini one
  // took back its manifest.
  const std::set<std::string> left = job_folder(output);
  const std::string d = display("OpenAI");
  EXPECT_EQ(left, (std::set<std::string>{d + "_input.jsonl", d + "_manifest.json"}));
  EXPECT_EQ(fake.creations(), 0u);
}

TEST_F(JobSubmissionTest, AFailedSettingsSaveIsNotReportedAsAFailedSubmission) {
  // The host throws from remember_job, which is called when the batch already exists. The job file
  // must therefore be there and the record gone, although the settings could not be saved.
  host.fail_save = true;
  submit(settings("OpenAI"));
  const JobFiles files = job_files_named(output, display("OpenAI"));
  EXPECT_TRUE(fs::exists(files.job));
  EXPECT_TRUE(unconfirmed_submissions(output).empty());
  ASSERT_FALSE(host.logs.empty());
  ASSERT_GE(host.logs.size(), 2u);
  // The line before the last says that the batch was submitted and where its job file is; the
  // host's own error text follows as the last line.
  EXPECT_EQ(public_display_text(host.logs[host.logs.size() - 2]), "半价任务已提交，但未能保存设置：" + path_text(files.job));
  EXPECT_EQ(host.logs.back(), "设置文件无法写入：磁盘已满");
  EXPECT_FALSE(host.logged("半价任务提交失败："));
  expect_final_block_last();
}

TEST_F(JobSubmissionTest, NoTaskAndStopSendNothing) {
  ojson empty = settings("OpenAI");
  // The folder exists but holds no products, so the run ends for want of work and not because of a
  // missing path.
  empty["input_dir"] = (dir / "空").string();
  fs::create_directories(dir / "空");
  submit(empty);
  EXPECT_TRUE(host.logged("没有可提交的半价任务。"));

  // Set before the start, with the normal input folder, so the stop flag alone keeps this run from
  // sending anything. The counts below cover both runs.
  host.stop = true;
  submit(settings("Gemini"));
  EXPECT_EQ(fake.creations(), 0u);
  EXPECT_EQ(fake.uploads(), 0u);
  EXPECT_FALSE(fs::exists(job_folder_of(output)));
  // final_buttons adds three entries per run, so two runs give six. Any other event, such as
  // "remember", would raise the number.
  EXPECT_EQ(host.events.size(), 6u) << "the final block ran both times";
}

}  // namespace
}  // namespace kestrune::batch
