/*
 * Runs the name search on small temporary trees and checks what it leaves on disk: matched images
 * copied into a dated result folder, a CSV report and, when names stay unmatched, a list of them.
 * Several tests use the progress callback as a hook, setting the stop flag or changing the tree
 * from inside it, so they depend on records arriving synchronously at known points, such as the
 * hundredth scanned image. The helpers that throttle records, pick the result folder, number and
 * copy files and find the desktop are also tested on their own.
 */
#include "tools/namesearch/name_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <vector>
#include <set>

#include "platform/platform_error.h"
#include "support/test_support.h"
#include "tools/documents/name_list.h"

namespace kestrune::tools::namesearch {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;
using std::chrono::year_month_day;
namespace chr = std::chrono;

const year_month_day DAY{chr::year{2026}, chr::month{3}, chr::day{7}};

// The default bytes are no real image, so a file counts as one here by its name alone.
void put(const fs::path& root, const std::string& rel, const std::string& bytes = "img") {
  const fs::path p = root / fs::u8path(rel);
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// Directory iteration has no defined order, so the names are sorted for comparison. Dot files are
// included, which lets a test see the marker.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Source tree and desktop lie side by side, which keeps results out of the tree being searched.
// tmp must stay the first member: src and desk are initialised from it, in declaration order.
struct Search {
  TempDir tmp;
  fs::path src = tmp / "src";
  fs::path desk = tmp / "desk";
  Search() {
    fs::create_directories(src);
    fs::create_directories(desk);
  }
  // Overwrites desktop and date in the caller's options, so a test that needs another desktop has
  // to call find_and_copy itself.
  NameSearchResult run(const std::string& list, NameSearchOptions o = {}) {
    o.desktop = desk;
    o.date = DAY;
    return find_and_copy(src.string(), list, o);
  }
  std::string s(const std::string& rel) const { return (src / fs::u8path(rel)).string(); }
};

// The report rows after the header, with the mark, CR LF and quoting checked
// byte for byte.
TEST(FindAndCopy, ExactModeWalksInOrderSkipsLinksAndMarkedFoldersAndWritesTheReport) {
  Search t;
  put(t.src, "b.jpg");
  put(t.src, "A.jpg");
  put(t.src, "a.png");
  put(t.src, "note.txt");
  // A bare .jpg has no stem and photo.jpg.txt ends in .txt; neither is part of the scanned count
  // of 7.
  put(t.src, ".jpg");
  put(t.src, "photo.jpg.txt");
  // Exact mode still ignores case: ABC in the list matches both b/ABC.png and A/abc.JPG. The
  // differing bytes show which source each copy came from.
  put(t.src, "b/ABC.png", "two");
  put(t.src, "A/abc.JPG", "one");
  put(t.src, "a/x.HEIC");
  put(t.src, ".hidden/ghost.jpg");
  put(t.src, "old/ghost.jpg");
  // The marker shuts out the whole folder, deeper levels included: either ghost.jpg below old
  // would raise found above 4.
  put(t.src, "old/" + std::string(documents::MARKER), "QVRN document image search v1");
  put(t.src, "old/deeper/ghost.jpg");
  fs::create_directories(t.tmp / "outside");
  put(t.tmp / "outside", "ghost.jpg");
  // Following the folder link would add a second ghost hit. The file link equals no listed name,
  // so only the scanned count would reveal it.
  fs::create_directory_symlink(t.tmp / "outside", t.src / "linked");
  fs::create_symlink(t.tmp / "outside" / "ghost.jpg", t.src / "ghost_link.jpg");

  std::vector<NameSearchProgress> seen;
  NameSearchOptions o;
  o.progress = [&](const NameSearchProgress& p) { seen.push_back(p); };
  // Line breaks and commas both separate names, while the quotes keep the comma in x,y, which
  // gives 5 names.
  const NameSearchResult r = t.run("ABC\nghost\nnothing, \"x,y\"\nb", o);

  // Images: A.jpg a.png b.jpg, A/abc.JPG, a/x.HEIC, b/ABC.png, .hidden/ghost.jpg.
  EXPECT_EQ(r.scanned, 7u);
  // found counts images and matched counts names: ABC has two images, ghost and b one each, so 4
  // images answer 3 names.
  EXPECT_EQ(r.found, 4u);
  EXPECT_EQ(r.copied, 4u);
  EXPECT_EQ(r.matched, 3u);
  EXPECT_EQ(r.total_names, 5u);
  EXPECT_EQ(r.missing, (std::vector<std::string>{"nothing", "x,y"}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.scan_complete);
  ASSERT_TRUE(r.folder);
  const fs::path out = fs::u8path(*r.folder);
  EXPECT_EQ(out, t.desk / "2026-03-07");
  EXPECT_EQ(read_file(out / std::string(documents::MARKER)), "QVRN document image search v1");
  EXPECT_EQ(read_file(out / "abc.JPG"), "one");
  EXPECT_EQ(read_file(out / "ABC.png"), "two");
  const std::string csv = read_file(out / fs::u8path(std::string(REPORT_NAME)));
  // Rows follow the walk: a folder's own images come before its subfolders, so b.jpg leads, then
  // .hidden, A and b. Names without a hit follow in list order with empty path and copy fields.
  EXPECT_EQ(csv, "\xEF\xBB\xBF匹配名称,原图片路径,复制后的文件名,结果\r\n"
                 "b," + t.s("b.jpg") + ",b.jpg,已复制\r\n"
                 "ghost," + t.s(".hidden/ghost.jpg") + ",ghost.jpg,已复制\r\n"
                 "ABC," + t.s("A/abc.JPG") + ",abc.JPG,已复制\r\n"
                 "ABC," + t.s("b/ABC.png") + ",ABC.png,已复制\r\n"
                 "nothing,,,未找到\r\n"
                 "\"x,y\",,,未找到\r\n");
  // The missing list is plain text, not CSV: x,y stays unquoted, and no line break follows the
  // last name.
  EXPECT_EQ(read_file(out / fs::u8path(std::string(MISSING_NAME))), "\xEF\xBB\xBFnothing\r\nx,y");
  // Fewer than 100 images: the scan offers nothing, the copy's first record passes.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().stage, "copy");
  EXPECT_EQ(seen.front().copied, 1u);
  EXPECT_EQ(seen.front().total, 4u);
}

TEST(FindAndCopy, ContainsModeGivesEveryHitInListOrderAndCopiesOnce) {
  Search t;
  put(t.src, "A123.jpg");
  put(t.src, "zzz.jpg");
  NameSearchOptions o;
  o.contains = true;
  // A123 contains both A12 and A1, so one image answers two names, and Q alone is missing.
  NameSearchResult r = t.run("A12\nA1\nQ", o);
  EXPECT_EQ(r.found, 1u);
  EXPECT_EQ(r.matched, 2u);
  ASSERT_TRUE(r.folder);
  const std::string csv = read_file(fs::u8path(*r.folder) / fs::u8path(std::string(REPORT_NAME)));
  // Both names share one row, joined by a full-width semicolon. The leading CR LF pins the match
  // to the start of a row.
  EXPECT_NE(csv.find("\r\nA12；A1," + t.s("A123.jpg") + ",A123.jpg,已复制\r\n"), std::string::npos) << csv;
  EXPECT_EQ(entries(fs::u8path(*r.folder)).size(), 4u);  // marker, copy, report, missing list

  // The same image matches nothing exactly; no folder is made.
  const NameSearchResult exact = t.run("A12\nA1");
  EXPECT_FALSE(exact.folder);
  EXPECT_EQ(exact.missing, (std::vector<std::string>{"A12", "A1"}));
  EXPECT_EQ(entries(t.desk), std::vector<std::string>{"2026-03-07"});
}

TEST(FindAndCopy, InputErrorsComeBeforeAnyWork) {
  Search t;
  // The name list is empty as well, yet the folder message is expected, so the source has to be
  // checked before the list.
  for (const std::string& source : {std::string(), (t.tmp / "nope").string()}) {
    try {
      find_and_copy(source, "");
      FAIL();
    } catch (const documents::NameListError& e) {
      EXPECT_STREQ(e.what(), "请选择有效的图片搜索文件夹");
    }
  }
  EXPECT_THROW(t.run("  \n"), documents::NameListError);
  NameSearchOptions o;
  o.desktop = t.tmp / "missing_desk";
  put(t.src, "a.jpg");
  try {
    // Called directly because run would replace the missing desktop with the one that exists.
    find_and_copy(t.src.string(), "a", o);
    FAIL();
  } catch (const platform::PlatformError& e) {
    EXPECT_STREQ(e.what(), "桌面目录不存在或无法访问");
  }
}

TEST(FindAndCopy, StopFromTheFirstScanRecordEndsWithoutAFolder) {
  Search t;
  for (int i = 0; i < 250; ++i) put(t.src, fmt::format("d/{:03}.jpg", i));
  std::atomic<bool> stop{false};
  NameSearchOptions o;
  o.stop = &stop;
  int calls = 0;
  // The first record comes at 100 images. Setting stop here must end the walk before another image
  // is counted, so scanned stays at 100 of 250.
  o.progress = [&](const NameSearchProgress& p) {
    ++calls;
    EXPECT_EQ(p.stage, "scan");
    stop = true;
  };
  const NameSearchResult r = t.run("000\n001", o);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.scanned, 100u);
  EXPECT_EQ(r.found, 2u);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.scan_complete);
  // Both names turned up within the first 100 images, so nothing is missing; the hits are still
  // not copied.
  EXPECT_TRUE(r.missing.empty());
  EXPECT_FALSE(r.folder);
  EXPECT_TRUE(entries(t.desk).empty());
}

TEST(FindAndCopy, StopWhileCopyingKeepsTheReportAndTheMissingList) {
  Search t;
  put(t.src, "a.jpg");
  put(t.src, "b.jpg");
  std::atomic<bool> stop{false};
  NameSearchOptions o;
  o.stop = &stop;
  // The flag is set once a.jpg has been copied and must be noticed before b.jpg is.
  o.progress = [&](const NameSearchProgress& p) {
    if (p.stage == "copy") stop = true;
  };
  const NameSearchResult r = t.run("a\nb\nc", o);
  EXPECT_EQ(r.copied, 1u);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.scan_complete);
  // b was found but not copied, so it is not missing and gets no report row either; the report
  // holds only a and c.
  EXPECT_EQ(r.missing, std::vector<std::string>{"c"});
  const fs::path out = fs::u8path(*r.folder);
  EXPECT_EQ(read_file(out / fs::u8path(std::string(REPORT_NAME))),
            "\xEF\xBB\xBF匹配名称,原图片路径,复制后的文件名,结果\r\na," + t.s("a.jpg") + ",a.jpg,已复制\r\nc,,,未找到\r\n");
  EXPECT_TRUE(fs::exists(out / fs::u8path(std::string(MISSING_NAME))));
}

