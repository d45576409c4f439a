// The opening decision of a template tile and the download page's progress
// text, without a display.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "fakes/template_service_fake.h"
#include "mockups/template_opening.h"
#include "support/test_support.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;

TEST(TemplateOpeningTest, ATileLeadsToItsOwnStep) {
  struct Case {
    const char* what;
    ojson item;
    OpenStep step;
  };
  // The rows pin an order of precedence: the custom item has both flags set and still launches
  // locally, so personal must win over pending, and pending wins over a digest being present. A
  // flag counts only as a JSON true; "yes" and 1 are treated as unset and must not throw.
  const std::vector<Case> cases = {
      {"custom", {{"id", "c"}, {"personal", true}, {"pending", true}}, OpenStep::launch_local},
      {"pending", {{"id", "p"}, {"pending", true}, {"sha256", std::string(64, 'a')}}, OpenStep::pending_page},
      {"published", {{"id", "t"}, {"pending", false}, {"sha256", std::string(64, 'a')}}, OpenStep::check_package},
      {"no flags", {{"id", "t"}}, OpenStep::check_package},
      {"flags that are no booleans", {{"id", "t"}, {"personal", "yes"}, {"pending", 1}}, OpenStep::check_package},
  };
  for (const Case& c : cases) EXPECT_EQ(open_step(c.item), c.step) << c.what;
}

TEST(TemplateOpeningTest, OnlyAnInstalledFileWithTheRecordsDigestIsValid) {
  kestrune::testing::TempDir dir;
  const std::string bytes = "the package";
  const std::string digest = kestrune::testing::sha256_hex_of(bytes);
  kestrune::testing::write_file(dir / "installed", bytes);
  kestrune::testing::write_file(dir / "stale", "an older package");
  // Same bytes as the valid file, so only the missing read permission can make this case fail.
  kestrune::testing::write_file(dir / "unreadable", bytes);
  ::chmod((dir / "unreadable").c_str(), 0);
  fs::create_directory(dir / "folder");
  // The same digest with only its letter case changed: the comparison is exact text, so records
  // must carry lowercase hex.
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    fs::path file;
    std::string digest;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"installed and valid", dir / "installed", digest, true},
      {"digest in capitals", dir / "installed", upper, false},
      {"missing", dir / "missing", digest, false},
      {"stale", dir / "stale", digest, false},
      // Root reads every file: the case proves nothing then.
      {"unreadable", dir / "unreadable", digest, ::geteuid() == 0},
      {"a folder", dir / "folder", digest, false},
  };
  for (const Case& c : cases) EXPECT_EQ(package_valid(c.file, c.digest), c.valid) << c.what;
}

TEST(TemplateOpeningTest, ProgressIsAWholePercentageWithHalvesToEven) {
  struct Case {
    std::uint64_t done, total;
    const char* text;
  };
  // Exact halves go to the even neighbour: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38. So
  // 100% can show before the last byte, as 999/1000 does. A zero total must not divide: 0/0 reads
  // 0% and 1/0 reads 100%. Of 629145600 bytes, 3145728 is exactly half a percent and stays at 0,
  // while one byte more gives 1, so the rounding must not lose single bytes.
  const std::vector<Case> cases = {
      {0, 100, "正在下载模板 0%"},       {1, 1000, "正在下载模板 0%"},     {37, 100, "正在下载模板 37%"},
      {1, 8, "正在下载模板 12%"},        {3, 8, "正在下载模板 38%"},       {5, 1000, "正在下载模板 0%"},
      {15, 1000, "正在下载模板 2%"},     {25, 1000, "正在下载模板 2%"},    {995, 1000, "正在下载模板 100%"},
      {999, 1000, "正在下载模板 100%"},  {1000, 1000, "正在下载模板 100%"}, {2, 3, "正在下载模板 67%"},
      {0, 0, "正在下载模板 0%"},         {1, 0, "正在下载模板 100%"},
      {629145599, 629145600, "正在下载模板 100%"}, {3145728, 629145600, "正在下载模板 0%"},
      {3145729, 629145600, "正在下载模板 1%"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_progress_text(c.done, c.total), c.text) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace kestrune::mockups
