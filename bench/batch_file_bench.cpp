// One event of a batch run rewrites its whole batch file. Measures one such
// write after a one-task change (a saved image: the task's snapshot element,
// its completion record and `updated_at`) for batches of 200 and 2000 tasks:
// the change itself (one element and one completion serialized), the write
// of the text joined from the kept texts (temporary sibling, fsync, rename),
// and for comparison the same write when the whole record is serialized
// again. Median of several writes.
//   batch_file_bench [writes]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch_file.h"
#include "core/atomic_json.h"
#include "core/task_snapshot.h"
#include "smoke.h"

namespace kestrune::bench::batch_file_bench {

namespace fs = std::filesystem;
using kestrune::ojson;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A task as a real batch holds it: three photos, a built-in prompt of a few
// hundred characters, fixed output paths.
kestrune::GenerationTask make_task(const fs::path& root, int i) {
  std::string prompt;
  for (int k = 0; k < 24; ++k) prompt += "保持产品主体、材质与颜色不变，生成干净的电商主图背景，";
  kestrune::GenerationTask t = ojson::object();
  t["group_index"] = i / 3 + 1;
  t["group_total"] = 700;
  ojson refs = ojson::array();
  for (int r = 0; r < 3; ++r) refs.push_back((root / "输入" / ("款式_" + std::to_string(i / 3)) / ("SKU-" + std::to_string(r) + ".jpg")).string());
  t["refs"] = refs;
  t["base_name"] = "款式_" + std::to_string(i / 3);
  t["prompt_index"] = i % 3 + 1;
  t["prompt_total"] = 3;
  t["base_prompt"] = prompt;
  t["out_path"] = (root / "输出" / "生成图片_20260507_140309" / ("款式_" + std::to_string(i) + ".jpg")).string();
  t["png_out_path"] = (root / "输出" / "生成图片_20260507_140309" / ("款式_" + std::to_string(i) + ".png")).string();
  t["resume_key"] = std::string(56, 'a') + std::to_string(10000000 + i);
  return t;
}

struct Figures {
  size_t bytes;
  double change_ms, write_ms, full_write_ms;
};

Figures measure(const fs::path& root, int tasks, int writes) {
  std::vector<kestrune::GenerationTask> all;
  for (int i = 0; i < tasks; ++i) all.push_back(make_task(root, i));
  ojson data = ojson::object();
  data["version"] = 3;
  data["batch_id"] = "20260507_140309_123456";
  data["created_at"] = "2026-05-07 14:03:09";
  data["task_keys"] = ojson::array();
  for (const auto& t : all) data["task_keys"].push_back(t["resume_key"]);
  data["task_snapshot"] = kestrune::serialize_generation_tasks(all);
  data["storage_mode"] = "总文件夹";
  data["batch_output_dir"] = (root / "输出" / "生成图片_20260507_140309").string();
  data["completed"] = ojson::object();
  const fs::path path = root / ("任务_" + std::to_string(tasks) + ".json");
  kestrune::batch::BatchFile file(path, data);
  // Half the batch is done already.
  for (int i = 0; i < tasks / 2; ++i)
    file.set_completion(all[i]["resume_key"], ojson{{"output_path", all[i]["out_path"]}, {"base_name", all[i]["base_name"]},
                                                    {"prompt_index", all[i]["prompt_index"]},
                                                    {"completed_at", "2026-05-07 14:05:00"}});
  file.write();

  std::vector<double> change, write, full;
  for (int w = 0; w < writes; ++w) {
    const int i = tasks / 2 + w % (tasks / 2);
    all[i]["_submission_state"] = "accepted";
    auto t0 = std::chrono::steady_clock::now();
    file.set_completion(all[i]["resume_key"], ojson{{"output_path", all[i]["out_path"]}, {"base_name", all[i]["base_name"]},
                                                    {"prompt_index", all[i]["prompt_index"]},
                                                    {"completed_at", "2026-05-07 14:05:00"}});
    file.set_task(static_cast<size_t>(i), kestrune::serialize_generation_tasks({all[i]})[0]);
    file.set("updated_at", "2026-05-07 14:05:00");
    change.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    file.write();
    write.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    kestrune::atomic_write_json(root / "plain.json", file.data());
    full.push_back(ms_since(t0));
  }
  return {file.text().size(), median(change), median(write), median(full)};
}

}  // namespace

int batch_file_bench_main(int argc, char** argv) {
  const int writes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-batch-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  std::printf("one batch-file write after a one-task change, median of %d writes\n", writes);
  std::printf("%6s %10s %14s %22s %30s\n", "tasks", "file KiB", "change (ms)", "join+write+fsync (ms)",
              "re-serialize+write+fsync (ms)");
  // A smoke run takes batches a tenth the size: the same writes, on less.
  const int scale = kestrune::bench::full_or_smoke(1, 10);
  for (int tasks : {200 / scale, 2000 / scale}) {
    const Figures f = measure(root, tasks, writes);
    std::printf("%6d %10.0f %14.3f %22.3f %30.3f\n", tasks, static_cast<double>(f.bytes) / 1024.0, f.change_ms,
                f.write_ms, f.full_write_ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace kestrune::bench::batch_file_bench
