#include "support/child_cost.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace kestrune::testing {

namespace {

constexpr const char* CASE_VARIABLE = "KESTRUNE_COST_CASE";
constexpr const char* DIR_VARIABLE = "KESTRUNE_COST_DIR";

std::string current_test() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::filesystem::path report_file(const std::filesystem::path& dir, const std::string& id) {
  return dir / ("cost_" + id + ".txt");
}

}  // namespace

ChildCost measure_case(const std::string& id, const std::filesystem::path& dir, std::chrono::seconds limit) {
  const std::filesystem::path report = report_file(dir, id);
  std::filesystem::remove(report);
  const long pid = start_self_test(current_test(),
                                   {std::string(CASE_VARIABLE) + "=" + id, std::string(DIR_VARIABLE) + "=" + dir.string()},
                                   dir / ("cost_" + id + ".log"));
  ChildCost out;
  if (pid <= 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), &status, 0);
      out.said = "killed after the limit";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(report);
  std::string seconds, peak;
  if (!std::getline(in, seconds, '\t') || !std::getline(in, peak, '\t')) {
    std::ifstream log(dir / ("cost_" + id + ".log"));
    std::ostringstream text;
    text << log.rdbuf();
    out.said = "no report: " + text.str();
    return out;
  }
  std::getline(in, out.said, '\0');
  out.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.seconds = std::atof(seconds.c_str());
  out.peak_mib = std::atof(peak.c_str());
  return out;
}

std::optional<CostCase> child_cost_case() {
  const char* id = std::getenv(CASE_VARIABLE);
  const char* dir = std::getenv(DIR_VARIABLE);
  if (!id || !dir) return std::nullopt;
  return CostCase{id, dir};
}

void report_child_cost(const std::function<std::string()>& work) {
  const std::optional<CostCase> which = child_cost_case();
  if (!which) std::abort();
  const auto start = std::chrono::steady_clock::now();
  std::string said;
  try {
    said = work();
  } catch (const std::exception& e) {
    said = std::string("threw: ") + e.what();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak of this process's own memory: getrusage's keeps the peak of the
  // parent whose memory a spawned child shared until it started this program.
  double peak_kib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atof(line.c_str() + 6);
  }
  {
    std::ofstream out(report_file(which->dir, which->id));
    out << seconds << '\t' << peak_kib / 1024.0 << '\t' << said;
  }
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace kestrune::testing