TEST(FindAndCopy, AFailedCopyIsAReportRowAndAnErrorAndTheNextImageIsCopied) {
  Search t;
  put(t.src, "a.jpg");
  put(t.src, "b.jpg");
  put(t.src, "c.jpg");
  NameSearchOptions o;
  o.progress = [&](const NameSearchProgress& p) {
    // Runs after a.jpg is copied and before b.jpg is read. Should a later record still say 1
    // copied, removing the absent file again just returns false.
    if (p.stage == "copy" && p.copied == 1) fs::remove(t.src / "b.jpg");
  };
  const NameSearchResult r = t.run("a\nb\nc", o);
  EXPECT_EQ(r.copied, 2u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "失败：b.jpg · 无法复制到结果文件夹（错误代码：E-FILE-MISSING）");
  const fs::path out = fs::u8path(*r.folder);
  // Each name had a hit, so there is no missing list, and the failed copy leaves no partial file.
  EXPECT_EQ(entries(out), (std::vector<std::string>{".qvrn_image_search", "a.jpg", "c.jpg", "查找结果.csv"}));
  // A failed row keeps the source path but has an empty copy name.
  EXPECT_NE(read_file(out / fs::u8path(std::string(REPORT_NAME))).find("\r\nb," + t.s("b.jpg") + ",,复制失败\r\nc,"),
            std::string::npos);
}

