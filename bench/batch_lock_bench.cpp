// How long a batch's resume lock is held while its tasks finish. A batch of
// 200 photos runs on 20 worker threads at once through the whole task (inputs,
// one request to the loopback provider fake in the same process, resize, save,
// history, journal, records, preview), sharing one image client and one batch
// file. Every release of the lock reports how long it was held; the hold that
// ends right before a task's preview card is that task's completion (batch
// file, output registry, progress text and the memory updates), the others
// are the submission checkpoints and the small task-field updates.
//   batch_lock_bench [tasks [workers]]      (defaults: 200 20)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_run.h"
#include "batch/workflow_hooks.h"
#include "batch/task_run.h"
#include "core/output_registry.h"
#include "core/task_snapshot.h"
#include "fakes/provider_fake.h"
#include "headless_host.h"
#include "loopback_route.h"
#include "generation/client/image_client.h"
#include "imaging/image_bytes.h"
#include "platform/keystore.h"
#include "platform/paths.h"
#include "platform/allocator.h"

namespace kestrune::bench::batch_lock_bench {

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::batch::BatchRun;

namespace {

using Nanos = std::chrono::nanoseconds;

// The hold the calling thread released last.
thread_local Nanos last_hold{0};

struct Holds {
  std::mutex mutex;
  std::vector<double> all_ms, completion_ms;
};

class BenchHost final : public kestrune::bench::HeadlessHost {
 public:
  explicit BenchHost(Holds& holds) : holds_(holds) {}
  // Called on the task's thread right after its completion released the lock.
  void add_preview(const fs::path&) override {
    std::lock_guard lock(holds_.mutex);
    holds_.completion_ms.push_back(std::chrono::duration<double, std::milli>(last_hold).count());
  }

