/*
 * Runs the submission workers against a local fake and keeps what they report, so tests can
 * compare requests, files and log lines. The settings builder makes the JSON for one provider,
 * submit picks the worker from it, and the worker reports back through the recording host. File
 * names are predicted by computing the display name from the same fixed clock the worker is given.
 * Host, fake and output folder last for one test, so a second submission in the same test adds to
 * what the first one left.
 */
#pragma once
// What the tests of half-price submissions share: a host that records what
// the worker told it and answers its questions from a queue, the settings of
// a small batch against the loopback batch interfaces, and a fixed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch/provider_jobs/fixed_clock.h"
#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_submission.h"
#include "core/error.h"
#include "fakes/batch_api_fake.h"
#include "images/image_fixtures.h"
#include "records/client_messages.h"
#include "support/test_support.h"

namespace kestrune::batch {

using kestrune::testing::BatchApiFake;
using kestrune::testing::ProviderFault;
using kestrune::testing::ProviderReply;
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// A distinctive text, so finding it in a log line or record can only mean that the key was written
// there.
constexpr const char* SUBMIT_KEY = "sk-batch-secret-0123456789";
using testing::fixed_clock;

class RecordingHost : public JobHost {
 public:
  std::vector<std::string> logs;
  std::vector<std::string> events;
  // The worker gets a reference to this flag through stop_flag, so the host must outlive the run.
  std::atomic<bool> stop{false};
  // Receives what remember_job stores. It is separate from the settings JSON a test hands to the
  // worker.
  ojson settings = ojson::object();
  // Empty until a job is remembered, which is how tests tell that no batch was accepted.
  std::optional<fs::path> current;
  bool fail_save = false;

  // The view may not outlast the call, so the text is copied.
  void log(std::string_view line) override { logs.emplace_back(line); }
  void progress(std::optional<long long>, std::optional<long long>) override {}
  const std::atomic<bool>& stop_flag() const override { return stop; }
  void remember_job(const fs::path& job_file, const fs::path& manifest_file, const fs::path& output_dir) override {
    current = job_file;
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function.
    batch::remember_job(settings, job_file, manifest_file, output_dir);
    events.push_back("remember");
    // Thrown last, so the path and the event are already recorded when a test makes saving fail.
    if (fail_save) throw Error("设置文件无法写入：磁盘已满");
  }
  void final_buttons() override {
    events.insert(events.end(), {"start_btn=normal", "batch_query_btn=normal", "stop_btn=disabled"});
  }
  void refresh_query_button() override { events.push_back("refresh_query_button"); }
  // Each question as "title|question"; answered from `answers`, else with
  // its default, no.
  std::vector<std::string> questions;
  std::deque<bool> answers;
  bool ask_default_no(std::string_view title, std::string_view question) override {
    questions.push_back(std::string(title) + "|" + std::string(question));
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It reads line_text, whereas shown reads the text as displayed.
  bool logged(std::string_view start) const {
    for (const auto& l : logs)
      if (line_text(l).rfind(start, 0) == 0) return true;
    return false;
  }
  // A line that starts with `start` as the window's log shows it.
  bool shown(std::string_view start) const {
    for (const auto& l : logs)
      if (public_display_text(l).rfind(start, 0) == 0) return true;
    return false;
  }
};

// Names in the job folder, as texts.
inline std::set<std::string> job_folder(const fs::path& output) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(job_folder_of(output), ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

class JobSubmissionTest : public ::testing::Test {
 protected:
  // Declared before the two paths because members are initialized in this order and both are built
  // from it.
  TempDir dir;
  fs::path input = dir / "素材";
  fs::path output = dir / "输出";
  BatchApiFake fake;
  RecordingHost host;

  void SetUp() override {
    write_file(input / "杯子" / "杯子.jpg", kestrune::testing::jpeg_of(kestrune::testing::photo(32, 24)));
    fake.serve_gemini_model("gemini-2.5-flash-image");
  }

  // With the one product from SetUp and two prompts, these settings make two requests. Any
  // provider other than "Gemini" gets the OpenAI values. The odd endings of the base addresses and
  // the "models/" prefix make the workers tidy what a user may enter.
  ojson settings(const std::string& provider) const {
    ojson s = ojson::object();
    s["provider"] = provider;
    s["input_dir"] = input.string();
    s["output_dir"] = output.string();
    s["group_mode"] = "每个子文件夹一组产品";
    s["max_refs"] = 1;
    s["format"] = "jpg";
    s["background"] = "正常";
    s["work_mode"] = "图生图";
    s["prompt_source_mode"] = "手动10条提示词";
    s["user_prompts"] = std::vector<std::string>{"白色背景", "场景图"};
    s["api_key"] = SUBMIT_KEY;
    s["timeout"] = 5;
    if (provider == "Gemini") {
      s["model"] = "models/gemini-2.5-flash-image";
      s["base_url"] = fake.gemini_base_url() + "//";
    } else {
      s["model"] = "gpt-image-1";
      s["size"] = "1024x1024";
      s["quality"] = "high";
      s["base_url"] = fake.openai_base_url() + "/images/edits";
    }
    return s;
  }

  void submit(const ojson& s) {
    if (s["provider"] == "Gemini")
      run_gemini_batch_submit(s, host, fixed_clock);
    else
      run_openai_batch_submit(s, host, fixed_clock);
  }

  // The name of a first start. A later start at the same clock time gets a suffix that is not
  // added here.
  std::string display(const std::string& provider) const {
    return batch_display_name(provider == "Gemini" ? BatchProvider::gemini : BatchProvider::openai, fixed_clock());
  }

  void expect_final_block_last() const {
    // Guards the step back of three below; a failure here leaves this helper but not the calling
    // test.
    ASSERT_GE(host.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(host.events.end() - 3, host.events.end()),
              (std::vector<std::string>{"start_btn=normal", "batch_query_btn=normal", "stop_btn=disabled"}));
  }
  void expect_key_never_logged() const {
    for (const auto& l : host.logs) EXPECT_EQ(l.find(SUBMIT_KEY), std::string::npos) << l;
  }
};

}  // namespace kestrune::batch
