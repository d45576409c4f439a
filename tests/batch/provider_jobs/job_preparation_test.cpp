// Preparing a half-price batch over generated input folders: tasks, reserved
// names, request files, manifest, progress, notices, stop and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "batch/provider_jobs/fixed_clock.h"
#include "batch/provider_jobs/batch_requests.h"
#include "batch/provider_jobs/job_preparation.h"
#include "core/error.h"
#include "imaging/image_bytes_format.h"
#include "imaging/image_bytes_urls.h"
#include "images/image_fixtures.h"
#include "records/client_messages.h"
#include "support/test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

using testing::fixed_clock;
using testing::FIXED_MS;

// Keeps what the preparation reports and lets a test step in while it is running: on_value is
// called from inside progress(), so whatever it changes is in place before the preparation goes
// on.
class RecordingSink : public JobSink {
 public:
  std::vector<std::string> logs;
  // Pairs of maximum and value, where an empty side means that the call left it out.
  std::vector<std::pair<std::optional<long long>, std::optional<long long>>> progress_calls;
  std::function<void(long long)> on_value;

  // Each line as the log shows a line the job built.
  void log(std::string_view line) override { logs.push_back(line_text(line)); }
  void progress(std::optional<long long> maximum, std::optional<long long> value) override {
    progress_calls.emplace_back(maximum, value);
    // The call is recorded before the hook runs, so a hook that stops the run or breaks an input
    // still leaves its own step in the list.
    if (value && on_value) on_value(*value);
  }
};

// What lies in a folder and below it, as relative paths.
std::set<std::string> tree(const fs::path& root) {
  // Folders are listed as well as files, so an empty product folder shows up. The iterator throws
  // when the root does not exist, which is why tests that expect no output folder use fs::exists
  // instead.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class JobPreparationTest : public ::testing::Test {
 protected:
  // Has to stay ahead of input and output, whose initialisers use it.
  TempDir dir;
  fs::path input = dir / "素材";
  fs::path output = dir / "输出";
  std::string jpeg = kestrune::testing::jpeg_of(kestrune::testing::photo(32, 24));
  std::atomic<bool> stop{false};
  RecordingSink sink;

  // The folder forms the group, while the product takes its name from the image: 1/杯子.jpg is the
  // product 杯子. The same picture bytes are used each time, so files differ by path only.
  fs::path add_image(const std::string& folder, const std::string& name) {
    const fs::path path = input / fs::u8path(folder) / fs::u8path(name);
    write_file(path, jpeg);
    return path;
  }

  // With one image in each folder and one reference to a task, the number of tasks is products
  // times prompts. Tests change single members of the result before preparing.
  ojson settings(std::vector<std::string> prompts) const {
    ojson s = ojson::object();
    s["input_dir"] = input.string();
    s["output_dir"] = output.string();
    s["group_mode"] = "每个子文件夹一组产品";
    s["max_refs"] = 1;
    s["format"] = "jpg";
    s["background"] = "正常";
    s["work_mode"] = "图生图";
    s["prompt_source_mode"] = "手动10条提示词";
    s["user_prompts"] = prompts;
    s["model"] = "gpt-image-1";
    s["size"] = "1024x1024";
    s["quality"] = "high";
    s["base_url"] = "https://api.example.com/v1";
    return s;
  }

  // An empty result means that there was nothing to submit or the run was stopped; failures come
  // as an Error. The sink and the stop flag are shared by the calls of one test, so tests that
  // prepare more than once clear what they compare.
  std::optional<PreparedBatch> prepare(const ojson& s, BatchProvider provider) {
    return prepare_batch_jobs(s, provider, sink, stop, fixed_clock);
  }

  // Reads the request file where it lies, so the batch must still own it. After each CR LF the
  // position moves on by two; ending exactly at the file's size shows that no unterminated rest
  // follows.
  std::vector<ojson> input_lines(const PreparedBatch& batch) const {
    std::vector<ojson> lines;
    const std::string text = read_file(batch.requests->path());
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(ojson::parse(text.substr(at, end - at)));
    EXPECT_EQ(at, text.size()) << "every line ends with CR LF";
    return lines;
  }

  // The request file holds just the list of requests. The display name belongs to the head put in
  // front of it, so the body is complete only once head, file and tail are joined.
  ojson gemini_body(const PreparedBatch& batch, const std::string& name) const {
    return ojson::parse(gemini_batch_body_head(name) + read_file(batch.requests->path()) +
                        std::string(GEMINI_BATCH_BODY_TAIL));
  }
};

