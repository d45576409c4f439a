// The job files of a half-price batch: names, byte forms and the search for
// the job to query.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "batch/provider_jobs/job_files.h"
#include "support/test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// Follows a job's files from the choice of a display name, through the paths derived from it and
// the bytes written to them, to finding the job again later. The name comes from the provider and
// a local time, which local_time builds so that the expected digits hold in whatever time zone the
// test runs. The job and manifest paths then go into the settings, and the search weighs the
// current path, the remembered one and the files in the folder. Tests that touch the disk use
// their own temporary folder, and set_mtime fixes the file ages so that "newest" never depends on
// how fast files were written.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether summer time applies. A fixed 0 could shift the
  // hour by one on dates when it does.
  tm.tm_isdst = -1;
  // The extra 987 ms must vanish from the name: 14:15:02.987 still reads 141502 and is not rounded
  // up to 03.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(987);
}

TEST(JobFilesTest, DisplayNamesAndDerivedNames) {
  const auto when = local_time(2026, 3, 15, 14, 15, 2);
  EXPECT_EQ(batch_display_name(BatchProvider::gemini, when), "Pelorin_20260315_141502");
  EXPECT_EQ(batch_display_name(BatchProvider::openai, when), "Pelorin_OpenAI_20260315_141502");
  EXPECT_EQ(batch_provider_of("Gemini"), BatchProvider::gemini);
  // Another label than OpenAI itself also leads to the OpenAI provider.
  EXPECT_EQ(batch_provider_of("中转站"), BatchProvider::openai);
  EXPECT_EQ(batch_provider_of("OpenAI"), BatchProvider::openai);

  const JobFiles files = job_files_named("/输出", "Pelorin_OpenAI_20260315_141502");
  EXPECT_EQ(files.folder, fs::u8path("/输出/_batch_jobs"));
  EXPECT_EQ(files.job.filename(), "Pelorin_OpenAI_20260315_141502_job.json");
  EXPECT_EQ(files.manifest.filename(), "Pelorin_OpenAI_20260315_141502_manifest.json");
  EXPECT_EQ(files.input.filename(), "Pelorin_OpenAI_20260315_141502_input.jsonl");
  EXPECT_EQ(files.submitting.filename(), "Pelorin_OpenAI_20260315_141502_submitting.json");

  struct Case {
    std::string job, manifest, output, errors, snapshot;
  };
  const Case cases[] = {
      {"Pelorin_1_job.json", "Pelorin_1_manifest.json", "Pelorin_1_output.jsonl", "Pelorin_1_errors.jsonl",
       "Pelorin_1_job_latest.json"},
      // Every "_job" of the stem is replaced.
      {"a_job_b_job.json", "a_manifest_b_manifest.json", "a_output_b_output.jsonl", "a_errors_b_errors.jsonl",
       "a_job_b_job_latest.json"},
      // A stem without "_job" stays as it is.
      {"任务.json", "任务.json", "任务.jsonl", "任务.jsonl", "任务_latest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    // The folder is deliberately not a _batch_jobs folder: derived files must sit beside the job
    // file wherever it lies.
    const fs::path job = fs::u8path("/remembered/elsewhere") / fs::u8path(c.job);
    EXPECT_EQ(manifest_file_of(job), job.parent_path() / fs::u8path(c.manifest));
    EXPECT_EQ(output_file_of(job), job.parent_path() / fs::u8path(c.output));
    EXPECT_EQ(errors_file_of(job), job.parent_path() / fs::u8path(c.errors));
    // The snapshot differs from the other three: it keeps the whole stem and appends _latest, so
    // a_job_b_job gives a_job_b_job_latest with no "_job" replaced.
    EXPECT_EQ(snapshot_file_of(job), job.parent_path() / fs::u8path(c.snapshot));
  }
}

TEST(JobFilesTest, RecordsManifestAndInputLinesInTheirByteForms) {
  TempDir dir;
  ojson manifest = ojson::array();
  manifest.push_back(manifest_entry({.custom_id = "杯子_1_1773555302987_1",
                                     .output_path = fs::u8path("/输出/杯子/杯子_1.png"),
                                     .product = "杯子",
                                     .index = 1,
                                     .format = "png",
                                     .background = "透明背景",
                                     .provider = BatchProvider::openai}));
  // This entry sets no custom_id, and the expected text has no such key at all, rather than an
  // empty one.
  manifest.push_back(manifest_entry({.output_path = fs::u8path("/输出/杯子/杯子_2.jpg"),
                                     .product = "杯子",
                                     .index = 2,
                                     .format = "jpg",
                                     .background = "正常",
                                     .provider = BatchProvider::gemini}));
  const fs::path manifest_file = dir.path() / "_batch_jobs" / "m_manifest.json";
  // The temporary folder has no _batch_jobs yet, so writing the file also has to create its parent
  // folder.
  write_job_json(manifest_file, manifest);
  // Pins the exact bytes: CRLF line ends, two spaces of indent, Chinese text unescaped and no line
  // end after the closing bracket.
  EXPECT_EQ(read_file(manifest_file),
            "[\r\n  {\r\n    \"custom_id\": \"杯子_1_1773555302987_1\",\r\n    \"output_path\": \"/输出/杯子/杯子_1.png\",\r\n"
            "    \"product\": \"杯子\",\r\n    \"index\": 1,\r\n    \"format\": \"png\",\r\n"
            "    \"background\": \"透明背景\",\r\n    \"provider\": \"OpenAI\"\r\n  },\r\n"
            "  {\r\n    \"output_path\": \"/输出/杯子/杯子_2.jpg\",\r\n    \"product\": \"杯子\",\r\n    \"index\": 2,\r\n"
            "    \"format\": \"jpg\",\r\n    \"background\": \"正常\",\r\n    \"provider\": \"Gemini\"\r\n  }\r\n]");

  // The reply's own keys come first; a key it already holds keeps its place.
  const ojson reply = ojson::parse(R"({"id": "batch_1", "input_file_id": "old", "status": "validating"})");
  // The reply already has input_file_id, so it stays second while its value changes from "old" to
  // "file-9". The three keys the reply lacks follow after status.
  const ojson record = openai_job_record(reply, "file-9", "/输出/_batch_jobs/m_manifest.json",
                                         "/输出/_batch_jobs/m_input.jsonl");
  const fs::path job_file = dir.path() / "_batch_jobs" / "m_job.json";
  write_job_json(job_file, record);
  EXPECT_EQ(read_file(job_file),
            "{\r\n  \"id\": \"batch_1\",\r\n  \"input_file_id\": \"file-9\",\r\n  \"status\": \"validating\",\r\n"
            "  \"provider\": \"OpenAI\",\r\n  \"manifest_file\": \"/输出/_batch_jobs/m_manifest.json\",\r\n"
            "  \"input_jsonl_file\": \"/输出/_batch_jobs/m_input.jsonl\"\r\n}");

  ojson body = ojson::object();
  body["model"] = "gpt-image-1";
  body["prompt"] = "白色背景，\"杯子\"居中";
  body["n"] = 1;
  // Unlike the job files, a request takes a single line closed by CRLF, since each line of the
  // input stands for one request. Quotes inside the prompt are escaped and the body keeps its key
  // order. The flag false selects the generations address, and true below selects edits.
  EXPECT_EQ(input_line_text(input_line("杯子_1_5_1", false, body)),
            "{\"custom_id\": \"杯子_1_5_1\", \"method\": \"POST\", \"url\": \"/v1/images/generations\", "
            "\"body\": {\"model\": \"gpt-image-1\", \"prompt\": \"白色背景，\\\"杯子\\\"居中\", \"n\": 1}}\r\n");
  EXPECT_EQ(input_line("x", true, body)["url"], "/v1/images/edits");

  // Starts with an unrelated setting to show that remembering a job adds its three keys and leaves
  // output_dir at its old value, although the job used another folder.
  ojson settings = ojson{{"output_dir", "/旧"}};
  remember_job(settings, job_file, manifest_file, fs::u8path("/输出"));
  EXPECT_EQ(dumps(settings), dumps(ojson{{"output_dir", "/旧"},
                                         {"last_batch_job_file", job_file.string()},
                                         {"last_batch_manifest_file", manifest_file.string()},
                                         {"last_batch_output_dir", "/输出"}}));
}

TEST(JobFilesTest, ANameTakenByAnyFileOfAJobMovesToTheNextNumber) {
  TempDir dir;
  const auto when = local_time(2026, 3, 15, 14, 15, 2);
  const std::string base = "Pelorin_OpenAI_20260315_141502";
  EXPECT_EQ(choose_job_files(dir.path(), BatchProvider::openai, when).display_name, base);
  EXPECT_FALSE(fs::exists(dir.path() / "_batch_jobs"));  // chooses, creates nothing

  const std::vector<std::string> taken_by = {"_job.json", "_manifest.json", "_input.jsonl", "_submitting.json",
                                             "_job_latest.json", "_output.jsonl", "_errors.jsonl"};
  for (const std::string& suffix : taken_by) {
    SCOPED_TRACE(suffix);
    // A fresh folder for each suffix means that this one file alone must make the name count as
    // taken.
    TempDir out;
    write_file(out.path() / "_batch_jobs" / (base + suffix), "{}");
    EXPECT_EQ(choose_job_files(out.path(), BatchProvider::openai, when).display_name, base + "_2");
  }
  // The two names are blocked by different kinds of file: the plain one by a job file, _2 by a
  // manifest only. Numbering starts at _2, so the first name with no file at all is _3.
  write_file(dir.path() / "_batch_jobs" / (base + "_job.json"), "{}");
  write_file(dir.path() / "_batch_jobs" / (base + "_2_manifest.json"), "[]");
  const JobFiles third = choose_job_files(dir.path(), BatchProvider::openai, when);
  EXPECT_EQ(third.display_name, base + "_3");
  EXPECT_EQ(third.job, dir.path() / "_batch_jobs" / (base + "_3_job.json"));
}

void set_mtime(const fs::path& path, long seconds) {
  // The two entries are the access and the modification time. Both get the same whole second, so
  // files given one value tie exactly.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // ASSERT_EQ is allowed because the helper returns void, but a failure leaves only the helper and
  // the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The order in which the folder lists its entries.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  // The order comes from the file system and is not sorted, so a test has to read it rather than
  // assume it.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(JobFilesTest, SearchPrefersCurrentThenRememberedThenNewestJobFile) {
  TempDir dir;
  const fs::path out = dir.path() / "输出";
  const fs::path jobs = out / "_batch_jobs";
  const fs::path older = jobs / "Pelorin_20260101_000000_job.json";
  const fs::path newer = jobs / "Pelorin_OpenAI_20260102_000000_job.json";
  write_file(older, "{}");
  write_file(newer, "{}");
  // The true job files get 1000 and 2000 and the decoys 9000, so a decoy that was wrongly accepted
  // would win as the newest.
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  // Never taken for a job, however new.
  for (const char* name : {"Pelorin_OpenAI_20260102_000000_job_latest.json", "Pelorin_OpenAI_20260102_000000_manifest.json",
                           "Pelorin_OpenAI_20260102_000000_input.jsonl", "Pelorin_OpenAI_20260102_000000_output.jsonl",
                           "Pelorin_OpenAI_20260102_000000_errors.jsonl", "X_JOB.JSON", "y_job.json.bak"}) {
    // The name must end in exactly "_job.json": the snapshot ends in _job_latest.json, X_JOB.JSON
    // differs in case and y_job.json.bak goes on after it.
    write_file(jobs / name, "{}");
    set_mtime(jobs / name, 9000);
  }
  // A folder with a fitting name is not a job file, and the search does not go down into
  // subfolders.
  fs::create_directories(jobs / "folder_job.json");
  set_mtime(jobs / "folder_job.json", 9000);
  write_file(jobs / "sub" / "deeper_job.json", "{}");
  set_mtime(jobs / "sub" / "deeper_job.json", 9000);

  const fs::path remembered = dir.path() / "elsewhere" / "Pelorin_20251231_000000_job.json";
  write_file(remembered, "{}");
  const fs::path current = dir.path() / "current_job.json";
  write_file(current, "{}");
  const fs::path gone = dir.path() / "gone_job.json";

  struct Case {
    const char* name;
    std::optional<fs::path> current;
    // Held as JSON because the value comes from the settings and may be absent or of the wrong
    // type. Null, a number and an empty text must all count as nothing remembered.
    ojson remembered;
    std::optional<fs::path> expected;
  };
  // Each source is used only if its file exists, otherwise the next one is tried. With current
  // pointing at gone_job.json the remembered file answers; with the remembered one gone too, the
  // newer job in the folder does.
  const Case cases[] = {
      {"current wins", current, remembered.string(), current},
      {"missing current falls to remembered", gone, remembered.string(), remembered},
      {"remembered outside the output folder", std::nullopt, remembered.string(), remembered},
      {"missing remembered falls to newest", std::nullopt, gone.string(), newer},
      {"empty remembered", std::nullopt, "", newer},
      {"remembered not a text", std::nullopt, 5, newer},
      {"nothing remembered", std::nullopt, ojson(), newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latest_batch_job_file(out, c.current, c.remembered), c.expected);
  }

  // Equal times keep the order of the folder listing.
  set_mtime(older, 5000);
  set_mtime(newer, 5000);
  std::optional<fs::path> first_listed;
  for (const std::string& name : listing(jobs))
    if (name == older.filename() || name == newer.filename()) {
      // Of the two tied jobs, the one listed first is the expected answer; the decoys in the
      // listing are skipped.
      first_listed = jobs / name;
      break;
    }
  EXPECT_EQ(latest_batch_job_file(out, std::nullopt, ojson()), first_listed);

  // Without a job folder only the current and remembered job can answer.
  EXPECT_EQ(latest_batch_job_file(dir.path() / "空", std::nullopt, ojson()), std::nullopt);
  // The remembered path is checked on its own, so it answers even though the given output folder
  // does not exist.
  EXPECT_EQ(latest_batch_job_file(dir.path() / "空", std::nullopt, remembered.string()), remembered);
}

}  // namespace
}  // namespace kestrune::batch
