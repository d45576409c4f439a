#include <gtest/gtest.h>
#include <unistd.h>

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
    fs::create_directories(inputs_);
    fs::create_directories(output_);
    saves_.set_inputs({inputs_ / "a.png"});
    saves_.announce({{"a", inputs_}, {"b_2", inputs_}});
  }
  TempDir tmp_;
  fs::path inputs_ = tmp_.path() / "图片", output_ = tmp_.path() / "输出";
  SaveConfinement saves_;
};

TEST_F(SaveConfinementTest, ResultsGoUnderTheOutputElseBesideTheirInput) {
  EXPECT_EQ(saves_.save("a/a_01.jpg", "one"), "");
  EXPECT_EQ(testing::read_file(inputs_ / "a" / "a_01.jpg"), "one");
  EXPECT_EQ(saves_.save(std::string(TOOL_RESULT_FOLDER) + "/x.svg", "tool"), "");
  EXPECT_EQ(testing::read_file(inputs_ / TOOL_RESULT_FOLDER / "x.svg"), "tool");
  saves_.set_output(output_);
  EXPECT_EQ(saves_.save("b_2/sub/b_01.png", "two"), "");
  EXPECT_EQ(testing::read_file(output_ / "b_2" / "sub" / "b_01.png"), "two");
  // A second save of the same name replaces the first; no temporary stays.
  EXPECT_EQ(saves_.save("b_2/sub/b_01.png", "three"), "");
  EXPECT_EQ(testing::read_file(output_ / "b_2" / "sub" / "b_01.png"), "three");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(output_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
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
  for (const Case& c : cases) EXPECT_EQ(saves_.save(c.path, "x"), c.message) << c.path;
  EXPECT_TRUE(fs::is_empty(output_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.jpg"));
}

TEST_F(SaveConfinementTest, LinksInsideTheOutputAreNotFollowed) {
  saves_.set_output(output_);
  const fs::path outside = tmp_.path() / "外面";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, output_ / "a");
  EXPECT_EQ(saves_.save("a/x.jpg", "x"), MSG_SAVE_REFUSED);
  fs::remove(output_ / "a");
  fs::create_directories(output_ / "a");
  fs::create_symlink(outside / "target.jpg", output_ / "a" / "x.jpg");
  EXPECT_EQ(saves_.save("a/x.jpg", "x"), MSG_SAVE_REFUSED);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(SaveConfinement, WithoutAnyFolderNothingIsWritten) {
  SaveConfinement saves;
  EXPECT_EQ(saves.save(std::string(TOOL_RESULT_FOLDER) + "/x.svg", "x"), MSG_SAVE_NO_FOLDER);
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