TEST_F(JobPreparationTest, OpenAIBatchWritesGoldenInputLinesAndManifest) {
  add_image("杯子", "杯子.jpg");
  std::optional<PreparedBatch> batch =
      prepare(settings({"白色背景，\"杯子\"居中", "场景图 \"image_url\": \"\""}), BatchProvider::openai);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->task_count, 2u);
  EXPECT_EQ(batch->first_url, "/v1/images/edits");
  EXPECT_EQ(sink.logs, (std::vector<std::string>{"准备 OpenAI 半价省钱任务：1 组产品，共 2 张。"}));

  const JobFiles files = choose_job_files(output, BatchProvider::openai, fixed_clock());
  // The path is taken before publishing, which moves the file away, so that its disappearance can
  // be checked.
  const fs::path temporary = batch->requests->path();
  batch->requests->publish(files.input);
  EXPECT_FALSE(fs::exists(temporary));
  write_job_json(files.manifest, batch->manifest);

  const std::string data_url = "data:image/jpeg;base64," + image_to_base64(input / "杯子" / "杯子.jpg");
  const std::string out = output.string();
  // The custom_id is product, index, clock milliseconds and a number; with one product the first
  // and last numbers agree, as in 杯子_2_..._2. The settings' "jpg" is sent as "jpeg" and the normal
  // background as "opaque", while the manifest keeps the settings' own words.
  auto line = [&](int i, const std::string& prompt) {
    return "{\"custom_id\": \"杯子_" + std::to_string(i) + "_" + std::to_string(FIXED_MS) + "_" + std::to_string(i) +
           "\", \"method\": \"POST\", \"url\": \"/v1/images/edits\", \"body\": {\"model\": \"gpt-image-1\", "
           "\"prompt\": \"" + prompt + "\", \"size\": \"1024x1024\", \"quality\": \"high\", \"output_format\": "
           "\"jpeg\", \"background\": \"opaque\", \"n\": 1, \"images\": [{\"image_url\": \"" + data_url + "\"}]}}\r\n";
  };
  // The second prompt contains the text of an empty image_url member. It must come through escaped
  // and unchanged, with the image data in the images member alone.
  EXPECT_EQ(read_file(files.input), line(1, "白色背景，\\\"杯子\\\"居中") + line(2, "场景图 \\\"image_url\\\": \\\"\\\""));
  // Two-space indentation with CR LF between lines, and no line end after the closing bracket.
  auto entry = [&](int i) {
    return "  {\r\n    \"custom_id\": \"杯子_" + std::to_string(i) + "_" + std::to_string(FIXED_MS) + "_" +
           std::to_string(i) + "\",\r\n    \"output_path\": \"" + out + "/杯子/杯子_" + std::to_string(i) +
           ".jpg\",\r\n    \"product\": \"杯子\",\r\n    \"index\": " + std::to_string(i) +
           ",\r\n    \"format\": \"jpg\",\r\n    \"background\": \"正常\",\r\n    \"provider\": \"OpenAI\"\r\n  }";
  };
  EXPECT_EQ(read_file(files.manifest), "[\r\n" + entry(1) + ",\r\n" + entry(2) + "\r\n]");
  // The product folder is already made at this stage, still without images, and the temporary
  // request file has left nothing behind.
  EXPECT_EQ(tree(output), (std::set<std::string>{"杯子", "_batch_jobs", "_batch_jobs/" + files.input.filename().string(),
                                                 "_batch_jobs/" + files.manifest.filename().string()}));
}

