// Preparing a half-price batch: every task's request with its reference
// images inline, streamed to the request file, plus the manifest.
//   batch_jobs_bench GROUPS PROMPTS REF_KB
// makes GROUPS product folders of three reference files of REF_KB KiB each,
// then prepares the batch for OpenAI-style and for Gemini, each in a child
// process of its own, once for a tenth of the groups and once for all, and
// prints the wall time, the child's peak resident memory and the bytes
// written: a peak that stays put while the bytes grow tenfold shows that no
// request is held beyond its own.
//   batch_jobs_bench --make DIR GROUPS REF_KB
// only the input folder DIR/素材, for a side-by-side run of
// batch_jobs_python.py.
//   batch_jobs_bench --run DIR PROMPTS openai|gemini
// one preparation of DIR/素材 into DIR/输出 (removed afterwards), for timing the
// whole process (farm-bench).
//   batch_jobs_bench --submit DIR PROMPTS openai|gemini
// the whole submission (preparation, upload or inline POST, batch creation,
// job files) to a loopback batch interface in the same process that reads
// and drops what it gets; prints the upload's throughput and the peak
// resident memory, which stays flat however large the batch is.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include <httplib.h>

#include <thread>

#include "batch/provider_jobs/job_preparation.h"
#include "batch/provider_jobs/job_submission.h"
#include "batch_job_inputs.h"
#include "bench_child.h"
#include "core/error.h"
#include "smoke.h"

namespace kestrune::bench::batch_jobs_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

ojson batch_settings(const fs::path& dir, int prompts) {
  ojson s = ojson::object();
  s["input_dir"] = (dir / "素材").string();
  s["output_dir"] = (dir / "输出").string();
  s["group_mode"] = "每个子文件夹一组产品";
  s["max_refs"] = 3;
  s["format"] = "jpg";
  s["background"] = "正常";
  s["work_mode"] = "图生图";
  s["prompt_source_mode"] = "手动10条提示词";
  ojson list = ojson::array();
  for (int p = 1; p <= prompts; ++p)
    list.push_back(fmt::format("第{}张：保持产品主体、材质与颜色不变，生成干净明亮的电商主图背景，光线柔和，构图居中。", p));
  s["user_prompts"] = list;
  s["model"] = "gpt-image-1";
  s["size"] = "1024x1536";
  s["quality"] = "high";
  s["base_url"] = "https://api.example.com/v1";
  return s;
}

class QuietSink : public batch::JobSink {
 public:
  std::string first_line;
  void log(std::string_view line) override {
    if (first_line.empty()) first_line = line;
  }
  void progress(std::optional<long long>, std::optional<long long>) override {}
};

int run_once(const fs::path& dir, int prompts, const std::string& provider_name) {
  const batch::BatchProvider provider =
      provider_name == "gemini" ? batch::BatchProvider::gemini : batch::BatchProvider::openai;
  QuietSink sink;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::uint64_t bytes = 0;
  size_t tasks = 0;
  try {
    std::optional<batch::PreparedBatch> prepared =
        batch::prepare_batch_jobs(batch_settings(dir, prompts), provider, sink, stop);
    if (!prepared) {
      std::printf("nothing prepared: %s\n", sink.first_line.c_str());
      return 1;
    }
    bytes = prepared->requests->size();
    tasks = prepared->task_count;
    if (provider == batch::BatchProvider::openai) {
      const batch::JobFiles files =
          batch::choose_job_files(prepared->output_dir, provider, std::chrono::system_clock::now());
      prepared->requests->publish(files.input);
      batch::write_job_json(files.manifest, prepared->manifest);
    }
  } catch (const Error& e) {
    std::printf("failed: %s\n", e.message().c_str());
    return 1;
  }
  const double took = ms(start, Clock::now());
  std::printf("  %-6s %5zu tasks  %8.0f ms  peak %7.1f MiB  %9.1f MiB written  %7.0f MiB/s\n", provider_name.c_str(),
              tasks, took, peak_mib(), bytes / 1048576.0, bytes / 1048576.0 / (took / 1000));
  fs::remove_all(dir / "输出");
  return 0;
}

class TimingHost : public batch::JobHost {
 public:
  std::vector<std::pair<std::string, Clock::time_point>> lines;
  std::atomic<bool> stop{false};
  void log(std::string_view line) override { lines.emplace_back(std::string(line), Clock::now()); }
  void progress(std::optional<long long>, std::optional<long long>) override {}
  const std::atomic<bool>& stop_flag() const override { return stop; }
  void remember_job(const fs::path&, const fs::path&, const fs::path&) override {}
  void final_buttons() override {}
  void refresh_query_button() override {}
  std::optional<Clock::time_point> at(std::string_view start) const {
    for (const auto& [line, when] : lines)
      if (line.rfind(start, 0) == 0) return when;
    return std::nullopt;
  }
};

int submit_once(const fs::path& dir, int prompts, const std::string& provider_name) {
  const bool gemini = provider_name == "gemini";
  DroppingBatchServer server;
  ojson s = batch_settings(dir, prompts);
  s["api_key"] = "sk-bench-key-0000";
  s["timeout"] = 60;
  s["base_url"] = server.url(gemini ? "/v1beta" : "/v1");
  if (gemini) s["model"] = "gemini-bench";
  TimingHost host;
  const auto start = Clock::now();
  if (gemini)
    batch::run_gemini_batch_submit(s, host);
  else
    batch::run_openai_batch_submit(s, host);
  const auto end = Clock::now();
  const auto sending = host.at(gemini ? "正在提交 Gemini" : "正在上传 OpenAI");
  const auto sent = gemini ? host.at("Gemini 半价任务已提交") : host.at("正在提交 OpenAI");
  if (!sending || !sent) {
    std::printf("  %-6s failed: %s\n", provider_name.c_str(),
                host.lines.empty() ? "no line" : host.lines.back().first.c_str());
    return 1;
  }
  const double upload_ms = ms(*sending, *sent);
  const double mib = server.received.load() / 1048576.0;
  std::printf("  %-6s submit %8.0f ms  upload %9.1f MiB in %7.0f ms = %6.0f MiB/s  peak %7.1f MiB\n",
              provider_name.c_str(), ms(start, end), mib, upload_ms, mib / (upload_ms / 1000), peak_mib());
  fs::remove_all(dir / "输出");
  return 0;
}

}  // namespace

int batch_jobs_bench_main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make") {
    make_inputs(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--run") return run_once(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--submit") return submit_once(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: batch_jobs_bench GROUPS PROMPTS REF_KB | --make DIR GROUPS REF_KB | "
                         "--run DIR PROMPTS openai|gemini\n");
    return 2;
  }
  const int groups = std::atoi(argv[1]);
  const std::string prompts = argv[2];
  const long ref_kb = std::atol(argv[3]);
  WorkDir work(argc, argv, "batch_jobs_bench");
  for (int size : {std::max(1, groups / 10), groups}) {
    const fs::path dir = work.path / std::to_string(size);
    make_inputs(dir, size, ref_kb);
    std::printf("%d groups x %s prompts, 3 references of %ld KiB:\n", size, prompts.c_str(), ref_kb);
    for (const char* provider : {"openai", "gemini"}) {
      if (run_self({"--run", dir.string(), prompts, provider}) < 0) return 1;
    }
    for (const char* provider : {"openai", "gemini"}) {
      if (run_self({"--submit", dir.string(), prompts, provider}) < 0) return 1;
    }
    fs::remove_all(dir);
  }
  work.done();
  return 0;
}

}  // namespace kestrune::bench::batch_jobs_bench
