// The operating system's reasons inside the program's sentences: the common
// ones in Chinese, whether they come as an errno, an error code, a system
// error or a filesystem error.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include "core/error.h"
#include "core/file_error.h"
#include "platform/platform_error.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(SystemErrorWording, TheCommonReasonsReadChinese) {
  struct Case {
    int err;
    const char* reason;
  };
  const Case cases[] = {
      {EPERM, "没有权限执行此操作"},  {EACCES, "没有访问权限"},   {ENOSPC, "磁盘空间不足"},
      {EROFS, "磁盘为只读，无法写入"}, {ENOENT, "文件或文件夹不存在"}, {EBUSY, "文件或设备正被占用"},
      {EDQUOT, "磁盘配额已用完"},     {EEXIST, "已存在同名文件或文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(platform::os_error_text(c.err), c.reason);
    // The same number must read the same in the generic and the system category, since errors
    // reach the program under either one.
    EXPECT_EQ(platform::os_error_text(std::error_code(c.err, std::generic_category())), c.reason);
    EXPECT_EQ(platform::os_error_text(std::error_code(c.err, std::system_category())), c.reason);
  }
  // A rare one still says it is the system's, with the system's text.
  EXPECT_EQ(platform::os_error_text(EDOM), "系统错误：Numerical argument out of domain");
  // Another category keeps its own message.
  const auto broken = std::make_error_code(std::future_errc::broken_promise);
  // The code of a future error is not an operating system number, so looking it up as an errno
  // would give an unrelated reason.
  EXPECT_EQ(platform::os_error_text(broken), broken.message());
}

TEST(SystemErrorWording, FailuresCarryTheReasonInChinese) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  std::exception_ptr from_library;
  try {
    // "file" is a regular file, so no folder can be made below it. This yields a genuine library
    // exception instead of one built by hand.
    fs::create_directories(dir / "file" / "sub");
  } catch (...) {
    from_library = std::current_exception();
  }
  // Had the call above succeeded, the pointer would be null and the last row of the table would
  // have no failure to describe.
  ASSERT_TRUE(from_library);
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;
  };
  // A subject is followed by the reason in full-width parentheses, and without a subject the
  // reason stands alone. A filesystem error also names its path, and the library's own wording
  // gives way to a general Chinese subject.
  const Case cases[] = {
      {"a system error with the program's subject",
       std::make_exception_ptr(std::system_error(EPERM, std::generic_category(), "无法创建文件夹")),
       "无法创建文件夹（没有权限执行此操作）"},
      {"a system error without a subject", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
       "磁盘空间不足"},
      {"a filesystem error with the program's subject",
       std::make_exception_ptr(fs::filesystem_error("无法读取图片文件信息", dir / "a.png",
                                                    std::error_code(EACCES, std::generic_category()))),
       "无法读取图片文件信息：" + (dir / "a.png").string() + "（没有访问权限）"},
      {"a filesystem error of the library", from_library,
       "文件操作失败：" + (dir / "file" / "sub").string() + "（路径中有一项不是文件夹）"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.failure), c.text) << c.name;
  try {
    // This route joins subject and reason with a colon, unlike the parentheses expected in the
    // table above.
    throw_file_error("无法创建文件夹", EROFS);
  } catch (...) {
    EXPECT_EQ(failure_text(std::current_exception()), "无法创建文件夹：磁盘为只读，无法写入");
  }
}

}  // namespace
}  // namespace kestrune
