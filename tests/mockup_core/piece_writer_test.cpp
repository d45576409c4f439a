// The work file written on the receiving thread and digested off it: every
// piece lands in order with the digest of them all, and a write the disk
// refuses reaches the caller at once and leaves no file behind.
#include <gtest/gtest.h>

#include <string>

#include "core/file_error.h"
#include "core/sha256_stream.h"
#include "mockup_core/work_file.h"
#include "records/records_test_support.h"
#include "support/test_support.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;

// Pieces of every size the receiving side hands over, an empty one and some
// larger than a MiB among them, each filled with bytes of its own.
std::string piece_of(std::size_t i) {
  const std::size_t sizes[] = {1 << 20, 0, 1, 3 << 20, 65535, (1 << 20) + 7, 4096};
  std::string piece(sizes[i % std::size(sizes)], '\0');
  for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((k * 131 + i * 17) ^ (k >> 9));
  return piece;
}

TEST(PieceWriter, WritesEveryPieceInOrderWithTheDigestOfThemAll) {
  testing::TempDir dir;
  const fs::path target = dir / "package.xwtemplate";
  std::string whole;
  {
    WorkFile work(dir.path(), ".download_");
    work.create();
    PieceWriter writer(work);
    std::string buffer;
    for (std::size_t i = 0; i < 40; ++i) {
      buffer.assign(piece_of(i));  // into a buffer handed back, as the download fills them
      whole += buffer;
      buffer = writer.put(std::move(buffer));
      EXPECT_TRUE(buffer.empty());
    }
    Sha256Stream expected;
    expected.update(whole);
    EXPECT_EQ(writer.finish(), expected.hex_digest());
    work.install_flushing_behind(target);
  }
  EXPECT_EQ(fs::file_size(target), whole.size());
  EXPECT_TRUE(testing::read_file(target) == whole);
  // The work file was renamed, not copied.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PieceWriter, AWriteTheDiskRefusesReachesTheCallerAndNoFileStays) {
  testing::TempDir dir;
  std::string failure;
  {
    testing::FileSizeLimit limit(2 << 20);
    ASSERT_TRUE(limit.ok());
    WorkFile work(dir.path(), ".download_");
    try {
      with_work_file(work, [&] {
        work.create();
        PieceWriter writer(work);
        // More than the limit: a later put, or the finish, meets the failure.
        for (std::size_t i = 0; i < 12; ++i) writer.put(piece_of(0));
        writer.finish();
      });
    } catch (const FileError& e) {
      failure = e.what();
    }
  }
  EXPECT_NE(failure.find("写入模板临时文件失败"), std::string::npos) << failure;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The piece that the disk refuses is the last one taken: nothing more is
// received for a file that cannot grow, and what was written is in the file.
TEST(PieceWriter, ThePutWhoseWriteTheDiskRefusesThrowsAtOnce) {
  testing::TempDir dir;
  testing::FileSizeLimit limit(2 << 20);
  ASSERT_TRUE(limit.ok());
  WorkFile work(dir.path(), ".download_");
  work.create();
  PieceWriter writer(work);
  writer.put(piece_of(0));
  writer.put(piece_of(0));
  EXPECT_EQ(fs::file_size(work.path()), 2u << 20);
  EXPECT_THROW(writer.put(piece_of(0)), FileError);
}

}  // namespace
}  // namespace kestrune::mockups