TEST_F(JobPreparationTest, GeminiBodyCarriesEachManifestEntryAsMetadata) {
  add_image("1", "杯子.jpg");
  add_image("2", "盘子.jpg");
  // A prompt that spells the member of the reference data stays a prompt.
  const std::string detail = "细节 \"data\": \"\"";
  std::optional<PreparedBatch> batch = prepare(settings({"主图", detail}), BatchProvider::gemini);
  ASSERT_TRUE(batch);
  EXPECT_EQ(sink.logs, (std::vector<std::string>{"准备 Gemini 半价省钱任务：2 组产品，共 4 张。"}));
  const ojson body = gemini_body(*batch, "Pelorin_20260315_141502");
  const ojson& requests = body["batch"]["inputConfig"]["requests"]["requests"];
  EXPECT_EQ(body["batch"]["displayName"], "Pelorin_20260315_141502");
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(batch->manifest.size(), 4u);
  // The folders come in the order 1, 2 and each product takes its two prompts before the next
  // begins, so k / 2 picks the product and k % 2 the prompt.
  const std::string products[] = {"杯子", "杯子", "盘子", "盘子"};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // Compared as dumped text, so the order of members has to agree as well as their values.
    EXPECT_EQ(dumps(requests[k]["metadata"]), dumps(batch->manifest[k]));
    EXPECT_FALSE(batch->manifest[k].contains("custom_id"));
    EXPECT_EQ(batch->manifest[k]["provider"], "Gemini");
    EXPECT_EQ(batch->manifest[k]["product"], products[k]);
    EXPECT_EQ(batch->manifest[k]["index"], static_cast<int>(k % 2 + 1));
    const fs::path ref = input / (k < 2 ? "1" : "2") / (products[k] + ".jpg");
    EXPECT_EQ(dumps(requests[k]["request"]), dumps(gemini_request_for_batch(std::vector<fs::path>{ref},
                                                                            k % 2 ? detail : "主图")));
  }
  // The body travels as plain ASCII.
  const std::string raw = read_file(batch->requests->path());
  // Chinese text is written as JSON escapes, so its UTF-8 bytes do not occur in the file, yet
  // parsing gives the names back, as the loop above has shown.
  EXPECT_EQ(raw.find("杯子"), std::string::npos);
  EXPECT_EQ(batch->requests->size(), raw.size());
}

TEST_F(JobPreparationTest, OutputNamesAreReservedPerBatchAndSkipExistingFiles) {
  // Both groups are the product "杯_子"; they share its folder.
  add_image("A", "杯:子.jpg");
  add_image("B", "杯?子.jpg");
  add_image("C", "碗.jpg");
  write_file(output / "碗" / "碗_1.jpg", "earlier");
  std::optional<PreparedBatch> batch = prepare(settings({"一", "二"}), BatchProvider::gemini);
  ASSERT_TRUE(batch);
  std::vector<std::string> names;
  for (const ojson& e : batch->manifest) names.push_back(fs::u8path(e["output_path"].get<std::string>()).filename());
  // ":" and "?" both become "_", so the second group meets names the first has reserved, though no
  // such files exist yet: 杯_子_1 becomes 杯_子_1_2. For 碗 only number 1 is on disk, so it moves to
  // 碗_1_2 while 碗_2 stays free.
  EXPECT_EQ(names, (std::vector<std::string>{"杯_子_1.jpg", "杯_子_2.jpg", "杯_子_1_2.jpg", "杯_子_2_2.jpg",
                                             "碗_1_2.jpg", "碗_2.jpg"}));
  for (const ojson& e : batch->manifest)
    EXPECT_EQ(e["output_path"].get<std::string>().rfind(output.string() + "/", 0), 0u) << "inside the output folder";
  // Six tasks give seven calls: one that sets the maximum to 6 and the value to 0, then one value
  // for each task without a maximum.
  EXPECT_EQ(sink.progress_calls.front(), std::make_pair(std::optional<long long>(6), std::optional<long long>(0)));
  EXPECT_EQ(sink.progress_calls.back(), std::make_pair(std::optional<long long>(), std::optional<long long>(6)));
  EXPECT_EQ(sink.progress_calls.size(), 7u);
}

