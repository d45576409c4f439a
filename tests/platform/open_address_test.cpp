/*
 * Checks that open_web_address hands a web address to the xdg-open on PATH and throws for other
 * text. The fixture puts a script of that name first on PATH, and the script records what it was
 * given in a file that the tests look for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform_error.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "wait_until.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

// An xdg-open of the test's own that writes its argument count and arguments.
class WebAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is written under a temporary name and then renamed, so once it exists it is
    // complete.
    write_file(tmp_ / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KESTRUNE_FAKE_OPEN.tmp\"\n"
               "mv \"$KESTRUNE_FAKE_OPEN.tmp\" \"$KESTRUNE_FAKE_OPEN\"\n");
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin").set("KESTRUNE_FAKE_OPEN", record_.string());
  }
  TempDir tmp_;
  // Built from tmp_, so it must be declared after it.
  fs::path record_ = tmp_ / "opened";
  EnvGuard env_;
};

TEST_F(WebAddress, AnAddressReachesTheBrowserAsOneArgument) {
  // A shell would act on the & and $(id); the record must show them unchanged in a single
  // argument.
  const std::string address = "https://kestrune.example/download?v=2&x=$(id)";
  open_web_address(address);
  ASSERT_TRUE(wait_until([&] { return fs::exists(record_); }));
  EXPECT_EQ(read_file(record_), "1\n" + address + "\n");
}

TEST_F(WebAddress, AnythingButAnAddressIsRefused) {
  const char* const refused[] = {
      "",
      "/etc/passwd",
      "下载页",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "-h",
      "https://",
      "https:///path",
      "https://a.example/ b",
      "https://a.example/\nb",
      "ftp://a.example/",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(open_web_address(text), PlatformError);
  }
  EXPECT_FALSE(fs::exists(record_)) << "nothing was started";

  // A missing xdg-open is a failure too, not a silent nothing.
  env_.set("PATH", (tmp_ / "empty").string());
  // The address itself is acceptable, so the exception comes from the search of PATH.
  EXPECT_THROW(open_web_address("http://127.0.0.1/"), PlatformError);
}

}  // namespace
}  // namespace kestrune::platform
