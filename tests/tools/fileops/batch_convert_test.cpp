// The per-file work of the format, size and circle tasks on generated pictures.
#include <gtest/gtest.h>

#include "core/text.h"
#include "generation/imaging/image_bytes.h"
#include "images/image_fixtures.h"
#include "records/client_messages.h"
#include "support/file_access.h"
#include "support/test_support.h"
#include "tools/fileops/batch_convert.h"

namespace kestrune::tools {
namespace {

using testing::TempDir;
using vips::VImage;

std::string lower_suffix(const std::string& name) { return text::lower(fs::path(name).extension().string()); }

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::size_t> progress;
  std::string summary;
};

class BatchConvert : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src", out = dir / "out";
  void SetUp() override {
    imaging::ensure_image_library();
    fs::create_directories(src);
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    testing::write_file(src / name, bytes);
    return src / name;
  }
  Outcome run(const std::vector<fs::path>& files, const BatchSnapshot& snapshot, platform::StopEvent* stop_after_first = nullptr) {
    Outcome r;
    platform::StopEvent never;
    const platform::StopEvent& stop = stop_after_first ? *stop_after_first : never;
    r.summary = run_per_file(files, out, snapshot, stop,
                             {[&](const std::string& line) { r.lines.push_back(line); },
                              [&](std::size_t n) {
                                r.progress.push_back(n);
                                if (stop_after_first) stop_after_first->set();
                              }});
    return r;
  }
  VImage written(const std::string& name) { return testing::load(testing::read_file(out / name)); }
};

TEST_F(BatchConvert, ConvertsToJpgOnWhiteAndKeepsEveryFile) {
  const VImage clear = testing::solid(8, 6, {255, 0, 0, 0});
  const auto a = put("a.png", testing::png_of(clear));
  const auto b = put("a.webp", testing::webp_of(testing::solid(8, 6, {0, 0, 255})));
  const auto grey = put("g.png", testing::png_of(testing::solid(4, 4, {90})));
  const Outcome r = run({a, b, grey}, {"format", "JPG", {}});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"完成：a.png → a.jpg", "完成：a.webp → a_2.jpg", "完成：g.png → g.jpg"}));
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(r.summary, "任务结束：成功 3 张，未完成 0 张。");
  const VImage jpg = written("a.jpg");
  EXPECT_EQ(jpg.bands(), 3);
  for (int v : testing::pixel(jpg, 4, 3)) EXPECT_GE(v, 250);
  EXPECT_EQ(written("g.jpg").bands(), 1);
  EXPECT_EQ(testing::jpeg_components(testing::read_file(out / "a.jpg")), 3);
  // Nothing but the outputs: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

TEST_F(BatchConvert, GifFirstFrameMisnamedPngAndOrientation) {
  const auto gif = put("anim.png", testing::animated_gif({testing::solid(6, 4, {255, 0, 0}), testing::solid(6, 4, {0, 255, 0})}));
  const auto misnamed = put("real.jpg", testing::png_of(testing::solid(5, 5, {0, 200, 0})));
  const auto turned = put("turned.jpg", testing::jpeg_with_orientation(testing::solid(8, 4, {40, 40, 40}), 6));
  const Outcome r = run({gif, misnamed, turned}, {"format", "PNG", {}});
  ASSERT_EQ(r.summary, "任务结束：成功 3 张，未完成 0 张。") << r.lines[0];
  const std::string anim = testing::read_file(out / "anim.png");
  EXPECT_EQ(testing::png_colour_type(anim), 6);  // RGBA
  const std::vector<int> red = testing::pixel(testing::load(anim), 2, 2);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 50);
  EXPECT_EQ(written("real.png").width(), 5);
  const VImage upright = written("turned.png");
  EXPECT_EQ(upright.width(), 4);
  EXPECT_EQ(upright.height(), 8);
}

// The source's EXIF block (its orientation applied) follows into no format.
TEST_F(BatchConvert, OutputsCarryNoMetadataOfTheSource) {
  const auto turned = put("turned.jpg", testing::jpeg_with_orientation(testing::photo(16, 8), 6));
  ASSERT_NE(testing::read_file(turned).find("Exif"), std::string::npos) << "the fixture carries EXIF";
  for (const std::string choice : {"JPG", "PNG", "WEBP", "TIFF", "BMP"}) {
    fs::remove_all(out);
    const Outcome r = run({turned}, {"format", choice, {}});
    ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << choice << " " << r.lines[0];
    const std::string name = "turned" + std::string(format_suffix(choice));
    const std::string bytes = testing::read_file(out / name);
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << choice;
    EXPECT_EQ(bytes.find("http://ns.adobe.com/xap"), std::string::npos) << choice;
    const VImage image = written(name);
    EXPECT_EQ(image.width(), 8) << choice;
    EXPECT_EQ(image.height(), 16) << choice;
  }
}