// Root reads every folder, so the unreadable one is a folder that became a
// file after its parent was listed.
TEST(FindAndCopy, AFolderThatCannotBeListedBecomesAnErrorAndTheWalkGoesOn) {
  Search t;
  // Exactly 100 images in a, walked before b, trigger the scan record while b is already listed by
  // its parent but not yet opened.
  for (int i = 0; i < 100; ++i) put(t.src, fmt::format("a/{:03}.jpg", i));
  put(t.src, "b/x.jpg");
  put(t.src, "c/hit.jpg");
  NameSearchOptions o;
  o.progress = [&](const NameSearchProgress& p) {
    if (p.stage != "scan") return;
    fs::remove_all(t.src / "b");
    write_file(t.src / "b", "not a folder");
  };
  const NameSearchResult r = t.run("hit", o);
  ASSERT_EQ(r.errors.size(), 1u);
  // rfind from position 0 tests for a prefix, so the error code itself is left open.
  EXPECT_EQ(r.errors[0].rfind("失败：" + t.s("b") + " · 无法读取该文件夹（错误代码：", 0), 0u) << r.errors[0];
  // 100 images from a plus c/hit.jpg; b/x.jpg was gone before it could be counted.
  EXPECT_EQ(r.scanned, 101u);
  EXPECT_EQ(r.copied, 1u);
}

