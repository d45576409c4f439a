#pragma once
// The cost of one piece of work measured in a child process of its own, so
// that its peak memory is its own: this test program runs again with only
// the current test, KESTRUNE_COST_CASE naming the case and KESTRUNE_COST_DIR
// the folder of the inputs; the test, seeing them, does that one case's work
// and reports its wall time, peak resident memory and outcome.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::testing {

struct ChildCost {
  bool ended = false;  // false: it ran past its limit and was killed, or died
  double seconds = 0;
  double peak_mib = 0;
  std::string said;    // what the work returned
};

// In the parent: runs case `id` of the current test in a child over the
// inputs in `dir`; one still running after `limit` is killed.
ChildCost measure_case(const std::string& id, const std::filesystem::path& dir, std::chrono::seconds limit);

// In the child: the case to run and its folder; nullopt in the parent.
struct CostCase {
  std::string id;
  std::filesystem::path dir;
};
std::optional<CostCase> child_cost_case();

// In the child: runs `work`, reports its time, peak memory and the text it
// returned, and ends the process.
[[noreturn]] void report_child_cost(const std::function<std::string()>& work);

}  // namespace kestrune::testing
