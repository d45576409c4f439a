#pragma once
// The cost of pieces of work measured in a child process, so that their peak
// memory is not the test program's: this test program runs again with only
// the current test, KESTRUNE_COST_CASE naming the cases (separated by commas)
// and KESTRUNE_COST_DIR the folder of the inputs; the test, seeing them, does
// each case's work in turn and reports its wall time, peak resident memory
// and outcome. Before each case the allocator gives its free memory back and
// the peak is reset to what is resident then, so that a case's peak is its
// own and not an earlier one's; where the peak cannot be reset, the figure is
// the process's, never less than the case's own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

struct ChildCost {
  bool ended = false;  // false: it ran past its limit and was killed, or died
  double seconds = 0;
  double peak_mib = 0;
  std::string said;    // what the work returned
};

// In the parent: runs the cases `ids` of the current test one after another
// in one child over the inputs in `dir`, and gives their costs in the same
// order; a child still running after `limit` is killed, and every case it
// had not reported then has ended == false.
std::vector<ChildCost> measure_cases(const std::vector<std::string>& ids, const std::filesystem::path& dir,
                                     std::chrono::seconds limit);

// In the child: the cases to run and their folder; nullopt in the parent.
struct CostCase {
  std::vector<std::string> ids;
  std::filesystem::path dir;
};
std::optional<CostCase> child_cost_case();

// In the child: runs `work` for each case in turn, reports each one's time,
// peak memory and the text it returned, and ends the process.
[[noreturn]] void report_child_costs(const std::function<std::string(const std::string& id)>& work);

}  // namespace kestrune::testing