// The longest Chinese name Linux stores: 83 characters and ".jpeg", 254 bytes.
// Its second copy cannot keep all 83 and stay within 255 bytes.
TEST(FindAndCopy, ASecondRunOfTheDayNumbersItsFolderAndLongNamesStayWithinTheLimit) {
  Search t;
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "图";
  put(t.src, "one/" + stem + ".jpeg", "1");
  put(t.src, "two/" + stem + ".jpeg", "2");
  fs::create_directory(t.desk / "2026-03-07");
  const NameSearchResult r = t.run(stem);
  ASSERT_TRUE(r.folder);
  EXPECT_EQ(fs::u8path(*r.folder), t.desk / "2026-03-07_2");
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.copied, 2u);
  const fs::path out = fs::u8path(*r.folder);
  EXPECT_EQ(read_file(out / fs::u8path(stem + ".jpeg")), "1");
  // Keeping all 83 characters would take 249 + 7 = 256 bytes. Dropping one whole character gives
  // 246 + 7 = 253 without splitting a UTF-8 sequence.
  const std::string second = stem.substr(0, 82 * 3) + "_2.jpeg";
  EXPECT_EQ(numbered_copy_name(stem + ".jpeg", 2), second);
  EXPECT_EQ(read_file(out / fs::u8path(second)), "2");
}

TEST(ProgressThrottle, DropsARecordOfTheSameStageWithinATenthOfASecond) {
  // The throttle reads time through the injected function, so the test moves the clock by hand
  // instead of sleeping.
  double now = 0.0;
  std::vector<std::string> passed;
  ProgressThrottle t([&](const NameSearchProgress& p) { passed.push_back(fmt::format("{}{}", p.stage, p.scanned + p.copied)); },
                     [&] { return now; });
  // The times used are multiples of 1/16, which a double holds exactly, so rounding cannot sway
  // the comparisons.
  struct Step {
    double at;
    const char* stage;
    std::size_t n;
    bool passes;
  };
  const Step steps[] = {
      {0.0625, "scan", 100, true},  // first record: "no stage" before it
      {0.125, "scan", 200, false},  // 0.0625 s later
      {0.25, "scan", 300, true},    // 0.125 s after the last one let through
      {0.3125, "copy", 1, true},    // a new stage always passes
      {0.375, "copy", 2, false},
      {0.375, "scan", 400, true},
  };
  for (const Step& s : steps) {
    now = s.at;
    NameSearchProgress p{.stage = s.stage};
    (std::string(s.stage) == "scan" ? p.scanned : p.copied) = s.n;
    EXPECT_EQ(t.notify(p), s.passes) << s.stage << s.n;
  }
  EXPECT_EQ(passed, (std::vector<std::string>{"scan100", "scan300", "copy1", "scan400"}));
}

TEST(ResultFolder, TakesTheFirstFreeNumberAndWritesTheMarker) {
  TempDir tmp;
  fs::create_directory(tmp / "2026-03-07");
  // A plain file also occupies a number: the first call makes _2, the second finds _2 and _3 taken
  // and moves on to _4.
  write_file(tmp / "2026-03-07_3", "file in the way");
  EXPECT_EQ(create_result_folder(tmp.path(), DAY), tmp / "2026-03-07_2");
  EXPECT_EQ(create_result_folder(tmp.path(), DAY), tmp / "2026-03-07_4");
  EXPECT_EQ(read_file(tmp / "2026-03-07_4" / std::string(documents::MARKER)).size(), 29u);
  for (const fs::path& bad : {tmp / "2026-03-07_3", tmp / "none"}) {
    try {
      create_result_folder(bad, DAY);
      FAIL();
    } catch (const platform::PlatformError& e) {
      EXPECT_STREQ(e.what(), "桌面目录不存在或无法访问");
    }
  }
}

