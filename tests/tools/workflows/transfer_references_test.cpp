// The garment transfer's reference folder: names pick roles, the other
// pictures fill the free roles in natural order, and a folder that cannot
// serve is refused with the sentence the launch shows.
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"
#include "tools/workflows/transfer_references.h"

namespace kestrune::tools::transfer_pipeline {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// The roles as "role=file name" in role order, or the refusal's sentence.
std::string outcome(const fs::path& folder) {
  // Joins the roles in the order the result yields them, which the expected strings show to be
  // alphabetical: back, detail, front, left, right. Only file names go into the string, so the
  // folder of each path is checked separately.
  try {
    std::string out;
    for (const auto& [role, path] : references(folder)) {
      EXPECT_EQ(path.parent_path(), folder);
      out += (out.empty() ? "" : " ") + role + "=" + path.filename().string();
    }
    return out;
  } catch (const Error& e) {
    return e.message();
  }
}

// Expected whenever no picture is left for the front, be it an empty folder, one with only a back,
// or one with only unlisted suffixes.
constexpr const char* kNoFront = "参考图文件夹缺少可用正面图片：支持正面.jpg或按文件名顺序识别1.jpg、2.jpg等";

TEST(TransferReferences, RolesByNameAndByNaturalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string expected;
  };
  // Free roles are filled in the order front, back, left, right, detail. With 1.png to 6.png that
  // gives 1 to 5 one role each and leaves 6 out. Names with a role word are placed first, so in
  // the a, 正面, b case a.jpg becomes the back. FRONT sorts before 正面, which is why the duplicate
  // message names 正面.
  const std::vector<Case> cases = {
      {"English names in any case, the rest fills the next free role",
       {"Front.JPG", "back.png", "IMG_7.jpg"},
       "back=back.png front=Front.JPG left=IMG_7.jpg"},
      {"numbers in natural order", {"2.jpg", "10.jpg", "1.jpg"}, "back=2.jpg front=1.jpg left=10.jpg"},
      {"full-width digits count by value", {"图２.png", "图１０.png", "图１.png"},
       "back=图２.png front=图１.png left=图１０.png"},
      {"Chinese names, 反面 is the back", {"正面.webp", "反面.tif", "左侧.bmp", "右侧.tiff", "细节.jpeg"},
       "back=反面.tif detail=细节.jpeg front=正面.webp left=左侧.bmp right=右侧.tiff"},
      {"a named front leaves the first free role to the others", {"a.jpg", "正面.jpg", "b.jpg"},
       "back=a.jpg front=正面.jpg left=b.jpg"},
      {"more pictures than roles: the rest is ignored", {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png"},
       "back=2.png detail=5.png front=1.png left=3.png right=4.png"},
      {"a word with a blank after it is no word", {"正面 1.jpg", "front .png"},
       "back=正面 1.jpg front=front .png"},
      {"only a back", {"背面.jpg"}, kNoFront},
      {"unlisted suffixes never count", {"front.gif", "正面.txt", "x.jpg.bak"}, kNoFront},
      {"the later of two fronts is named, in its own case", {"正面.jpg", "FRONT.png"},
       "同一用途存在多张参考图：正面"},
      {"two backs", {"back.jpg", "背面.png"}, "同一用途存在多张参考图：背面"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that files of an earlier case cannot fill a role.
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "x");
    EXPECT_EQ(outcome(dir.path()), c.expected);
  }
}

TEST(TransferReferences, FoldersThatCannotServe) {
  TempDir dir;
  // No path, a missing folder and a plain file in place of a folder all get the same sentence; an
  // existing but empty folder gets the one about the missing front.
  EXPECT_EQ(outcome(""), "请选择参考图文件夹");
  EXPECT_EQ(outcome(dir / "missing"), "请选择参考图文件夹");
  write_file(dir / "file.jpg", "x");
  EXPECT_EQ(outcome(dir / "file.jpg"), "请选择参考图文件夹");
  fs::create_directories(dir / "empty");
  EXPECT_EQ(outcome(dir / "empty"), kNoFront);
}

TEST(TransferReferences, SubfoldersAndLinksAreNotPictures) {
  TempDir outside;
  write_file(outside / "正面.jpg", "x");
  TempDir dir;
  fs::create_directories(dir / "refs" / "正面.jpg");  // a folder with a picture's name
  write_file(dir / "refs" / "正面.jpg" / "1.jpg", "x");
  // The link leads to a regular file and has a front name, so it would become the front if links
  // were followed.
  fs::create_symlink(outside / "正面.jpg", dir / "refs" / "front.jpg");
  fs::create_directory_symlink(outside.path(), dir / "refs" / "2.jpg");
  EXPECT_EQ(outcome(dir / "refs"), kNoFront);
  write_file(dir / "refs" / "背面.png", "x");
  write_file(dir / "refs" / "9.png", "x");
  // 9.png becomes the front only because nothing else counts: 2.jpg would sort before it, and
  // 正面.jpg or front.jpg would claim the role by name.
  EXPECT_EQ(outcome(dir / "refs"), "back=背面.png front=9.png");
}

}  // namespace
}  // namespace kestrune::tools::transfer_pipeline