TEST_F(BatchConvert, ResizesByEachModeKeepingTheSuffix) {
  const struct {
    ResizeSettings settings;
    std::string name;
    int w, h;
    int out_w, out_h;
  } cases[] = {
      {{"按百分比", 0, 0, 50, true}, "p.PNG", 5, 3, 2, 2},
      {{"指定宽高", 10, 10, 100, true}, "r.JPG", 40, 30, 10, 8},
      {{"指定宽高", 10, 10, 100, false}, "f.jpeg", 40, 30, 10, 10},
  };
  for (const auto& c : cases) {
    const auto file = put(c.name, c.name.ends_with("PNG") ? testing::png_of(testing::solid(c.w, c.h, {0, 0, 0, 0}))
                                                          : testing::jpeg_of(testing::photo(c.w, c.h)));
    const Outcome r = run({file}, {"resize", "JPG", c.settings});
    ASSERT_EQ(r.lines.size(), 1u);
    const std::string lower = fs::path(c.name).stem().string() + lower_suffix(c.name);
    EXPECT_EQ(r.lines[0], "完成：" + c.name + " → " + lower);
    const VImage image = written(lower);
    EXPECT_EQ(image.width(), c.out_w) << c.name;
    EXPECT_EQ(image.height(), c.out_h) << c.name;
  }
  EXPECT_EQ(written("p.png").bands(), 4);  // transparency kept outside JPEG
  // In the source folder itself the source is never replaced.
  const auto a = put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  platform::StopEvent never;
  run_per_file({a}, src, {"resize", "JPG", {"按百分比", 0, 0, 50, true}}, never, {});
  EXPECT_EQ(testing::load(testing::read_file(src / "a.png")).width(), 4);
  EXPECT_EQ(testing::load(testing::read_file(src / "a_2.png")).width(), 2);
}

TEST_F(BatchConvert, FailuresStopAndTheOutputFolder) {
  const auto a = put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto gone = put("gone.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto bad = put("bad.png", "not a picture");
  fs::remove(gone);
  Outcome r = run({a, gone, bad}, {"format", "WEBP", {}});
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(public_display_text(r.lines[1]), "失败：gone.png · 原图不存在（错误代码：E-FILE-MISSING）");
  EXPECT_TRUE(public_display_text(r.lines[2]).starts_with("失败：bad.png · ")) << r.lines[2];
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(r.summary, "任务结束：成功 1 张，未完成 2 张。");

  fs::remove_all(out);
  platform::StopEvent stop;
  r = run({a, a, a}, {"format", "BMP", {}}, &stop);
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1}));
  EXPECT_EQ(r.summary, "任务结束：成功 1 张，未完成 2 张。");
  EXPECT_EQ(written("a.bmp").width(), 4);

  testing::write_file(dir / "plain", "x");
  platform::StopEvent never;
  EXPECT_THROW(run_per_file({a}, dir / "plain" / "out", {"format", "TIFF", {}}, never, {}), fs::filesystem_error);
}

// What the batch tool's log shows for a failed photo: its name as it is, the
// reason and the failure's own code, a folder that refuses writes among them.
TEST_F(BatchConvert, AFailedPhotoKeepsItsNameAndItsCodeInTheLog) {
  const auto dotted = put("photo.final.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto product = put("iPhone.15.Case.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  fs::create_directories(out);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  Outcome r;
  {
    testing::PermissionBitsHold hold;
    ASSERT_TRUE(hold.ok());
    r = run({dotted, product}, {"format", "JPG", {}});
  }
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(public_display_text(r.lines[0]), "失败：photo.final.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）");
  EXPECT_EQ(public_display_text(r.lines[1]),
            "失败：iPhone.15.Case.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）");
  EXPECT_EQ(r.summary, "任务结束：成功 0 张，未完成 2 张。");
  EXPECT_TRUE(fs::is_empty(out));

  // Its completion lines keep the names too.
  fs::permissions(out, fs::perms::owner_all);
  r = run({dotted}, {"format", "JPG", {}});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(public_display_text(r.lines[0]), "完成：photo.final.png → photo.final.jpg");
}

TEST_F(BatchConvert, CircleCopiesWhatItCannotAlign) {
  const auto bad = put("bad.png", "not a picture");
  const auto round = put("round.png", testing::png_of(testing::solid(20, 20, {255, 0, 0, 255})));
  const Outcome r = run({bad, round}, {"circle", "JPG", {}});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(public_display_text(r.lines[0]),
            "已输出原图：bad.png → bad.png · 顶格未完成：内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE）");
  EXPECT_EQ(r.lines[1], "完成：round.png → round.png");
  EXPECT_EQ(testing::read_file(out / "bad.png"), "not a picture");
  EXPECT_EQ(r.summary, "任务结束：调整并保存 1 张，原图输出 1 张，未输出 0 张。");
}

}  // namespace
}  // namespace kestrune::tools
