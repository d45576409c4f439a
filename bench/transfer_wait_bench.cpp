// What the later stages of a garment transfer cost in waiting: a whole batch
// run of PRODUCTS products by the preset style's four prompts against the
// loopback provider (every request answered after DELAY_MS), beside a plain
// run of as many one-prompt tasks, both with CONCURRENCY slots.
//   transfer_wait_bench PRODUCTS DELAY_MS [CONCURRENCY]
// prints each run's wall time, the provider's peak and mean requests in
// flight (slots used for sending) and the mean slots held by stages that
// wait for their front (threads parked).
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "batch/engine_test_support.h"
#include "bench_clock.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::bench::transfer_wait_bench {

using namespace kestrune;
namespace tp = kestrune::tools::transfer_pipeline;
namespace fs = std::filesystem;

namespace {

// One whole run on a fresh fixture (folders, keys, provider).
struct Run final : batch::testing::EngineFixture {
  void TestBody() override {}
};

struct Figures {
  double wall_ms = 0;
  std::size_t requests = 0, peak = 0;
};

Figures run_once(int tasks_or_products, bool transfer, int delay_ms, int concurrency) {
  Run r;
  kestrune::testing::ProviderReply reply = kestrune::testing::ProviderReply::image();
  reply.delay = std::chrono::milliseconds(delay_ms);
  r.fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, reply);
  r.settings["concurrency"] = concurrency;
  if (transfer) {
    r.photos(tasks_or_products);
    const fs::path refs = r.tmp / "参考";
    fs::create_directories(refs);
    for (const char* name : {"正面.png", "背面.png", "左侧.png", "右侧.png"})
      kestrune::testing::write_file(refs / name, kestrune::testing::png_of(kestrune::testing::photo(32, 32)));
    r.settings["transfer_pipeline"] = true;
    r.settings["reference_dir"] = refs.string();
    r.settings["user_prompts"] =
        ojson::array({std::string(tp::FRONT), std::string(tp::SIDE1), std::string(tp::SIDE2), std::string(tp::BACK)});
    r.seams.expand_tasks = tp::expand_tasks;
    r.seams.stage_prompt = tp::stage_prompt;
  } else {
    r.photos(tasks_or_products * 4);
  }
  batch::RunEngine engine;
  const auto start = bench::Clock::now();
  const auto state = r.run_batch(engine);
  Figures f;
  f.wall_ms = bench::ms(start, bench::Clock::now());
  f.requests = r.fake.post_count(kestrune::testing::PROVIDER_EDITS_PATH);
  f.peak = r.fake.max_in_flight(kestrune::testing::PROVIDER_EDITS_PATH);
  if (!state || f.requests != static_cast<std::size_t>(tasks_or_products * 4))
    throw std::runtime_error(fmt::format("the run sent {} of {} requests: {}", f.requests, tasks_or_products * 4,
                                         r.failure));
  return f;
}

void report(const char* name, const Figures& f, int delay_ms, int concurrency) {
  const double used = f.requests * static_cast<double>(delay_ms) / f.wall_ms;
  fmt::print("{}: {} requests in {:.0f} ms; slots used for sending: peak {}, mean {:.1f} of {}; "
             "mean slots not sending: {:.1f}\n",
             name, f.requests, f.wall_ms, f.peak, used, concurrency, concurrency - used);
}

}  // namespace

int transfer_wait_bench_main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: transfer_wait_bench PRODUCTS DELAY_MS [CONCURRENCY]\n");
    return 2;
  }
  const int products = std::max(1, std::atoi(argv[1]));
  const int delay_ms = std::max(0, std::atoi(argv[2]));
  const int concurrency = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 20) : 20;
  try {
    const Figures plain = run_once(products, false, delay_ms, concurrency);
    const Figures transfer = run_once(products, true, delay_ms, concurrency);
    report("plain run", plain, delay_ms, concurrency);
    report("garment transfer run", transfer, delay_ms, concurrency);
    fmt::print("wait cost of the later stages: {:.0f} ms ({:.2f}x the plain run)\n", transfer.wall_ms - plain.wall_ms,
               transfer.wall_ms / plain.wall_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_wait_bench: %s\n", e.what());
    return 1;
  }
}

}  // namespace kestrune::bench::transfer_wait_bench