TEST_F(JobPreparationTest, EveryTaskTakesAtLeastOneReference) {
  for (const char* name : {"杯子_1.jpg", "杯子_2.jpg", "杯子_3.jpg"}) add_image("杯子", name);
  struct Case {
    long long max_refs;
    std::vector<size_t> refs;  // per task
  };
  // Three images and one prompt: limits of 0 and -3 act as 1 and give three tasks, 2 splits the
  // images into two and one, and 3 takes them together. A limit used as it stands could leave a
  // task without a reference.
  for (const Case& c : {Case{0, {1, 1, 1}}, Case{-3, {1, 1, 1}}, Case{2, {2, 1}}, Case{3, {3}}}) {
    SCOPED_TRACE(c.max_refs);
    ojson s = settings({"一"});
    s["max_refs"] = c.max_refs;
    std::optional<PreparedBatch> batch = prepare(s, BatchProvider::openai);
    ASSERT_TRUE(batch);
    std::vector<size_t> refs;
    for (const ojson& line : input_lines(*batch)) refs.push_back(line["body"]["images"].size());
    EXPECT_EQ(refs, c.refs);
  }
}

TEST_F(JobPreparationTest, TransparentBackgroundAsksForPng) {
  add_image("杯子", "杯子.jpg");
  ojson s = settings({"主图"});
  // The settings still say "jpg", but JPEG cannot hold transparency, so the format, the file
  // extension and the request all have to change to PNG together.
  s["background"] = "透明背景";
  const std::string requirement(TRANSPARENT_BACKGROUND_INSTRUCTION);

  std::optional<PreparedBatch> gemini = prepare(s, BatchProvider::gemini);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->manifest[0]["format"], "png");
  EXPECT_EQ(gemini->manifest[0]["background"], "透明背景");
  EXPECT_TRUE(gemini->manifest[0]["output_path"].get<std::string>().ends_with("/杯子_1.png"));
  // The requirement is appended to the seller's prompt after a blank line, so the prompt itself
  // stays in front.
  const std::string prompt =
      gemini_body(*gemini, "n")["batch"]["inputConfig"]["requests"]["requests"][0]["request"]["contents"][0]["parts"][0]["text"];
  EXPECT_TRUE(prompt.ends_with("\n\n" + requirement)) << prompt;

  std::optional<PreparedBatch> openai = prepare(s, BatchProvider::openai);
  ASSERT_TRUE(openai);
  const ojson body = input_lines(*openai).at(0)["body"];
  EXPECT_EQ(body["output_format"], "png");
  EXPECT_EQ(body["background"], "transparent");
  EXPECT_TRUE(body["prompt"].get<std::string>().ends_with(requirement));
  EXPECT_EQ(openai->manifest[0]["format"], "png");
}

TEST_F(JobPreparationTest, OpenAINoticesFollowTheSizeAndTheAddress) {
  add_image("杯子", "杯子.jpg");
  const std::string ratio =
      "提示：当前填写的是比例尺寸，提交任务时会先换算成接近的像素尺寸提交给接口，返图后再按你的目标尺寸保存。";
  const std::string media = "提示：当前接口使用 /v1/media/generate，可能不支持半价后台处理；如提交失败，请改用实时生成。";
  struct Case {
    const char* size;
    const char* base_url;
    std::vector<std::string> notices;
  };
  // "auto" is not a pixel size either and gets the same notice as a ratio. When both notices
  // apply, the one about the address comes first.
  const Case cases[] = {
      {"3:4", "https://api.example.com/v1", {ratio}},
      {"auto", "https://api.example.com/v1", {ratio}},
      {"1024x1536", "https://api.example.com/v1", {}},
      {"1024x1536", "https://relay.example.com/v1/media/generate", {media}},
      {"3:4", "https://relay.example.com/v1/media/generate", {media, ratio}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.base_url);
    sink.logs.clear();
    ojson s = settings({"一"});
    s["size"] = c.size;
    s["base_url"] = c.base_url;
    ASSERT_TRUE(prepare(s, BatchProvider::openai));
    // The opening line precedes the notices, and comparing the full list also fails on a notice
    // that should not be there.
    std::vector<std::string> want = {"准备 OpenAI 半价省钱任务：1 组产品，共 1 张。"};
    want.insert(want.end(), c.notices.begin(), c.notices.end());
    EXPECT_EQ(sink.logs, want);
  }
  // Gemini has none.
  sink.logs.clear();
  ojson s = settings({"一"});
  s["size"] = "3:4";
  ASSERT_TRUE(prepare(s, BatchProvider::gemini));
  EXPECT_EQ(sink.logs.size(), 1u);
}

