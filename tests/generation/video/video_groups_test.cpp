// Grouping an input tree of photos into one product (one video) per folder,
// and the "<prefix>-<number>" split of a file name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "generation/video/video_groups.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The content is a single letter, not a picture, so these tests show that grouping goes by file
// name and does not decode anything.
void touch(const TempDir& dir, const std::string& relative) {
  const fs::path path = dir / relative;
  fs::create_directories(path.parent_path());
  testing::write_file(path, "x");
}

// Drops the folders, whose temporary part differs from run to run, so that lists can be compared
// as plain names.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

struct GroupCase {
  std::string label;
  std::vector<std::string> files;  // relative to the input folder
  std::string prefix;
  std::vector<std::string> ordered;  // file names, main first
};

TEST(VideoGroupsTest, OneFolderGivesItsMainImageAndNaturalOrder) {
  // The main image is chosen first and moved to the front; the rest sort by role (product, plain,
  // person) and then in natural order. The first rule wants a product word followed by exactly 1,
  // the second a name ending in a hyphen and the number 1. Failing both, the first image in sorted
  // order is main, so b2 wins over b10. In the row with 包-01 the second rule picks it, and c.jpg
  // then comes before 包-02.
  const std::vector<GroupCase> cases = {
      {"roles: product, plain, person", {"细节-2.jpg", "产品1.png", "模特-1.jpg"}, "", {"产品1.png", "细节-2.jpg", "模特-1.jpg"}},
      {"first rule, any case and separators", {"a.jpg", "Product_1.PNG"}, "", {"Product_1.PNG", "a.jpg"}},
      {"first rule with spaced hyphen", {"b.jpg", "商品 - 1.webp"}, "", {"商品 - 1.webp", "b.jpg"}},
      {"product11 and 产品01 are not the first rule", {"product11.jpg", "产品01.jpg", "x-1.jpg"}, "",
       {"x-1.jpg", "product11.jpg", "产品01.jpg"}},
      {"second rule: number 1 with leading zero", {"包-02.jpg", "包-01.jpg", "c.jpg"}, "", {"包-01.jpg", "c.jpg", "包-02.jpg"}},
      {"first rule tried on every image before the second", {"a产品图-1.jpg", "z产品1.jpg"}, "",
       {"z产品1.jpg", "a产品图-1.jpg"}},
      {"no marker: first in natural order", {"b10.jpg", "b2.jpg", "模特.jpg"}, "", {"b2.jpg", "b10.jpg", "模特.jpg"}},
      {"only person words: first person image", {"模特2.jpg", "模特1b.jpg"}, "", {"模特1b.jpg", "模特2.jpg"}},
      {"product and person word: role 0", {"a.jpg", "模特产品.jpg"}, "", {"模特产品.jpg", "a.jpg"}},
      {"a before a1 before a1b, a2 before a10", {"a10.jpg", "a1b.jpg", "a2.jpg", "a.jpg", "a1.jpg"}, "",
       {"a.jpg", "a1.jpg", "a1b.jpg", "a2.jpg", "a10.jpg"}},
      {"a01 equals a1: the extension decides", {"a01.png", "a1.jpg"}, "", {"a1.jpg", "a01.png"}},
      {"full-width digits count by value", {"a10.jpg", "a２.jpg"}, "", {"a２.jpg", "a10.jpg"}},
      {"upper-case extensions count, other files do not", {"A.JPEG", "b.WebP", "c.gif", "d.bmp", "e.heic", "notes.txt"}, "",
       {"A.JPEG", "b.WebP"}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The photos sit in a subfolder, so the prefix is the folder's name and does not depend on the
    // files.
    for (const std::string& f : c.files) touch(dir, "shop/" + f);
    const auto groups = iter_video_product_groups(dir.path());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].prefix, "shop");
    EXPECT_EQ(names(groups[0].ordered), c.ordered);
    EXPECT_EQ(groups[0].main, groups[0].ordered.front());
  }
}

TEST(VideoGroupsTest, InputFolderPrefixComesFromTheMainImage) {
  {
    TempDir dir;
    for (const char* f : {"model.jpg", "bag-2.jpg", "bag-1.jpg"}) touch(dir, f);
    const auto groups = iter_video_product_groups(dir.path());
    ASSERT_EQ(groups.size(), 1u);
    // Photos directly in the input folder take the prefix from the main image instead: bag-1.jpg
    // splits into "bag" and 1.
    EXPECT_EQ(groups[0].prefix, "bag");
    EXPECT_EQ(names(groups[0].ordered), (std::vector<std::string>{"bag-1.jpg", "bag-2.jpg", "model.jpg"}));
  }
  {
    TempDir dir;
    touch(dir, "-1.jpg");
    touch(dir, "sub/-1.jpg");
    touch(dir, "nodash.png");
    const auto groups = iter_video_product_groups(dir.path());
    ASSERT_EQ(groups.size(), 2u);
    // The main image here is "-1.jpg", which has nothing before its hyphen, so the fixed fallback
    // name is used. The same file in a subfolder needs no fallback, because the folder gives the
    // name.
    EXPECT_EQ(groups[0].prefix, "视频");
    EXPECT_EQ(groups[1].prefix, "sub");
  }
  {
    TempDir dir;
    touch(dir, "solo.webp");
    const auto groups = iter_video_product_groups(dir.path());
    ASSERT_EQ(groups.size(), 1u);
    // A main image without a number gives its whole stem.
    EXPECT_EQ(groups[0].prefix, "solo");
  }
}

