/*
 * Checks the exchange with a host process at its two ends, using plain pipes and no real host.
 * Reports are parsed and judged by host_ready_proof, raw output goes through read_host_events into
 * a HostEventQueue, and write_launch_line is tried on a pipe with no reader. The queue is filled
 * completely before it is popped, so the events come out in the order they were written.
 */
#include "mockups/host_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform_error.h"

namespace kestrune::mockups {
namespace {

TEST(HostReadyProofTest, OnlyExactTrueAndNumericSizesAboveTwentyProve) {
  struct Case {
    const char* report;
    bool proves;
  };
  // The size bound is exclusive: 21 by 21 proves, while a 20 on either side does not. A visible of
  // 1 or "true" also fails, because only the JSON value true counts.
  const std::vector<Case> cases = {
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":21,"height":21})", true},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":1280.5,"height":700})", true},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":20,"height":900})", false},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":900,"height":20})", false},
      {R"({"stage":"ready","visible":1,"ui_ready":true,"width":21,"height":21})", false},
      {R"({"stage":"ready","visible":"true","ui_ready":true,"width":21,"height":21})", false},
      {R"({"stage":"ready","visible":true,"ui_ready":false,"width":21,"height":21})", false},
      {R"({"stage":"ready","visible":true,"width":21,"height":21})", false},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":21})", false},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":"800","height":600})", false},
      {R"({"stage":"ready","visible":true,"ui_ready":true,"width":null,"height":600})", false},
      {R"([true])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_ready_proof(HostEvent::parse(c.report)), c.proves) << c.report;
}

TEST(HostEventReaderTest, SkipsLinesThatAreNotJsonAndKeepsReading) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Seven lines, of which three survive: the blank line, the broken object and the two with
  // invalid UTF-8 are dropped. The kept ones also cover a \r\n ending and a last line with no
  // newline at all.
  const std::string output = std::string("{\"stage\":\"loading\"}\n") + "\n" + "{broken\n" + "\xff\xfe{}\n" +
                             "\"\xc3\x28\"\n" + "{\"message\":\"第二条\"}\r\n" + "{\"stage\":\"ready\"}";
  // Closing the write end gives the reader its end of file; without it read_host_events would wait
  // forever.
  std::thread writer([&] {
    ssize_t ignored = ::write(fds[1], output.data(), output.size());
    (void)ignored;
    ::close(fds[1]);
  });
  HostEventQueue queue;
  EXPECT_FALSE(queue.finished());
  read_host_events(fds[0], queue);
  writer.join();
  EXPECT_TRUE(queue.finished());
  std::vector<HostEvent> got;
  while (auto e = queue.pop()) got.push_back(*e);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["stage"], "loading");
  EXPECT_EQ(got[1]["message"], "第二条");
  EXPECT_EQ(got[2]["stage"], "ready");
}

TEST(HostLaunchLineTest, WritingToAGoneHostIsAFailureNotOurDeath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe whose read end is closed raises SIGPIPE, which by default kills the process,
  // so the failure has to arrive as an exception instead.
  EXPECT_THROW(write_launch_line(fds[1], "{}\n"), platform::PlatformError);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrune::mockups