TEST_F(JobPreparationTest, StopDuringTheThirdProductFinishesItAndSendsNothing) {
  for (const char* p : {"p1", "p2", "p3", "p4"}) add_image(p, std::string(p) + ".jpg");
  // The third product's first task sets the flag.
  sink.on_value = [&](long long value) {
    if (value == 5) stop = true;
  };
  EXPECT_FALSE(prepare(settings({"一", "二"}), BatchProvider::openai));
  EXPECT_EQ(sink.progress_calls.back().second, 6);
  EXPECT_EQ(sink.logs.size(), 1u);  // no line of its own
  // There is no folder for p4 and no _batch_jobs, so the unfinished request file has been removed
  // as well.
  EXPECT_EQ(tree(output), (std::set<std::string>{"p1", "p2", "p3"}));
}

TEST_F(JobPreparationTest, NoTaskLeavesNothingBehind) {
  // The input folder exists but is empty; this is the case of no products, not that of a missing
  // folder.
  fs::create_directories(input);
  for (BatchProvider provider : {BatchProvider::gemini, BatchProvider::openai}) {
    sink.logs.clear();
    sink.progress_calls.clear();
    EXPECT_FALSE(prepare(settings({"一"}), provider));
    EXPECT_EQ(sink.logs.back(), "没有可提交的半价任务。");
    EXPECT_TRUE(sink.logs.front().ends_with("半价省钱任务：0 组产品，共 0 张。"));
    // The maximum is 1 although there are no tasks, so the progress range is never zero wide.
    EXPECT_EQ(sink.progress_calls, (decltype(sink.progress_calls){{1, 0}}));
  }
  EXPECT_FALSE(fs::exists(output));
  // Products but no prompt.
  add_image("杯子", "杯子.jpg");
  // Here a product is found, but with no prompts it yields no task, and the end is the same as
  // with no product.
  EXPECT_FALSE(prepare(settings({}), BatchProvider::openai));
  EXPECT_EQ(sink.logs.back(), "没有可提交的半价任务。");
  EXPECT_FALSE(fs::exists(output / "_batch_jobs"));
}

TEST_F(JobPreparationTest, AReferenceGoneBeforeItsTaskFailsTheRunAndLeavesNoRequests) {
  add_image("p1", "p1.jpg");
  const fs::path second = add_image("p2", "p2.jpg");
  add_image("p3", "p3.jpg");
  // Value 2 is the last task of p1. The file is therefore present when the products are collected
  // and gone when p2's first task reads it.
  sink.on_value = [&](long long value) {
    if (value == 2) fs::remove(second);
  };
  for (BatchProvider provider : {BatchProvider::gemini, BatchProvider::openai}) {
    // The run before has removed the file, so it is put back for each provider.
    write_file(second, jpeg);
    try {
      prepare(settings({"一", "二"}), provider);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      // The message has to name the missing file, so the seller can tell which reference to
      // restore.
      EXPECT_NE(std::string(e.what()).find("p2.jpg"), std::string::npos) << e.what();
    }
    // The folder of p2 was made before its reference was read, which is why it remains. p3 was
    // never reached, and no request file is left.
    EXPECT_EQ(tree(output), (std::set<std::string>{"p1", "p2"}));
  }
  // A missing setting fails before anything is made.
  ojson s = settings({"一"});
  s.erase("format");
  EXPECT_THROW(prepare(s, BatchProvider::gemini), Error);
}

