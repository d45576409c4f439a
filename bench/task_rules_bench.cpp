// The task page rules that run at every parameter layout pass and launch:
// 1000 look-ups of the open playbook in the default catalogue copy, read and
// parsed at every call and through the document cache, and the prompt list
// and summary of a page with 1000 prompt rows.
//   task_rules_bench [calls] [copy]
// With `copy`, the catalogue copy is also written there, for a side-by-side
// run of another program over the same document.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/default_catalog.h"
#include "catalog/entry_catalog.h"
#include "catalog/runner_playbook.h"
#include "catalog/task_prompts.h"
#include "core/atomic_json.h"
#include "platform/paths.h"

namespace kestrune::bench::task_rules_bench {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double median, p90, max, total;
};

Figures figures(std::vector<double> v) {
  double total = 0;
  for (double x : v) total += x;
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back(), total};
}

void print(const char* label, const Figures& f, size_t runs) {
  std::printf("%-34s median %9.2f us  p90 %9.2f us  max %9.2f us  total %10.1f us  (%zu calls)\n", label, f.median,
              f.p90, f.max, f.total, runs);
}

// Times `calls` runs of `fn`, one figure per call.
template <class F>
Figures time_calls(int calls, F fn) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    v.push_back(us_since(t0));
  }
  return figures(std::move(v));
}

}  // namespace

int task_rules_bench_main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const fs::path root = platform::make_temp_dir("task-rules-bench-");
  const catalog::CatalogPaths paths =
      catalog::catalog_paths(root / "app", root / "user" / "KestruneAI" / "客户端入口缓存");
  const ojson doc = catalog::build_default_entry_catalog();
  atomic_write_json(paths.packaged_catalog_file(), doc, JsonFileForm::readable);
  // A copy written a while ago, as the copy in use is; one written this very
  // moment is read again at every call until its time has settled.
  const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, paths.packaged_catalog_file().c_str(), old, 0);
  if (argc > 2) fs::copy_file(paths.packaged_catalog_file(), argv[2], fs::copy_options::overwrite_existing);
  std::printf("catalogue copy: %ju bytes, %zu entrances\n",
              static_cast<uintmax_t>(fs::file_size(paths.packaged_catalog_file())), doc["categories"].size());

  catalog::EntryCatalog entry(paths, {});
  const catalog::CatalogView cached = catalog::catalog_view(entry);
  catalog::CatalogView uncached = cached;
  uncached.documents = nullptr;

  // The last playbook of the last entrance: the longest search.
  const auto& tables = *cached.tables;
  catalog::TaskPageState state;
  state.current_img2img_category = static_cast<long long>(tables.img2img_methods.size()) - 1;
  const std::string& title = tables.img2img_methods.back().title;
  state.current_playbook_index = static_cast<long long>(tables.img2img_playbooks.at(title).size());
  state.current_playbook_name = tables.img2img_playbooks.at(title).back();
  std::printf("open playbook: %s / %s\n", title.c_str(), state.current_playbook_name.c_str());

  const ojson fresh = catalog::runner_playbook_config(state, uncached);
  if (fresh.empty() || catalog::runner_playbook_config(state, cached) != fresh) {
    std::printf("the cached and the fresh look-up differ\n");
    return 1;
  }
  print("runner_playbook_config, no cache", time_calls(calls, [&] { catalog::runner_playbook_config(state, uncached); }),
        static_cast<size_t>(calls));
  print("runner_playbook_config, cache", time_calls(calls, [&] { catalog::runner_playbook_config(state, cached); }),
        static_cast<size_t>(calls));
  print("is_runner_design, no cache", time_calls(calls, [&] { catalog::is_runner_design(state, uncached, 1); }),
        static_cast<size_t>(calls));
  print("is_runner_design, cache", time_calls(calls, [&] { catalog::is_runner_design(state, cached, 1); }),
        static_cast<size_t>(calls));

  // A custom playbook with 1000 filled prompt rows, all of them asked for.
  catalog::TaskPageState rows = state;
  rows.current_playbook_index = 0;
  rows.current_playbook_name = catalog::custom_playbook_title(tables, title);
  rows.task_style = 0;
  rows.prompt_count = 1000;
  rows.builtin_prompt_kind = "轮播图提示词";
  for (int i = 0; i < 1000; ++i) rows.prompt_rows.push_back("  第 " + std::to_string(i) + " 条提示词：保持主体，换一种构图与配色。 ");
  const auto list = catalog::prompts_for_task_style(rows, tables, 0, tables.img2img_methods.back().id, {}, {});
  const auto summary = catalog::update_task_prompt_summary(rows, tables);
  std::printf("1000 rows: %zu prompts; summary \"%s\"\n", list.prompts.size(), summary.hint.c_str());
  print("prompts_for_task_style, 1000 rows", time_calls(calls, [&] {
          catalog::prompts_for_task_style(rows, tables, 0, tables.img2img_methods.back().id, {}, {});
        }),
        static_cast<size_t>(calls));
  print("update_task_prompt_summary, 1000", time_calls(calls, [&] { catalog::update_task_prompt_summary(rows, tables); }),
        static_cast<size_t>(calls));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace kestrune::bench::task_rules_bench
