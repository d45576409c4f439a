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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "batch/provider_jobs/job_preparation.h"
#include "bench_child.h"
#include "core/error.h"
#include "smoke.h"

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

// The bytes of a reference go as stored and are never decoded, so noise with a
// picture's suffix serves as well as a photograph and compresses as badly.
void make_inputs(const fs::path& dir, int groups, long ref_kb) {
  std::mt19937_64 random(20260315);
  std::string bytes(static_cast<size_t>(ref_kb) * 1024, '\0');
  for (int g = 1; g <= groups; ++g) {
    const std::string product = fmt::format("款式_{:03}", g);
    const fs::path folder = dir / "素材" / product;
    fs::create_directories(folder);
    for (int r = 1; r <= 3; ++r) {
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      std::ofstream(folder / fmt::format("{}_{}.jpg", product, r), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make") {
    make_inputs(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--run") return run_once(argv[2], std::atoi(argv[3]), argv[4]);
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
    fs::remove_all(dir);
  }
  work.done();
  return 0;
}
