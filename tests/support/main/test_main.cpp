// The main of every test program: its own home folders first, then the tests;
// each skipped test is noted for the test command's summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/test_sandbox.h"

namespace {

// Appends "<program>\t<suite>.<test>\t<reason>" for each skipped test to the
// file that KESTRUNE_TEST_SKIP_LOG names; entries running side by side share
// it, one whole line a write.
class SkipRecorder : public ::testing::EmptyTestEventListener {
 public:
  SkipRecorder(std::string log, std::string program) : log_(std::move(log)), program_(std::move(program)) {}

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult* result = info.result();
    if (!result || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i)
      if (result->GetTestPartResult(i).skipped()) reason = result->GetTestPartResult(i).message();
    for (char& c : reason)
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    const std::string line =
        program_ + "\t" + info.test_suite_name() + "." + info.name() + "\t" + reason + "\n";
    const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {
      // The summary misses one line; the test's own output still shows it.
    }
    ::close(fd);
  }

 private:
  std::string log_;
  std::string program_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    kestrune::testing::enter_test_sandbox();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the tests' own folders could not be made: %s\n", e.what());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* log = std::getenv("KESTRUNE_TEST_SKIP_LOG"); log && *log) {
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder(log, program));
  }
  // The folder goes at exit, after what static objects write then.
  return RUN_ALL_TESTS();
}