TEST(VideoGroupsTest, FoldersInLowerCasedPathOrderAndOnlyWithOwnImages) {
  TempDir dir;
  touch(dir, "b/1.jpg");
  touch(dir, "A/1.jpg");
  touch(dir, "a2/x.png");
  touch(dir, "deep/only/inner.jpg");  // "deep" itself holds no image
  touch(dir, "other/readme.txt");
  fs::create_directories(dir / "empty");
  const auto groups = iter_video_product_groups(dir.path());
  std::vector<std::string> prefixes;
  for (const auto& g : groups) prefixes.push_back(g.prefix);
  // A nested folder is named by its last part but ordered by its path: "only" stands for deep/only
  // and follows b.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"A", "a2", "b", "only"}));
}

TEST(VideoGroupsTest, NoImagesFilesAndLinksGiveNoGroupOrLoop) {
  TempDir dir;
  EXPECT_TRUE(iter_video_product_groups(dir.path()).empty());
  // A missing folder, and below it a file in place of a folder, give an empty result instead of an
  // exception.
  EXPECT_TRUE(iter_video_product_groups(dir / "missing").empty());
  touch(dir, "file.jpg");
  EXPECT_TRUE(iter_video_product_groups(dir / "file.jpg").empty());

  // A link back up the tree is not entered; a link to a photo counts.
  TempDir loop;
  touch(loop, "p/1.jpg");
  // The link points at the root that contains it. Following it would reach p again through p/back,
  // without end.
  fs::create_directory_symlink(loop.path(), loop / "p/back");
  fs::create_symlink(loop / "p/1.jpg", loop / "p/2.jpg");
  const auto groups = iter_video_product_groups(loop.path());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(names(groups[0].ordered), (std::vector<std::string>{"1.jpg", "2.jpg"}));
}

// Run as another user when the tests run as root, who reads every folder.
TEST(VideoGroupsTest, UnreadableFolderIsSkippedWithOneLine) {
  TempDir dir{TempDir::ForOtherUsers{}};
  touch(dir, "ok/1.jpg");
  touch(dir, "locked/1.jpg");
  // Another user needs the read right to list this folder and the execute right to reach the photo
  // inside it.
  fs::permissions(dir / "ok", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "ok/1.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(dir / "locked", fs::perms::none);
  // The callback reports through a number, which the check at the end turns into a reason.
  const int outcome = testing::with_permissions_binding([&] {
    std::vector<std::string> lines;
    const auto groups = iter_video_product_groups(dir.path(), [&](const std::string& l) { lines.push_back(l); });
    if (groups.size() != 1 || groups[0].prefix != "ok") return 1;
    if (lines.size() != 1) return 2;
    return lines[0].find("无法读取文件夹，已跳过：") != std::string::npos ? 0 : 3;
  });
  // The rights come back before the check, so the folder can be opened and removed again whatever
  // the outcome.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_EQ(outcome, 0) << "1: not the one readable group, 2: not one line, 3: the line's wording";
}

TEST(VideoGroupsTest, FilenameParts) {
  struct Case {
    std::string name;
    std::optional<VideoFilenameParts> parts;
  };
  // The split is at the last hyphen, so a-b-3 keeps "a-b". The number stays a text: leading zeros
  // go, but 000 keeps one, full-width digits become plain ones, and thirty digits survive although
  // no 64-bit integer could hold them. An empty prefix, no digits or a letter after them gives no
  // parts.
  const std::vector<Case> cases = {
      {"a-b-3.jpg", VideoFilenameParts{"a-b", "3"}},
      {"x-007.png", VideoFilenameParts{"x", "7"}},
      {"x-000.png", VideoFilenameParts{"x", "0"}},
      {"包-０１.jpg", VideoFilenameParts{"包", "1"}},
      {"n-123456789012345678901234567890.jpg", VideoFilenameParts{"n", "123456789012345678901234567890"}},
      {"abc.jpg", std::nullopt},
      {"abc-.jpg", std::nullopt},
      {"-3.jpg", std::nullopt},
      {"a-3b.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_filename_parts(fs::u8path(c.name)), c.parts);
  }
}

}  // namespace
}  // namespace kestrune
