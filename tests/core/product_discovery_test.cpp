/*
 * Checks image listing and product grouping against small folder trees built on disk. A test fills
 * a temporary folder, usually through make_tree, calls list_images or discover_product_groups, and
 * turns the returned paths back into text relative to the input folder. The text helpers keep the
 * order they receive, so a comparison checks order as well as content. Markers, links, permissions
 * and recorded outputs are set up before the call, because they decide which folders and files
 * count.
 */
#include "core/product_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/output_registry.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::with_permissions_binding;

// Makes files (and, for names ending in "/", empty folders) below `root`.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (!e.empty() && e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      // The parent chain comes first, so "a/b/p_1.jpg" needs no entries of its own for "a" and
      // "a/b". An existing folder is no error here, so entries may share a parent.
      fs::create_directories((root / e).parent_path());
      write_file(root / e, "");
    }
  }
}

// Works on the path text alone and resolves no links, so a file listed through a link keeps the
// name it was listed under. "input/S/s.jpg" against "input" gives "S/s.jpg".
std::string rel(const fs::path& p, const fs::path& root) { return p.lexically_relative(root).string(); }

// Keeps order and repeats, so a comparison also fails when a file is listed twice or in the wrong
// place.
std::vector<std::string> rels(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(rel(p, root));
  return out;
}

// "name{base_stem}[photo, photo]" per product, photos relative to `root`.
std::string describe(const std::vector<ProductGroup>& groups, const fs::path& root) {
  std::string out;
  for (const auto& g : groups) {
    out += g.name;
    // The stem appears only where it differs from the name: folder "Red Shoe" with shoe_1.jpg and
    // shoe_2.jpg gives "Red Shoe{shoe}[...]", while photos r_1.jpg and r_2.jpg of the input itself
    // give plain "r[...]".
    if (g.base_stem != g.name) out += "{" + g.base_stem + "}";
    out += "[";
    for (size_t i = 0; i < g.images.size(); ++i) out += (i ? ", " : "") + rel(g.images[i], root);
    // Each group ends in a blank, which is why expected texts do too. No groups at all give an
    // empty string.
    out += "] ";
  }
  return out;
}

TEST(ListImages, QualifyingFilesInNameOrder) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  // The entries that must drop out are a text file, a bare ".png" (a name without extension), a
  // folder called x.jpg, a name ending in a dot, a .jfif file and a photo one level down. The
  // order ignores case ("a.png" before "B.jpg") and compares digits as characters, so "img10"
  // comes before "img2".
  make_tree(dir, {"B.jpg", "a.png", "img10.jpg", "img2.JPG", "note.txt", ".png", "x.jpg/", "photo.png.", "photo.jfif",
                  "._photo.jpg", "c.WebP", "d.jpeg", "deep/e.jpg"});
  // The target lies outside the listed folder, so it can only show up as link.png.
  write_file(tmp / "target.png", "");
  fs::create_symlink(tmp / "target.png", dir / "link.png");         // a link to a file counts
  fs::create_symlink(tmp / "missing.png", dir / "dead.png");        // a broken link is no file
  fs::create_directory_symlink(dir / "x.jpg", dir / "folder.jpg");  // nor is a link to a folder

  EXPECT_EQ(rels(list_images(dir), dir), (std::vector<std::string>{"._photo.jpg", "a.png", "B.jpg", "c.WebP", "d.jpeg",
                                                                   "img10.jpg", "img2.JPG", "link.png"}));
  // A trailing separator names the same folder.
  EXPECT_EQ(list_images(dir.string() + "/"), list_images(dir));
}

TEST(ListImages, EmptyForMissingOrMarkedFolders) {
  TempDir tmp;
  // The marker counts by its name, whether it is a file or a folder, and it also silences the
  // folders below it. "plain" is the control that shows an unmarked folder is listed.
  make_tree(tmp.path(), {"plain/a.jpg", "marked/a.jpg", "marked/.qvrn_unfinished", "marked/below/b.jpg",
                         "dirmark/a.jpg", "dirmark/.qvrn_unfinished/"});
  struct Case {
    std::string folder;
    size_t expected;
  };
  for (const auto& c : std::vector<Case>{{"plain", 1}, {"missing", 0}, {"marked", 0}, {"marked/below", 0}, {"dirmark", 0}}) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(list_images(tmp / c.folder).size(), c.expected);
  }
}