TEST(CopyUnique, NamesTable) {
  std::string long_stem(300, 'x');
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "图";  // 300 bytes
  // The number goes before the last extension, and the dot that opens .profile starts none. Two
  // limits cut the stem: 300 x's shrink to 220 although 249 would fit in 255 bytes with _2.png,
  // while the Chinese stem, at 100 characters, is cut by its bytes.
  struct Case {
    std::string name;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"a.jpg", 1, "a.jpg"},
      {"a.jpg", 2, "a_2.jpg"},
      {"a.tar.gz", 2, "a.tar_2.gz"},
      {"README", 3, "README_3"},
      {".profile", 2, ".profile_2"},
      {"trail.", 2, "trail._2"},
      {long_stem + ".png", 2, std::string(220, 'x') + "_2.png"},
      {chinese + ".png", 12, chinese.substr(0, 246) + "_12.png"},  // 253 bytes
  };
  for (const Case& c : cases) {
    const std::string got = numbered_copy_name(c.name, c.n);
    EXPECT_LE(got.size(), 255u) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CopyUnique, NeverReplacesAndLeavesNothingWhenTheSourceIsGone) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "new");
  fs::create_directory(tmp / "out");
  write_file(tmp / "out" / "a.jpg", "old");
  ::chmod((tmp / "a.jpg").c_str(), 0444);
  const fs::path copy = copy_unique(tmp / "a.jpg", tmp / "out");
  EXPECT_EQ(copy, tmp / "out" / "a_2.jpg");
  EXPECT_EQ(read_file(tmp / "out" / "a.jpg"), "old");
  EXPECT_EQ(read_file(copy), "new");
  // The copy takes over the source's read-only mode, 0444, and below also its modification time.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                  fs::perms::others_read);
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(tmp / "a.jpg"));
  EXPECT_THROW(copy_unique(tmp / "gone.jpg", tmp / "out"), platform::PlatformError);
  // Checked before the last throw: the missing source left neither an empty gone.jpg nor a
  // temporary file.
  EXPECT_EQ(entries(tmp / "out"), (std::vector<std::string>{"a.jpg", "a_2.jpg"}));
  EXPECT_THROW(copy_unique(tmp / "a.jpg", tmp / "no_such_dir"), platform::PlatformError);
}

// Where results go in homes of every shape: the folder user-dirs.dirs names,
// then ~/Desktop, ~/桌面, then the home folder itself; only one that is there.
TEST(DesktopDirectory, TheFirstFolderThereTakesTheResults) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // made below the home folder
    std::optional<std::string> user_dirs;
    std::string expected;  // below the home folder; "" for the home itself
  };
  const std::vector<Case> cases = {
      {"no Desktop folder at all", {}, std::nullopt, ""},
      {"the English name", {"Desktop", "桌面"}, std::nullopt, "Desktop"},
      {"the Chinese name", {"桌面"}, std::nullopt, "桌面"},
      {"the named one first", {"Desktop", "工作台"}, "XDG_DESKTOP_DIR=\"$HOME/工作台\"\n", "工作台"},
      {"a named one that is gone", {"桌面"}, "XDG_DESKTOP_DIR=\"$HOME/工作台\"\n", "桌面"},
      {"a file named Desktop", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    kestrune::testing::EnvGuard env;
    // Both variables point below the temporary folder, so the real user's home and configuration
    // cannot sway a case.
    env.set("HOME", tmp.path().string()).set("XDG_CONFIG_HOME", (tmp / "config").string());
    for (const std::string& folder : c.folders) fs::create_directory(tmp / fs::u8path(folder));
    if (c.user_dirs) write_file(tmp / "config" / "user-dirs.dirs", *c.user_dirs);
    // This text must equal the one in the table; otherwise no file is made and the case merely
    // repeats the first one.
    if (std::string(c.what) == "a file named Desktop") write_file(tmp / "Desktop", "x");
    EXPECT_EQ(desktop_directory(), c.expected.empty() ? tmp.path() : tmp / fs::u8path(c.expected));
  }
}

// A home that does not exist has no folder to take results: the search says
// so before it scans anything, and names the folders it tried.
TEST(DesktopDirectory, WithoutAnyFolderTheSearchStopsBeforeItsScan) {
  Search t;
  put(t.src, "a.jpg");
  kestrune::testing::EnvGuard env;
  const fs::path home = t.tmp / "gone";
  env.set("HOME", home.string()).set("XDG_CONFIG_HOME", (t.tmp / "config").string());
  int progress = 0;
  NameSearchOptions o;
  // desktop stays unset so that find_and_copy looks for one itself, which run would prevent.
  o.date = DAY;
  o.progress = [&](const NameSearchProgress&) { ++progress; };
  try {
    find_and_copy(t.src.string(), "a", o);
    FAIL() << "a search without a folder for its results ran";
  } catch (const platform::PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), "无法找到系统桌面目录：" + (home / "Desktop").string() + "、" +
                                         (home / "桌面").string() + "、" + home.string() +
                                         " 都不存在或不能写入，结果无处保存。");
  }
  EXPECT_EQ(progress, 0) << "the tree was scanned";
}

}  // namespace
}  // namespace kestrune::tools::namesearch
