// Saving a generated image: through the thread's own temporary file, never a
// partial target, three attempts, and a failure class of its own at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "generation/client/image_client_save.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Checks how image bytes are put on disk by saving into real temporary folders and looking at what
// is left there. This helper lists the ".part" files directly inside one folder, not in
// subfolders, and the tests expect none after a success or a final failure. The pause callback
// handed to the save runs between attempts, so a test can count the waits or change the disk
// before the next try.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (text::ends_with(entry.path().filename().string(), ".part")) out.push_back(entry.path());
  return out;
}

TEST(SaveGeneratedBytes, WritesIntoNewFoldersAndReplacesAnExistingFile) {
  testing::TempDir dir;
  const fs::path target = dir / "结果/二级/img_01.png";
  std::vector<std::chrono::milliseconds> pauses;
  // Only records the requested wait and returns at once, so no time is lost. Both saves below must
  // succeed on the first attempt, which leaves the list empty.
  auto pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  save_generated_bytes_with_retry(target, "first", SAVE_ATTEMPTS, pause);
  EXPECT_EQ(testing::read_file(target), "first");
  save_generated_bytes_with_retry(target, "second", SAVE_ATTEMPTS, pause);
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
  EXPECT_TRUE(pauses.empty());
  // Searching from position 0 only makes this a prefix test: the temporary's name starts with the
  // target's full name and a dot.
  EXPECT_EQ(save_part_path(target).filename().string().rfind("img_01.png.", 0), 0u);
}

// A new result appears once, whole, under its own name; no temporary is made
// and removed beside it. Only a result that replaces a file goes through the
// thread's temporary.
TEST(SaveGeneratedBytes, ANewResultIsWrittenOnceUnderItsOwnName) {
  testing::TempDir dir;
  const fs::path target = dir / "img_01.png";
  std::string bytes(300000, '\0');
  // The values run 0, 131, 11 and so on and repeat only every 251 bytes, so lost or shifted blocks
  // of a usual size such as 4096 would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(testing::names_made_during(dir.path(), [&] { save_generated_bytes_with_retry(target, bytes); }),
            std::vector<std::string>{"+img_01.png"});
  EXPECT_EQ(testing::read_file(target), bytes);

  const std::vector<std::string> replaced =
      testing::names_made_during(dir.path(), [&] { save_generated_bytes_with_retry(target, "second"); });
  ASSERT_EQ(replaced.size(), 2u);
  // The part path belongs to the calling thread, so asking for it here, on the thread that saved,
  // gives the very name the save used. The new file appears first and is then moved over the
  // target.
  EXPECT_EQ(replaced[0], "+" + save_part_path(target).filename().string());
  EXPECT_EQ(replaced[1], ">img_01.png");
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SaveGeneratedBytes, ATargetBlockedForTheFirstAttemptIsWrittenByTheSecond) {
  testing::TempDir dir;
  const fs::path target = dir / "img_01.png";
  fs::create_directories(target / "blocking");  // a folder where the file should go
  std::vector<std::chrono::milliseconds> pauses;
  save_generated_bytes_with_retry(target, "bytes", SAVE_ATTEMPTS, [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // Clears the way between the first and second attempts, so the single one-second pause checked
    // below proves that exactly one attempt failed.
    fs::remove_all(target);
  });
  EXPECT_EQ(testing::read_file(target), "bytes");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SaveGeneratedBytes, AfterTheLastFailedAttemptTheFailureSaysNothingWasGeneratedAgain) {
  struct Case {
    int attempts;
    int expected_pauses;
  };
  // Pauses lie between attempts, so 3 attempts make 2 pauses and none follows the last failure.
  // Counts of 0 and -2 still end in the folder error without a pause, so they don't turn into a
  // silent success.
  for (const Case& c : std::vector<Case>{{3, 2}, {0, 0}, {-2, 0}, {1, 0}}) {
    SCOPED_TRACE(c.attempts);
    testing::TempDir dir;
    const fs::path target = dir / "img_01.png";
    fs::create_directories(target / "blocking");
    int pauses = 0;
    try {
      // The callback counts but leaves the blocking folder in place, so every attempt meets the
      // same obstacle.
      save_generated_bytes_with_retry(target, "bytes", c.attempts, [&](std::chrono::milliseconds) { ++pauses; });
      ADD_FAILURE() << "the save should fail";
    } catch (const GeneratedImageSaveError& e) {
      const std::string message = e.message();
      EXPECT_EQ(message.rfind("图片已生成，但本地保存失败；未重新生成。请检查磁盘空间、文件夹权限或文件占用：", 0), 0u);
      EXPECT_TRUE(text::ends_with(message, "这是一个文件夹，不是文件")) << message;
      EXPECT_EQ(error_code(std::current_exception()), "E-SAVE");
    }
    EXPECT_EQ(pauses, c.expected_pauses);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(SaveGeneratedBytes, ThreadsSavingOneTargetLeaveOneWholeImage) {
  testing::TempDir dir;
  const fs::path target = dir / "img_01.png";
  std::vector<std::string> payloads;
  // Each payload has its own letter and length, from 200000 times 'a' to 200007 times 'h', so a
  // mixed or cut file would equal none of them.
  for (int i = 0; i < 8; ++i) payloads.push_back(std::string(200000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (const auto& payload : payloads)
    threads.emplace_back([&target, &payload] { save_generated_bytes_with_retry(target, payload); });
  // All writers must finish before the file is read, and before the payloads they hold by
  // reference go away. The payload list was complete before the first thread started, so those
  // references stay valid.
  for (auto& thread : threads) thread.join();
  const std::string written = testing::read_file(target);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), written), payloads.end());
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace kestrune