// The batch carries its references' own bytes, so a file that is no picture
// would be paid for as one: its product is left out with the reason naming
// the file, and the other products go into the batch.
TEST_F(JobPreparationTest, AProductWhoseReferenceIsNoPictureIsLeftOutNamingTheFile) {
  add_image("杯子", "杯子.jpg");
  const std::vector<kestrune::testing::NotAPicture> bad = kestrune::testing::not_pictures();
  // Each bad file gets a folder of its own and so becomes a product of its own, which lets each be
  // left out separately.
  for (std::size_t i = 0; i < bad.size(); ++i)
    write_file(input / ("坏" + std::to_string(i)) / bad[i].file_name, bad[i].bytes);
  for (BatchProvider provider : {BatchProvider::gemini, BatchProvider::openai}) {
    sink.logs.clear();
    std::optional<PreparedBatch> batch = prepare(settings({"一", "二"}), provider);
    ASSERT_TRUE(batch);
    // One good product with two prompts; the tasks of the products left out are not counted.
    EXPECT_EQ(batch->task_count, 2u);
    for (const auto& task : batch->manifest) EXPECT_EQ(task["product"], "杯子");
    for (std::size_t i = 0; i < bad.size(); ++i) {
      SCOPED_TRACE(bad[i].name);
      const std::string product = fs::path(bad[i].file_name).stem().string();
      // Two prompts make the "2 张" in the line. The reported product is the file's stem, not its
      // folder.
      const std::string line = "未完成：" + product + "，共 2 张；未提交。参考图无法读取为图片：" + bad[i].file_name +
                               " [错误代码：E-REF-NOT-IMAGE]";
      EXPECT_NE(std::find(sink.logs.begin(), sink.logs.end(), line), sink.logs.end());
      // A product that is left out must not leave an empty folder in the output.
      EXPECT_FALSE(fs::exists(output / product));
    }
  }
}

TEST_F(JobPreparationTest, ASecondBatchInTheSameSecondKeepsTheFirstBatchsFiles) {
  add_image("杯子", "杯子.jpg");
  std::vector<JobFiles> jobs;
  std::vector<std::string> inputs;
  for (int round = 0; round < 2; ++round) {
    std::optional<PreparedBatch> batch = prepare(settings({round ? "第二批" : "第一批"}), BatchProvider::openai);
    ASSERT_TRUE(batch);
    // The name is chosen while the files of the first round already lie in the folder, so at the
    // same fixed second the second round gets "_2".
    const JobFiles files = choose_job_files(output, BatchProvider::openai, fixed_clock());
    batch->requests->publish(files.input);
    write_job_json(files.manifest, batch->manifest);
    write_job_json(files.job, openai_job_record(ojson{{"id", "batch_" + std::to_string(round)}}, "file", files.manifest,
                                                files.input));
    jobs.push_back(files);
    inputs.push_back(read_file(files.input));
  }
  EXPECT_EQ(jobs[1].display_name, jobs[0].display_name + "_2");
  EXPECT_NE(inputs[0].find("第一批"), std::string::npos);
  // Compared with the text read in the first round, so the second batch is shown not to have
  // written into the first one's request file.
  EXPECT_EQ(read_file(jobs[0].input), inputs[0]);
  EXPECT_EQ(ojson::parse(read_file(jobs[0].job))["id"], "batch_0");
  EXPECT_EQ(ojson::parse(read_file(jobs[1].job))["id"], "batch_1");

  // A name taken meanwhile is never replaced: the request file stays.
  std::optional<PreparedBatch> third = prepare(settings({"三"}), BatchProvider::openai);
  ASSERT_TRUE(third);
  // Publishing onto an existing file throws and changes neither side: the target keeps its content
  // and the temporary file is still there for another name.
  EXPECT_THROW(third->requests->publish(jobs[0].input), Error);
  EXPECT_EQ(read_file(jobs[0].input), inputs[0]);
  EXPECT_TRUE(fs::exists(third->requests->path()));
  const fs::path temporary = third->requests->path();
  // Dropping the batch removes a request file that was never published. The path is copied first
  // because it cannot be asked for afterwards.
  third.reset();
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace kestrune::batch
