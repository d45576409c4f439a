// Planning a garment transfer and a reference render.
//   transfer_plan_bench PRODUCTS REFERENCES [RUNS]
// expands PRODUCTS products by the preset style's four prompts into transfer
// stages (a reference folder of front, back, left, right and detail
// pictures), and PRODUCTS one-photo tasks by REFERENCES reference pictures
// into render pairs; prints the median wall time of RUNS runs of each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "core/error.h"
#include "tools/workflows/reference_batch.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::bench::transfer_plan_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;
namespace tp = kestrune::tools::transfer_pipeline;

int transfer_plan_bench_main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: transfer_plan_bench PRODUCTS REFERENCES [RUNS]\n");
    return 2;
  }
  const int products = std::atoi(argv[1]);
  const int references = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  try {
    const fs::path folder = fs::temp_directory_path() / fmt::format("transfer_plan_bench_{}", ::getpid());
    fs::create_directories(folder);
    for (const char* name : {"正面.jpg", "背面.jpg", "左侧.jpg", "右侧.jpg", "细节.jpg"}) std::ofstream(folder / name) << "x";

    std::vector<GenerationTask> plan, photos;
    for (int g = 1; g <= products; ++g) {
      int index = 0;
      for (std::string_view prompt : {tp::FRONT, tp::SIDE1, tp::SIDE2, tp::BACK}) {
        GenerationTask t = ojson::object();
        t["group_index"] = g;
        t["group_total"] = products;
        t["refs"] = ojson::array({fmt::format("/输入/产品{:05d}.png", g)});
        t["base_name"] = fmt::format("产品{:05d}", g);
        t["prompt_index"] = ++index;
        t["prompt_total"] = 4;
        t["base_prompt"] = std::string(prompt);
        if (index == 1) photos.push_back(t);
        plan.push_back(std::move(t));
      }
    }
    std::vector<fs::path> refs;
    for (int r = references; r >= 1; --r) refs.push_back(fmt::format("/参考/场景{}.jpg", r));

    std::vector<double> stage_ms, render_ms;
    std::size_t stages = 0, renders = 0;
    for (int i = 0; i < runs; ++i) {
      const auto a = Clock::now();
      stages = tp::expand_tasks(plan, folder.string()).size();
      const auto b = Clock::now();
      renders = tools::reference_batch::expand_reference_tasks(photos, refs).size();
      const auto c = Clock::now();
      stage_ms.push_back(ms(a, b));
      render_ms.push_back(ms(b, c));
    }
    fs::remove_all(folder);
    fmt::print("expand_tasks: {} products x 4 prompts -> {} stages, median {:.1f} ms\n", products, stages,
               median(stage_ms));
    fmt::print("expand_reference_tasks: {} tasks x {} references -> {} tasks, median {:.1f} ms\n", products,
               references, renders, median(render_ms));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_plan_bench: %s\n", e.what());
    return 1;
  }
}

}  // namespace kestrune::bench::transfer_plan_bench
