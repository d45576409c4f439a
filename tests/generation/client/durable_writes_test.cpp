// What an image-to-image task costs in flushes to the disk, counted through
// the program's own file-writing layer on the task's thread: one per state of
// the task (before sending, the reply, the saved result), and the journal's
// folder twice, for its new name before sending and for the reply before
// anything relies on it, without which a power cut could bring back the
// journal from before the reply; the finished journal costs none.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/image_client_fixture.h"
#include "platform/files.h"
#include "records/result_recovery.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(DurableWrites, AnImageTaskFlushesOncePerStateAndItsJournalsFolderForTheNameAndForTheReply) {
  testing::FakeRouteCall t;
  const fs::path reference = t.reference("商品.png");
  for (int task = 1; task <= 2; ++task) {
    SCOPED_TRACE(task);
    const fs::path out = t.files / ("task_" + std::to_string(task) + ".png");
    ResultTicket& ticket = t.client->set_result_destination(out, out, "png", "1024x1024");
    const std::uint64_t before = platform::thread_disk_flushes();
    const testing::CallOutcome result = t.call({reference});
    ASSERT_FALSE(result.failure);
    ASSERT_FALSE(result.image.empty());
    const std::uint64_t replied = platform::thread_disk_flushes();
    EXPECT_EQ(replied - before, 4u) << "the journal and its folder before sending, and again at the reply";
    EXPECT_TRUE(fs::exists(ticket.path()));

    save_generated_bytes_with_retry(out, result.image);
    ticket.complete();
    EXPECT_EQ(platform::thread_disk_flushes() - replied, 1u) << "the result once, the finished journal never";
    EXPECT_FALSE(fs::exists(ticket.path()));
    EXPECT_EQ(testing::read_file(out), result.image);
  }
  EXPECT_EQ(t.posts().size(), 2u);
}

}  // namespace
}  // namespace kestrune