TEST(ListImages, ExcludedKeysAreSkippedWhateverThePathAndOnlyInTheirCase) {
  TempDir tmp;
  // Needs a file system that tells case apart; elsewhere the first two names would be a single
  // file.
  make_tree(tmp / "Real", {"Out_1.PNG", "out_1.png", "keep.jpg"});
  fs::create_directory_symlink(tmp / "Real", tmp / "via");
  // The "./" makes the spelling differ from the listed path, so a match proves that normalized
  // keys are compared and not raw path text.
  const PathKeySet excluded = {normalized_path_key(tmp / "Real" / "./Out_1.PNG")};
  const std::vector<std::string> kept = {"keep.jpg", "out_1.png"};
  EXPECT_EQ(rels(list_images(tmp / "Real", excluded), tmp / "Real"), kept);
  // Listed through a link to the folder, the file still has its one key.
  EXPECT_EQ(rels(list_images(tmp / "via", excluded), tmp / "via"), kept);
}

// A missing folder gives an empty list, but a path that exists and is no folder is an error.
TEST(ListImages, FolderThatIsAFileFails) {
  TempDir tmp;
  write_file(tmp / "f.jpg", "");
  EXPECT_THROW(list_images(tmp / "f.jpg"), fs::filesystem_error);
}

TEST(DiscoverProductGroups, ModesTable) {
  struct Case {
    std::string label;
    std::vector<std::string> tree;
    std::string mode;
    // With 3, r_1.jpg and r_2.jpg become one product "r"; with 1 they become two products named
    // "r_1" and "r_2".
    long long max_refs;
    std::string expected;
  };
  const std::string AUTO = "自动识别", PER_IMAGE = "每张图片一个产品", PER_SUB = "每个子文件夹一组产品",
                    RECURSIVE = "递归扫描全部图片";
  // Photos sit both in the input and in a subfolder, so the result shows which of the two a mode
  // reads.
  const std::vector<std::string> root_and_sub = {"r_1.jpg", "r_2.jpg", "S/s.jpg"};
  const std::vector<std::string> two_deep = {"a/b/p_1.jpg", "a/b/p_2.jpg"};
  // Folder "a" has a photo of its own, so auto leaves the two in "a/b" out.
  const std::vector<std::string> deep_and_mid = {"a/b/p_1.jpg", "a/b/p_2.jpg", "a/m.jpg"};
  const std::vector<std::string> marked_root = {".qvrn_unfinished", "r.jpg", "S/s.jpg"};
  // T is an unmarked sibling: only S and what lies below it may disappear.
  const std::vector<std::string> marked_sub = {"r.jpg", "S/.qvrn_unfinished", "S/s.jpg", "S/deeper/d.jpg", "T/t.jpg"};
  const std::vector<std::string> only_marked_sub = {"S/.qvrn_unfinished", "S/s.jpg", "S/deeper/d.jpg"};
  // Both folders yield a product "A", and the two must not be merged. "y" is created first but "X"
  // is expected first.
  const std::vector<std::string> two_folders = {"y/A_1.jpg", "y/A_2.jpg", "X/A_1.jpg", "X/A_2.jpg"};
  const std::vector<std::string> sub_several = {"Red Shoe/1.jpg", "Red Shoe/2.jpg"};
  const std::vector<std::string> sub_one = {"Red Shoe/shoe_1.jpg", "Red Shoe/shoe_2.jpg"};
  const std::vector<std::string> path_text_order = {"a/b/q.jpg", "a-x/p.jpg"};

  // The auto rows show the fallback: photos directly in subfolders, else the input's own, else
  // those deeper down. A subfolder with one group lends it the folder name and keeps the stem;
  // with several groups the names are numbered and the stem equals the name.
  const std::vector<Case> cases = {
      {"auto prefers subfolders", root_and_sub, AUTO, 3, "S{s}[S/s.jpg] "},
      {"per subfolder", root_and_sub, PER_SUB, 3, "S{s}[S/s.jpg] "},
      {"unknown mode acts as auto", root_and_sub, "别的", 3, "S{s}[S/s.jpg] "},
      {"empty mode acts as auto", root_and_sub, "", 3, "S{s}[S/s.jpg] "},
      {"per image uses own photos", root_and_sub, PER_IMAGE, 3, "r[r_1.jpg, r_2.jpg] "},
      {"per image, one photo each", root_and_sub, PER_IMAGE, 1, "r_1[r_1.jpg] r_2[r_2.jpg] "},
      {"recursive", root_and_sub, RECURSIVE, 3, "r[r_1.jpg, r_2.jpg] s[S/s.jpg] "},
      {"auto with only empty subfolders", {"r_1.jpg", "r_2.jpg", "empty/", "empty2/deeper/"}, AUTO, 3,
       "r[r_1.jpg, r_2.jpg] "},
      {"auto, photos two levels down", two_deep, AUTO, 3, "p[a/b/p_1.jpg, a/b/p_2.jpg] "},
      {"per image falls back to the tree", two_deep, PER_IMAGE, 3, "p[a/b/p_1.jpg, a/b/p_2.jpg] "},
      {"auto, the subfolder's own photos only", deep_and_mid, AUTO, 3, "a{m}[a/m.jpg] "},
      {"marked input, auto", marked_root, AUTO, 3, ""},
      {"marked input, per image", marked_root, PER_IMAGE, 3, ""},
      {"marked input, recursive", marked_root, RECURSIVE, 3, ""},
      {"marked subfolder, auto", marked_sub, AUTO, 3, "T{t}[T/t.jpg] "},
      {"marked subfolder, recursive", marked_sub, RECURSIVE, 3, "r[r.jpg] t[T/t.jpg] "},
      {"only a marked subfolder", only_marked_sub, AUTO, 3, ""},
      {"recursive, same names in two folders", two_folders, RECURSIVE, 3, "A[X/A_1.jpg, X/A_2.jpg] A[y/A_1.jpg, y/A_2.jpg] "},
      {"subfolder giving one group", sub_one, AUTO, 3, "Red Shoe{shoe}[Red Shoe/shoe_1.jpg, Red Shoe/shoe_2.jpg] "},
      {"subfolder giving several groups", sub_several, PER_SUB, 3,
       "Red Shoe_1[Red Shoe/1.jpg] Red Shoe_2[Red Shoe/2.jpg] "},
      // Folders of the whole tree sort by their full path text: "-" before "/".
      {"recursive folder order", path_text_order, RECURSIVE, 3, "p[a-x/p.jpg] q[a/b/q.jpg] "},
      {"subfolder order is name order", {"b/x.jpg", "A/y.jpg", "a-x/z.jpg"}, AUTO, 3,
       "A{y}[A/y.jpg] a-x{z}[a-x/z.jpg] b{x}[b/x.jpg] "},
      {"hidden files and folders count", {".h/._a.jpg"}, AUTO, 3, "h{a}[.h/._a.jpg] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case keeps one tree from leaking into the next.
    TempDir tmp;
    const fs::path input = tmp / "input";
    fs::create_directories(input);
    make_tree(input, c.tree);
    EXPECT_EQ(describe(discover_product_groups(input, c.mode, c.max_refs), input), c.expected);
  }
}

TEST(DiscoverProductGroups, MissingInputAndMarkerAbove) {
  TempDir tmp;
  // The marker sits in the parent of the input, so the search for it has to go up beyond the
  // folder that was passed in.
  make_tree(tmp.path(), {"gathered/.qvrn_unfinished", "gathered/input/a.jpg", "gathered/input/S/b.jpg"});
  for (const char* mode : {"自动识别", "每张图片一个产品", "每个子文件夹一组产品", "递归扫描全部图片"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(discover_product_groups(tmp / "missing", mode, 3).empty());
    EXPECT_TRUE(discover_product_groups(tmp / "gathered" / "input", mode, 3).empty());
  }
}

TEST(DiscoverProductGroups, LinkedSubfolderIsListedButNotWalked) {
  TempDir tmp;
  const fs::path input = tmp / "input";
  make_tree(tmp.path(), {"elsewhere/e.jpg", "elsewhere/deeper/d.jpg", "input/r.jpg"});
  // The auto mode lists photos directly inside the link. The recursive walk does not enter it, and
  // "deeper/d.jpg" shows up in neither.
  fs::create_directory_symlink(tmp / "elsewhere", input / "L");
  EXPECT_EQ(describe(discover_product_groups(input, "自动识别", 3), input), "L{e}[L/e.jpg] ");
  EXPECT_EQ(describe(discover_product_groups(input, "递归扫描全部图片", 3), input), "r[r.jpg] ");
}

TEST(DiscoverProductGroups, ExcludedOutputsAreSkippedInEveryView) {
  TempDir tmp;
  const fs::path input = tmp / "input";
  make_tree(input, {"p_1.jpg", "p_2.jpg", "S/s_1.jpg", "S/s_2.jpg", "S/out/p_1_1.png"});
  // An output recorded once stays excluded, also when a new file later takes
  // its name after the first was deleted.
  record_generated_output(input, input / "S" / "out" / "p_1_1.png");
  record_generated_output(input, input / "p_2.jpg");
  fs::remove(input / "p_2.jpg");
  write_file(input / "p_2.jpg", "new");
  const PathKeySet excluded = load_generated_output_registry(input);
  // Both records must be there first, or the checks below would fail for another reason.
  ASSERT_EQ(excluded.size(), 2u);

  // Exclusion comes before grouping: with p_2.jpg gone, p_1.jpg stands alone and keeps its whole
  // stem "p_1" as its name.
  EXPECT_EQ(describe(discover_product_groups(input, "递归扫描全部图片", 3, excluded), input),
            "p_1[p_1.jpg] s[S/s_1.jpg, S/s_2.jpg] ");
  EXPECT_EQ(describe(discover_product_groups(input, "每张图片一个产品", 3, excluded), input), "p_1[p_1.jpg] ");
  // Without the set everything is back, so discovery does not consult the registry by itself.
  EXPECT_EQ(describe(discover_product_groups(input, "递归扫描全部图片", 3), input),
            "p[p_1.jpg, p_2.jpg] s[S/s_1.jpg, S/s_2.jpg] p_1_1[S/out/p_1_1.png] ");
}

TEST(DiscoverProductGroups, UnlistableFolders) {
  TempDir tmp{TempDir::ForOtherUsers{}};
  write_file(tmp / "file.jpg", "");
  EXPECT_THROW(discover_product_groups(tmp / "file.jpg", "自动识别", 1), fs::filesystem_error);

  const fs::path input = tmp / "input";
  make_tree(input, {"S/s.jpg", "S/deep/d.jpg", "S/deep/x.jpg"});
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  // A deeper folder that cannot be listed is skipped...
  fs::permissions(input / "S" / "deep", fs::perms::none);
  // The comparison runs inside the callback and only a number comes out: 0 for the expected text,
  // 1 for anything else.
  EXPECT_EQ(with_permissions_binding([&] {
              return describe(discover_product_groups(input, "递归扫描全部图片", 1), input) == "s[S/s.jpg] " ? 0 : 1;
            }),
            0);
  // ...an immediate subfolder that cannot be listed fails the call, unless it
  // is a marked folder, which is never read.
  fs::permissions(input / "S" / "deep", fs::perms::owner_all);
  // Execute without read: the folder cannot be listed, but a file in it can still be reached by
  // its name. That is how the marker below is found.
  fs::permissions(input / "S", fs::perms::owner_exec | fs::perms::others_exec);
  // 0 means no products, 1 some products, 2 a file system error.
  auto outcome = [&] {
    try {
      return discover_product_groups(input, "自动识别", 1).empty() ? 0 : 1;
    } catch (const fs::filesystem_error&) {
      return 2;
    }
  };
  EXPECT_EQ(with_permissions_binding(outcome), 2);
  // The owner needs write access again to put the marker in.
  fs::permissions(input / "S", fs::perms::owner_all);
  write_file(input / "S" / ".qvrn_unfinished", "");
  fs::permissions(input / "S", fs::perms::owner_exec | fs::perms::others_exec);
  // The same permissions now give 0 and not 2, so the marker is looked for before the folder is
  // listed.
  EXPECT_EQ(with_permissions_binding(outcome), 0);
  // Removing a tree has to list its folders, so access is restored before the test ends.
  fs::permissions(input / "S", fs::perms::owner_all);
}

}  // namespace
}  // namespace kestrune