 private:
  Holds& holds_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int batch_lock_bench_main(int argc, char** argv) {
  // The allocator behaves as in the program.
  kestrune::platform::configure_allocator();
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 20;

  // Every per-user folder and temporary file inside one private folder, set
  // before any thread starts.
  const fs::path root = kestrune::platform::make_temp_dir("kestrune-batch-lock-bench-");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
    setenv(name, (root / name).c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  const fs::path input = root / "输入", output = root / "输出";
  fs::create_directories(input);
  fs::create_directories(output);
  kestrune::imaging::ensure_image_library();
  const vips::VImage picture = vips::VImage::black(640, 480, vips::VImage::option()->set("bands", 3)) + 128;
  const std::string png = kestrune::imaging::encode_png(picture.cast(VIPS_FORMAT_UCHAR));
  for (int i = 0; i < tasks; ++i) {
    std::FILE* f = std::fopen((input / ("款式" + std::to_string(1000 + i) + ".png")).c_str(), "wb");
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  }
  kestrune::platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench");

  kestrune::testing::ProviderFake fake;
  fake.set_recording(false);
  fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, kestrune::testing::ProviderReply::image());
  kestrune::bench::use_loopback_route(fake);

  Holds holds;
  auto host = std::make_shared<BenchHost>(holds);
  kestrune::batch::RunRequest request;
  request.settings = ojson{{"input_dir", input.string()},
                           {"output_dir", output.string()},
                           {"storage_mode", "总文件夹"},
                           {"group_mode", "每张图片一个产品"},
                           {"max_refs", 1},
                           {"concurrency", workers},
                           {"prompt_source_mode", "手动10条提示词"},
                           {"user_prompts", ojson::array({"白色背景上的产品主图"})},
                           {"model", "gpt-image-2"},
                           {"size", "1024x1024"},
                           {"format", "jpg"}};
  std::shared_ptr<BatchRun> run;
  kestrune::batch::RunPhases phases;
  phases.run_tasks = [&](BatchRun& r) { run = r.shared_from_this(); };
  phases.on_failure = [](BatchRun&, const std::exception_ptr& e) {
    std::fprintf(stderr, "run failed: %s\n", kestrune::failure_text(e).c_str());
  };
  phases.closing = [](BatchRun&) {};
  kestrune::batch::run_generation(host, request, kestrune::batch::testing::test_hooks(), phases);
  if (!run) return 1;

  // Output names, the snapshot written from the task list, the stages linked:
  // what the run does before its first task.
  for (size_t i = 0; i < run->all_tasks.size(); ++i) {
    auto& task = run->all_tasks[i];
    const std::string stem = task["base_name"].get<std::string>() + "_1";
    task["out_path"] = (output / (stem + ".jpg")).string();
    task["png_out_path"] = (output / (stem + ".png")).string();
  }
  run->resume_data->set_snapshot(kestrune::serialize_generation_tasks(run->all_tasks));
  run->resume_data->write();
  kestrune::batch::link_pipeline_stages(*run);
  run->resume_lock.set_hold_observer([&holds](Nanos held) {
    last_hold = held;
    std::lock_guard lock(holds.mutex);
    holds.all_ms.push_back(std::chrono::duration<double, std::milli>(held).count());
  });

  kestrune::ImageClientSettings settings;
  settings.provider = "中转站";
  settings.model = "gpt-image-2";
  settings.size = "1024x1024";
  settings.quality = "high";
  settings.output_format = "jpg";
  settings.timeout = 180;
  settings.log_callback = [](const std::string&) {};
  kestrune::MultiProviderImageClient client(settings);

  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < run->all_tasks.size(); i = next++) {
        try {
          kestrune::batch::run_one(*run, i, client);
        } catch (const std::exception& e) {
          if (failures++ == 0) std::fprintf(stderr, "task %zu failed: %s\n", i, e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::error_code ec;
  const auto batch_bytes = fs::file_size(run->resume_data->path(), ec);

  std::printf("batch lock benchmark: %zu tasks, %d workers, one client, batch file %.1f KiB at the end, wall %.2f s\n",
              run->all_tasks.size(), workers, static_cast<double>(batch_bytes) / 1024.0, wall);
  std::printf("  completion hold (memory + batch file + registry + progress text): mean %.2f ms  p50 %.2f  p95 %.2f  "
              "max %.2f  (%zu completions)\n",
              mean(holds.completion_ms), percentile(holds.completion_ms, 0.5), percentile(holds.completion_ms, 0.95),
              percentile(holds.completion_ms, 1.0), holds.completion_ms.size());
  std::vector<double> others = holds.all_ms;
  for (double c : holds.completion_ms) others.erase(std::find(others.begin(), others.end(), c));
  std::printf("  other holds (checkpoints, task fields):                      mean %.2f ms  p50 %.2f  p95 %.2f  "
              "max %.2f  (%zu holds)\n",
              mean(others), percentile(others, 0.5), percentile(others, 0.95), percentile(others, 1.0), others.size());
  double held = 0;
  for (double x : holds.all_ms) held += x;
  std::printf("  lock held %.1f%% of the wall time; posts %zu; failures %d\n", 100.0 * held / 1000.0 / wall,
              fake.post_count(), failures.load());

  // The same steps once more on the finished batch, one at a time and without
  // contention: what each of the three writes costs by itself.
  std::vector<double> file_ms, registry_ms, progress_ms;
  const fs::path saved = output / (run->all_tasks[0]["base_name"].get<std::string>() + "_1.jpg");
  for (int i = 0; i < 21; ++i) {
    auto held = run->hold_resume_lock();
    auto t0 = std::chrono::steady_clock::now();
    run->resume_data->write();
    auto t1 = std::chrono::steady_clock::now();
    kestrune::record_generated_output(run->input_dir, saved);
    auto t2 = std::chrono::steady_clock::now();
    run->write_resume_status(held, "运行中", saved.filename().string());
    auto t3 = std::chrono::steady_clock::now();
    file_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    registry_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    progress_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::printf("  uncontended, median of 21: batch file %.2f ms  output registry (%zu entries) %.2f ms  progress text "
              "%.2f ms\n",
              percentile(file_ms, 0.5), kestrune::load_generated_output_registry(run->input_dir).size(),
              percentile(registry_ms, 0.5), percentile(progress_ms, 0.5));
  fake.stop();
  fs::remove_all(root, ec);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace kestrune::bench::batch_lock_bench
