#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/zip_package.h"
#include "mockup_core/host_session.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_fixtures.h"
#include "support/raw_zip.h"
#include "support/test_support.h"

namespace kestrune::mockups {
namespace {

using testing::TempDir;

class SaveConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ledger of the folders saved into lies in the local data folder.
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    fs::create_directories(inputs_);
    fs::create_directories(output_);
    saves_.set_inputs({inputs_ / "a.png"});
    saves_.announce({{"a", inputs_}, {"b_2", inputs_}});
  }
  // The folders this process's ledger names, in order.
  std::vector<std::string> noted() const {
    std::vector<std::string> out;
    const fs::path ledgers = tmp_.path() / "local" / "KestruneAI" / "template_saves";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ledgers, ec)) {
      std::istringstream lines(testing::read_file(e.path()));
      for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
    return out;
  }
  TempDir tmp_;
  testing::EnvGuard env_;
  fs::path inputs_ = tmp_.path() / "图片", output_ = tmp_.path() / "输出";
  SaveConfinement saves_;
};

TEST_F(SaveConfinementTest, ResultsGoUnderTheOutputElseBesideTheirInput) {
  EXPECT_EQ(saves_.save("a/a_01.jpg", "one").message, "");
  EXPECT_EQ(testing::read_file(inputs_ / "a" / "a_01.jpg"), "one");
  EXPECT_EQ(saves_.save(std::string(TOOL_RESULT_FOLDER) + "/x.svg", "tool").message, "");
  EXPECT_EQ(testing::read_file(inputs_ / TOOL_RESULT_FOLDER / "x.svg"), "tool");
  saves_.set_output(output_);
  EXPECT_EQ(saves_.save("b_2/sub/b_01.png", "two").message, "");
  EXPECT_EQ(testing::read_file(output_ / "b_2" / "sub" / "b_01.png"), "two");
  // A second save of the same name replaces the first; no temporary stays.
  EXPECT_EQ(saves_.save("b_2/sub/b_01.png", "three").message, "");
  EXPECT_EQ(testing::read_file(output_ / "b_2" / "sub" / "b_01.png"), "three");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(output_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // Each folder written into is noted once, for the sweep after a kill.
  EXPECT_EQ(noted(), (std::vector<std::string>{(inputs_ / "a").string(), (inputs_ / TOOL_RESULT_FOLDER).string(),
                                               (output_ / "b_2" / "sub").string()}));
}

// Which file stands at `path` (0 for none), so that a test tells a file left
// alone from one replaced by another of the same bytes.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every entry under `folder`, hidden temporaries too.
size_t entries(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += !e.is_directory();
  return n;
}

// What stood at a name before the run is never replaced: the result gets the
// next free name, as every other writer of the program chooses it.
TEST_F(SaveConfinementTest, ANameTakenBeforeTheRunGetsTheNextFreeName) {
  struct Case {
    const char* label;
    std::vector<std::string> on_disk;  // under a/, "name->" a dangling link
    std::string saved_as;
  } cases[] = {
      {"free", {}, "a/a_01.jpg"},
      {"taken", {"a_01.jpg"}, "a/a_01_2.jpg"},
      {"numbered names taken too", {"a_01.jpg", "a_01_2.jpg"}, "a/a_01_3.jpg"},
      {"the first gap", {"a_01.jpg", "a_01_3.jpg"}, "a/a_01_2.jpg"},
      {"a dangling link counts as taken", {"a_01.jpg", "a_01_2.jpg->"}, "a/a_01_3.jpg"},
  };
  saves_.set_output(output_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(output_ / "a");
    fs::create_directories(output_ / "a");
    std::map<std::string, ino_t> before;
    for (std::string name : c.on_disk) {
      if (name.size() > 2 && name.substr(name.size() - 2) == "->") {
        name.resize(name.size() - 2);
        fs::create_symlink(tmp_.path() / "nowhere", output_ / "a" / name);
      } else {
        testing::write_file(output_ / "a" / name, "earlier " + name);
      }
      before[name] = inode(output_ / "a" / name);
    }
    const SaveOutcome saved = saves_.save("a/a_01.jpg", "new");
    EXPECT_EQ(saved.message, "");
    EXPECT_EQ(saved.saved_as, c.saved_as);
    EXPECT_EQ(testing::read_file(output_ / fs::u8path(c.saved_as)), "new");
    for (const auto& [name, ino] : before) {
      EXPECT_EQ(inode(output_ / "a" / name), ino) << name;
      if (!fs::is_symlink(output_ / "a" / name)) {
        EXPECT_EQ(testing::read_file(output_ / "a" / name), "earlier " + name) << name;
      }
    }
    EXPECT_EQ(entries(output_), c.on_disk.size() + 1) << "no temporary stays";
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
  }
}

// Within one run a path saved again (a retry whose answer was lost) rewrites
// the run's own file; a new batch or pick begins a new run, and a file another
// program put at the name meanwhile is kept.
TEST_F(SaveConfinementTest, OnlyTheRunsOwnFileIsRewritten) {
  struct Case {
    const char* label;
    std::function<void()> between;
    std::string saved_as;  // of the second save
    bool first_kept;       // what stood at a/a_01.jpg before the second save is still there
    size_t files;
  } cases[] = {
      {"the same run", [] {}, "a/a_01.jpg", false, 1},
      {"a new batch", [&] { saves_.announce({{"a", inputs_}}); }, "a/a_01_2.jpg", true, 2},
      {"a new pick", [&] { saves_.set_inputs({inputs_ / "a.png"}); }, "a/a_01_2.jpg", true, 2},
      {"another program's file put in its place",
       [&] {
         testing::write_file(output_ / "theirs", "theirs");
         fs::rename(output_ / "theirs", output_ / "a" / "a_01.jpg");
       },
       "a/a_01_2.jpg", true, 2},
      {"the file removed", [&] { fs::remove(output_ / "a" / "a_01.jpg"); }, "a/a_01.jpg", false, 1},
  };
  saves_.set_output(output_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(output_ / "a");
    saves_.announce({{"a", inputs_}});
    ASSERT_EQ(saves_.save("a/a_01.jpg", "first").saved_as, "a/a_01.jpg");
    c.between();
    const fs::path first = output_ / "a" / "a_01.jpg";
    const ino_t ino = inode(first);
    const std::string bytes = fs::exists(first) ? testing::read_file(first) : "";
    const SaveOutcome saved = saves_.save("a/a_01.jpg", "second");
    EXPECT_EQ(saved.message, "");
    EXPECT_EQ(saved.saved_as, c.saved_as);
    EXPECT_EQ(testing::read_file(output_ / fs::u8path(c.saved_as)), "second");
    if (c.first_kept) {
      EXPECT_EQ(inode(first), ino);
      EXPECT_EQ(testing::read_file(first), bytes);
    }
    EXPECT_EQ(entries(output_), c.files);
  }
}

TEST_F(SaveConfinementTest, UnsafeOrUnannouncedPathsAreRefused) {
  saves_.set_output(output_);
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"a/../../x.jpg", MSG_SAVE_REFUSED}, {"/tmp/x.jpg", MSG_SAVE_REFUSED},   {"a\\..\\x.jpg", MSG_SAVE_REFUSED},
      {"C:/x.jpg", MSG_SAVE_REFUSED},      {"a/x\n.jpg", MSG_SAVE_REFUSED},    {"a//x.jpg", MSG_SAVE_REFUSED},
      {"a/./x.jpg", MSG_SAVE_REFUSED},     {"", MSG_SAVE_REFUSED},             {"x.jpg", MSG_SAVE_UNANNOUNCED},
      {"c/x.jpg", MSG_SAVE_UNANNOUNCED},   {"a/\xff.jpg", MSG_SAVE_REFUSED},
  };
  for (const Case& c : cases) EXPECT_EQ(saves_.save(c.path, "x").message, c.message) << c.path;
  EXPECT_TRUE(fs::is_empty(output_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.jpg"));
}

TEST_F(SaveConfinementTest, LinksInsideTheOutputAreNotFollowed) {
  saves_.set_output(output_);
  const fs::path outside = tmp_.path() / "外面";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, output_ / "a");
  EXPECT_EQ(saves_.save("a/x.jpg", "x").message, MSG_SAVE_REFUSED);
  fs::remove(output_ / "a");
  fs::create_directories(output_ / "a");
  fs::create_symlink(outside / "target.jpg", output_ / "a" / "x.jpg");
  EXPECT_EQ(saves_.save("a/x.jpg", "x").message, MSG_SAVE_REFUSED);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(SaveConfinement, WithoutAnyFolderNothingIsWritten) {
  SaveConfinement saves;
  EXPECT_EQ(saves.save(std::string(TOOL_RESULT_FOLDER) + "/x.svg", "x").message, MSG_SAVE_NO_FOLDER);
}

TEST(OpenTemplatePage, ReadyPackagesAndPageArchivesAreToldApartByContent) {
  TempDir tmp;
  const std::string page = fixtures::pages::synthetic("zez_template.html");
  const std::string archive = testing::raw_zip({{.name = "zez/index.html", .data = page}});
  testing::write_file(tmp.path() / "ready.zip",
                      make_ready(archive, {{"id", "t1"}, {"version", 1}, {"title", "样页"}}, fixtures::kPreview));
  testing::write_file(tmp.path() / "raw.zip", archive);
  const std::string from_ready = open_template_page(tmp.path() / "ready.zip");
  EXPECT_NE(from_ready.find("async function xwFiles(folder){"), std::string::npos);
  // A page archive's page is adapted for the run, once.
  const std::string from_raw = open_template_page(tmp.path() / "raw.zip");
  EXPECT_EQ(fixtures::pages::count(from_raw, "async function xwFiles(folder){"), 1u);

  testing::write_file(tmp.path() / "evil.zip", testing::raw_zip({{.name = "../evil.html", .data = page}}));
  try {
    open_template_page(tmp.path() / "evil.zip");
    FAIL();
  } catch (const TemplateRejection& e) {
    EXPECT_EQ(e.message(), MSG_UNSAFE_PATH);
  }
  testing::write_file(tmp.path() / "not.zip", "not a zip");
  EXPECT_THROW(open_template_page(tmp.path() / "not.zip"), zip::ArchiveError);
}

}  // namespace
}  // namespace kestrune::mockups
