/*
 * Runs the current test again as a child process and collects the time and peak memory of each
 * case from there. The parent passes the case ids and folder in two environment variables, waits
 * for the child or kills it at the limit, then reads one report file per id. The child finds the
 * variables, does the work and writes those files. The file layout, seconds, tab, MiB, tab, text,
 * is known to both sides and must change in both. A test has to ask child_cost_case() before
 * measuring, or the child would start children of its own.
 */
#include "support/child_cost.h"

#include <signal.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kestrune::testing {

namespace {

constexpr const char* CASE_VARIABLE = "KESTRUNE_COST_CASE";
constexpr const char* DIR_VARIABLE = "KESTRUNE_COST_DIR";

// Needs a running test: outside one gtest returns a null info.
std::string current_test() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The id becomes part of a file name and of a comma-separated list, so it can hold neither a slash
// nor a comma.
std::filesystem::path report_file(const std::filesystem::path& dir, const std::string& id) {
  return dir / ("cost_" + id + ".txt");
}

// Before a case: the memory earlier cases freed goes back to the system (the
// sanitizer's quarantine as well), and the peak starts again from what is
// resident now. Writing 5 to clear_refs resets the peak (Linux 4.0 on); a
// kernel that refuses leaves the process's peak, which is only stricter.
void start_cost_peak() {
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
  // The temporary stream is closed at the end of this statement, so the reset takes effect before
  // the work begins.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

std::vector<ChildCost> measure_cases(const std::vector<std::string>& ids, const std::filesystem::path& dir,
                                     std::chrono::seconds limit) {
  std::string joined;
  for (const std::string& id : ids) {
    // A report left by an earlier run would otherwise pass for this child's result.
    std::filesystem::remove(report_file(dir, id));
    joined += (joined.empty() ? "" : ",") + id;
  }
  // Named after the first id, so `ids` must not be empty.
  const std::filesystem::path log = dir / ("cost_" + ids.front() + ".log");
  const long pid = start_self_test(current_test(),
                                   {std::string(CASE_VARIABLE) + "=" + joined, std::string(DIR_VARIABLE) + "=" + dir.string()},
                                   log);
  std::vector<ChildCost> out(ids.size());
  if (pid <= 0) return out;
  // One deadline for the whole child, shared by all its cases.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool killed = false;
  while (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // There is one exit status for all cases, so a case with a complete report still gets ended ==
  // false when a later one crashed or hit the limit.
  const bool exited = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ChildCost& cost = out[i];
    std::ifstream in(report_file(dir, ids[i]));
    std::string seconds, peak;
    if (!std::getline(in, seconds, '\t') || !std::getline(in, peak, '\t')) {
      if (killed) {
        cost.said = "killed after the limit";
        continue;
      }
      std::ifstream log_text(log);
      std::ostringstream text;
      text << log_text.rdbuf();
      cost.said = "no report: " + text.str();
      continue;
    }
    // Reads on to the end of the file, so the text may itself contain tabs and line breaks.
    std::getline(in, cost.said, '\0');
    cost.ended = exited;
    cost.seconds = std::atof(seconds.c_str());
    cost.peak_mib = std::atof(peak.c_str());
  }
  return out;
}

std::optional<CostCase> child_cost_case() {
  const char* ids = std::getenv(CASE_VARIABLE);
  const char* dir = std::getenv(DIR_VARIABLE);
  if (!ids || !dir) return std::nullopt;
  CostCase out{{}, dir};
  std::istringstream list(ids);
  for (std::string id; std::getline(list, id, ',');) out.ids.push_back(id);
  return out;
}

void report_child_costs(const std::function<std::string(const std::string& id)>& work) {
  const std::optional<CostCase> which = child_cost_case();
  if (!which) std::abort();
  for (const std::string& id : which->ids) {
    start_cost_peak();
    const auto start = std::chrono::steady_clock::now();
    std::string said;
    try {
      said = work(id);
    } catch (const std::exception& e) {
      // The exception becomes the case's text, and the remaining cases still run.
      said = std::string("threw: ") + e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The peak of this process's own memory: getrusage's keeps the peak of the
    // parent whose memory a spawned child shared until it started this program.
    double peak_kib = 0;
    {
      // A line such as "VmHWM:   20480 kB" is read from offset 6; atof skips the blanks and stops
      // at the unit, giving 20480, reported as 20 MiB.
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atof(line.c_str() + 6);
    }
    // The stream closes at the end of each pass, so finished reports survive a crash in a later
    // case.
    std::ofstream out(report_file(which->dir, id));
    out << seconds << '\t' << peak_kib / 1024.0 << '\t' << said;
  }
  // _exit flushes no stdio buffers, so output still held there would be missing from the log.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace kestrune::testing
