// The base-photo print transfer: the one base photo of its folder and the
// prompt its requests send.
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"
#include "tools/workflows/print_transfer.h"

namespace kestrune::tools::print_transfer {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// Folds both results into one string: the file name when base_photo returns, the message when it
// throws an Error. Any other exception escapes and fails the test.
std::string outcome(const std::string& folder) {
  try {
    return base_photo(folder).filename().string();
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(BasePhoto, OnePictureOrTheSentence) {
  constexpr const char* kChoose = "E-MOCKUP-BASE：请选择产品底图文件夹";
  constexpr const char* kOne = "E-MOCKUP-BASE：产品底图文件夹必须只放1张图片，避免选错底图";
  TempDir dir;
  EXPECT_EQ(outcome(""), kChoose);
  EXPECT_EQ(outcome("  "), kChoose);
  EXPECT_EQ(outcome((dir / "missing").string()), kChoose);
  write_file(dir / "file.png", "x");
  EXPECT_EQ(outcome((dir / "file.png").string()), kChoose);

  // The folder holds a text file and a subfolder but no picture of its own, so this is the
  // zero-picture side of the rule; second.webp below is the two-picture side. Both give the same
  // sentence.
  fs::create_directories(dir / "base" / "sub");
  write_file(dir / "base" / "sub" / "inner.png", "x");
  write_file(dir / "base" / "notes.txt", "x");
  EXPECT_EQ(outcome((dir / "base").string()), kOne);  // a picture in a subfolder does not count
  fs::create_symlink(dir / "file.png", dir / "base" / "linked.png");
  EXPECT_EQ(outcome((dir / "base").string()), kOne);  // nor does a link
  // The capital extension and the non-ASCII name must both be accepted. This brings the count from
  // zero to one.
  write_file(dir / "base" / "底图.JPG", "x");
  EXPECT_EQ(outcome((dir / "base").string()), "底图.JPG");
  EXPECT_EQ(base_photo((dir / "base").string()), dir / "base" / "底图.JPG");
  write_file(dir / "base" / "second.webp", "x");
  EXPECT_EQ(outcome((dir / "base").string()), kOne);
}

TEST(TransferPrompt, RoleTextThenTheUsersWords) {
  // The prompt for "x" ends in that single byte, so cutting one byte leaves the fixed part, which
  // the checks below put before other endings.
  const std::string head = transfer_prompt("x").substr(0, transfer_prompt("x").size() - 1);
  EXPECT_TRUE(head.starts_with("这是原图印花套用任务，不是创作新图案、风格转换或元素裂变。\n输入图片的角色及顺序固定如下：\n"));
  EXPECT_TRUE(head.ends_with("\n本次补充要求（仅在不改变上述图片角色和原图保留规则时适用）：\n"));
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 8);
  EXPECT_EQ(transfer_prompt(""), head + std::string(DEFAULT_PROMPT));
  // The ideographic space U+3000 counts as blank too, so this input falls back to the default
  // prompt just as an empty one does.
  EXPECT_EQ(transfer_prompt(" \u3000\n"), head + std::string(DEFAULT_PROMPT));
  EXPECT_EQ(transfer_prompt("  印到胸前  "), head + "印到胸前");
}

}  // namespace
}  // namespace kestrune::tools::print_transfer
