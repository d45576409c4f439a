// The driver of the scripted whole-program runs lives only in the test build:
// the driven build answers it and keeps a heartbeat record, while the shipped
// executable, handed the same drive folder, leaves the command untouched.
#include <gtest/gtest.h>

#include "acceptance/program_run.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramDriver, TheDrivenBuildAnswersAndKeepsAHeartbeat) {
  testing::ProgramRun run(KESTRUNE_DRIVEN_APP_BINARY);
  ASSERT_TRUE(run.display_ok());
  const pid_t pid = run.start();
  auto window = run.wait_window();
  ASSERT_TRUE(window);
  std::optional<std::string> progress = run.drive("progress");
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->starts_with("ok ")) << *progress;
  EXPECT_NE(progress->find('/'), std::string::npos) << *progress;
  EXPECT_EQ(run.drive("press no_such_widget"), "error no widget no_such_widget");
  for (int i = 0; i < 300 && !fs::exists(run.drive_dir() / "heartbeat.log"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(testing::read_file(run.drive_dir() / "heartbeat.log").find("beats "), std::string::npos);
  ASSERT_TRUE(run.close_window(*window));
  EXPECT_EQ(run.wait_exit(pid), 0);
}

TEST(ProgramDriver, TheShippedBuildIgnoresTheDriversInput) {
  testing::ProgramRun run(KESTRUNE_APP_BINARY);
  ASSERT_TRUE(run.display_ok());
  const pid_t pid = run.start();
  auto window = run.wait_window();
  ASSERT_TRUE(window);
  // Ten times the driver's period and more: no answer, the command stays.
  EXPECT_EQ(run.drive("press start_btn", 1500ms), std::nullopt);
  EXPECT_TRUE(fs::exists(run.drive_dir() / "command"));
  EXPECT_FALSE(fs::exists(run.drive_dir() / "heartbeat.log"));
  ASSERT_TRUE(run.close_window(*window));
  EXPECT_EQ(run.wait_exit(pid), 0);
}

}  // namespace
}  // namespace kestrune
