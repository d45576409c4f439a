/*
 * Checks that reading a folder or a missing path gives no value instead of an error, while a real
 * file gives back its content.
 */
#include <gtest/gtest.h>

#include "core/state_file_read.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

TEST(StateFileRead, AFolderOrAMissingFileReadsAsNothing) {
  testing::TempDir tmp;
  EXPECT_EQ(read_file_bytes(tmp.path()), std::nullopt);
  EXPECT_EQ(read_file_bytes(tmp / "missing.json"), std::nullopt);
  EXPECT_EQ(read_json_state_file(tmp.path()), std::nullopt);
  testing::write_file(tmp / "a.json", "{}");
  EXPECT_EQ(read_file_bytes(tmp / "a.json"), "{}");
}

}  // namespace
}  // namespace kestrune
