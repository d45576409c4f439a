// The route record of a model family, as every image client builds it once:
// family_route over an active route with tiers, level overrides and three
// family profiles (one with overrides of its own), for each family. Prints the
// median time per record of several runs, and the time a 1000-task batch
// would spend on its records.
//   family_route_bench [records per run] [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "generation/client/image_client_family.h"

namespace kestrune::bench::family_route_bench {

namespace {

using kestrune::ojson;

// The profiles differ in how much they replace. "gpt image2.6" brings its own protocol, addresses,
// models and a 4K override; "gpt image2-2" changes the edit address alone; "midjourney" has a
// different model for each level and a 1K override. The route itself sends 2K and 4K to another
// protocol and credential key, so a record has both route and family overrides to settle.
// Malformed text makes the parse throw.
ojson route_with_families() {
  return ojson::parse(R"({
    "name": "线路6·混合", "protocol": "ruruzode_tier_async", "credential_key": "image",
    "edit_url": "https://api.ruruzode.com/v1/images/edits",
    "generation_url": "https://api.ruruzode.com/v1/images/generations",
    "models": {"1K": "gpt-image-2-x", "2K": "gpt-image-2-x", "4K": "gpt-image-2-x"},
    "tiers": {"1K": "web", "2K": "2k", "4K": "4k"},
    "level_overrides": {
      "2K": {"protocol": "openai_image", "credential_key": "image_route5", "model": "o2",
             "edit_url": "https://api.lumorelay.com/v1/images/edits",
             "generation_url": "https://api.lumorelay.com/v1/images/generations"},
      "4K": {"protocol": "openai_image", "credential_key": "image_route5", "model": "o4",
             "edit_url": "https://api.lumorelay.com/v1/images/edits",
             "generation_url": "https://api.lumorelay.com/v1/images/generations"}},
    "families": {
      "gpt image2.6": {"protocol": "ruruzode_async",
                       "edit_url": "https://api.ruruzode.com/v1/images/edits",
                       "generation_url": "https://api.ruruzode.com/v1/images/generations",
                       "models": {"1K": "gpt-image-2.6-sunburst", "2K": "gpt-image-2.6-sunburst",
                                  "4K": "gpt-image-2.6-sunburst"},
                       "level_overrides": {"4K": {"protocol": "openai_image", "model": "sun-4k",
                                                  "edit_url": "https://api.lumorelay.com/v1/images/edits",
                                                  "generation_url": "https://api.lumorelay.com/v1/images/generations"}}},
      "gpt image2-2": {"edit_url": "https://img.rozuza.com/v1/images/edits"},
      "midjourney": {"protocol": "midjourney_image",
                     "edit_url": "https://img.rozuza.com/mj/edits",
                     "generation_url": "https://open.ruruzode.com/mj/generations",
                     "models": {"1K": "Midjourney-全系列", "2K": "midjourney", "4K": "mj2-midjourney"},
                     "level_overrides": {"1K": {"model": "midjourney", "edit_url": "https://api.rozuza.com/x"}}}}
  })");
}

}  // namespace

int family_route_bench_main(int argc, char** argv) {
  // Text that is not a number reads as 0 and ends in the usage message. The check below also keeps
  // the division by the record count and the median of the runs valid.
  const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (records < 1 || runs < 1) {
    std::fprintf(stderr, "usage: family_route_bench [records per run] [runs]\n");
    return 2;
  }
  // Parsed once, outside the timed loops, so the figures hold no JSON parsing of this text.
  const ojson route = route_with_families();
  // Sums the sizes of all records and is printed at the end, which gives the calls a visible
  // result and keeps the optimiser from dropping them as unused.
  std::size_t sink = 0;
  std::printf("family_route over a route with tiers, overrides and 3 family profiles; %d records x %d runs\n", records,
              runs);
  std::vector<double> all_families;
  for (std::string_view family : kestrune::FAMILIES) {
    std::vector<double> per_record_us;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = kestrune::bench::Clock::now();
      // One pair of clock readings spans the whole run, so the cost of reading the clock is spread
      // over all its records. Destroying each temporary record is timed too.
      for (int i = 0; i < records; ++i) sink += kestrune::family_route(route, family).size();
      const auto t1 = kestrune::bench::Clock::now();
      // Milliseconds of the run to microseconds per record: 50 ms for 20000 records is 50 * 1000 /
      // 20000 = 2.5 us.
      per_record_us.push_back(kestrune::bench::ms(t0, t1) * 1000.0 / records);
    }
    const double median = kestrune::bench::median(per_record_us);
    all_families.push_back(median);
    // The same number is printed twice on purpose: 1000 records of 2.5 us take 2500 us, which is
    // 2.5 ms.
    std::printf("  %-14s %8.2f us per record  (1000 tasks: %6.2f ms)\n", std::string(family).c_str(), median,
                median);
  }
  // Takes the largest of the family medians, not the slowest single run. Dereferencing max_element
  // relies on FAMILIES having at least one entry.
  std::printf("slowest family: %.2f us per record; a 1000-task batch spends %.2f ms on its records (sink %zu)\n",
              *std::max_element(all_families.begin(), all_families.end()),
              *std::max_element(all_families.begin(), all_families.end()), sink);
  return 0;
}

}  // namespace kestrune::bench::family_route_bench
