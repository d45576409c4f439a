// The pure half of filling the task page and of a style selection change,
// for a playbook of 6 and of 60 styles: the fill plan, one click with the
// paint plan of every card, and the prompt count rule after it. The Tk
// side's widget work is not in these figures.
//   task_style_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vips/vips8>

#include "catalog/catalog_tables.h"
#include "workspace/workspace_pictures.h"
#include "workspace/task_page/task_mode_rules.h"
#include "workspace/task_page/task_style_rules.h"

namespace kestrune::bench::task_style_bench {

using namespace kestrune;

namespace {

double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Times each call on its own and passes it its index, so a body can vary its input from call to
// call. The sorted times are indexed directly: 2000 calls give the median at v[1000] and the p90
// at v[1800]. At least one call is needed, since v.back() has no meaning on an empty vector.
template <class F>
void report(const char* label, int calls, F fn) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn(i);
    v.push_back(us_since(t0));
  }
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %9.2f us  p90 %9.2f us  max %9.2f us  (%d calls)\n", label, v[v.size() / 2],
              v[v.size() * 9 / 10], v.back(), calls);
}

}  // namespace

int task_style_bench_main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the clamp turns that into one call, which
  // keeps the sample in report from being empty.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  for (int count : {6, 60}) {
    catalog::CatalogTables tables = catalog::builtin_catalog_tables();
    std::vector<catalog::StyleRow> styles;
    for (int i = 0; i < count; ++i)
      styles.push_back({"风格" + std::to_string(i), "styles/s" + std::to_string(i) + ".png", "提示词"});
    tables.catalog_style_definitions[{"detail_page", "P"}] = styles;
    // The index in each style name keeps these keys distinct, so every style gets its own three
    // prompts.
    for (int i = 0; i < count; ++i) tables.catalog_style_prompts[{"detail_page", "P", styles[i].name}] = {"a", "b", "c"};

    std::string label = "fill plan, " + std::to_string(count) + " styles";
    report(label.c_str(), calls, [&](int) {
      const auto plan = workspace::task_fill_plan(tables, "detail_page", 1, "P", "轮播图提示词");
      if (plan.styles.size() != static_cast<size_t>(count)) std::abort();
    });

    const auto plan = workspace::task_fill_plan(tables, "detail_page", 1, "P", "轮播图提示词");
    // Selection and remembered count live outside the timed body, so each click starts from the
    // state the one before it left.
    workspace::StyleSelection selection = plan.selection;
    long long remembered = workspace::DEFAULT_REMEMBERED_COUNT;
    label = "selection change, " + std::to_string(count) + " styles";
    report(label.c_str(), calls, [&](int i) {
      // Cycles through 1 to count - 1 and never clicks index 0: with 6 styles, calls 0 to 5 click
      // 1, 2, 3, 4, 5, 1. A count of 1 would divide by zero.
      const long long index = 1 + i % (count - 1);
      const auto click = workspace::select_task_style(selection, workspace::MULTI_SELECT_MODE, index, 10, 10);
      selection = click.selection;
      for (long long card = 0; card < count; ++card) {
        const auto paint = workspace::style_card_paint(plan.styles, card, plan.entrance_id, selection,
                                                       workspace::MULTI_SELECT_MODE, i % 2 == 0, false);
        if (paint.name.empty()) std::abort();
      }
      // A fresh copy per call keeps the plan's page unchanged; the copying is part of the measured
      // time.
      catalog::TaskPageState page = plan.page;
      page.task_style = selection.current;
      const auto out = workspace::one_click_prompt_mode(workspace::prompt_count_snapshot(page, tables, remembered));
      remembered = out.remembered;
    });
  }
  if (VIPS_INIT("task_style_bench") != 0) return 1;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "task_style_bench";
  std::filesystem::create_directories(folder);
  for (const auto& [w, h] : {std::pair{1600, 1200}, std::pair{400, 100}}) {
    const std::filesystem::path file = folder / (std::to_string(w) + "x" + std::to_string(h) + ".png");
    // Each noise image has one floating-point band. Joining a byte band with two float bands
    // yields float again, hence the second cast before the PNG is saved.
    vips::VImage::gaussnoise(w, h).cast(VIPS_FORMAT_UCHAR).bandjoin({vips::VImage::gaussnoise(w, h), vips::VImage::gaussnoise(w, h)})
        .cast(VIPS_FORMAT_UCHAR).pngsave(file.c_str());
    const std::string label = "style tile, " + std::to_string(w) + "x" + std::to_string(h) + " PNG";
    // A fiftieth of the calls, 40 for the default 2000; below 50 the division gives 0, so one call
    // is forced.
    report(label.c_str(), std::max(1, calls / 50), [&](int) {
      if (workspace::style_tile_file(file).width != workspace::STYLE_TILE_SIDE) std::abort();
    });
  }
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace kestrune::bench::task_style_bench
