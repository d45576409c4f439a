// The per-file work of the format, size and circle tasks on generated pictures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "core/text.h"
#include "images/fine_detail.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "records/client_messages.h"
#include "support/file_access.h"
#include "support/small_disk.h"
#include "support/test_support.h"
#include "tools/fileops/batch_convert.h"

namespace kestrune::tools {
namespace {

using testing::TempDir;
using vips::VImage;

std::string lower_suffix(const std::string& name) { return text::lower(fs::path(name).extension().string()); }

Conversion to(OutputFormat format) { return {.format = format}; }
Conversion sized(const ResizeSettings& size) { return {.size = size}; }
const Conversion CIRCLE{.circle = true};
const ResizeSettings HALF{"按百分比", 0, 0, 50, true};
const std::vector<OutputFormat> EVERY_FORMAT = {OutputFormat::png, OutputFormat::jpg, OutputFormat::webp,
                                                OutputFormat::bmp, OutputFormat::tiff};

struct ConvertOutcome {
  std::vector<std::string> lines;  // as the run gave them to the page's log
  std::vector<std::size_t> progress;
  std::string summary;
  // The lines' texts, as the page's log shows a line the run built.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line_text(line));
    return out;
  }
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
  ConvertOutcome run(const std::vector<fs::path>& files, const Conversion& conversion,
                     platform::StopEvent* stop_after_first = nullptr, unsigned workers = 0,
                     const fs::path& into = {}) {
    ConvertOutcome r;
    platform::StopEvent never;
    const platform::StopEvent& stop = stop_after_first ? *stop_after_first : never;
    r.summary = run_per_file(files, into.empty() ? out : into, conversion, stop,
                             {[&](const std::string& line) { r.lines.push_back(line); },
                              [&](std::size_t n) {
                                r.progress.push_back(n);
                                if (stop_after_first) stop_after_first->set();
                              }},
                             workers);
    return r;
  }
  VImage written(const std::string& name) { return testing::load(testing::read_file(out / name)); }
};

TEST_F(BatchConvert, ConvertsToJpgOnWhiteAndKeepsEveryFile) {
  const VImage clear = testing::solid(8, 6, {255, 0, 0, 0});
  const auto a = put("a.png", testing::png_of(clear));
  const auto b = put("a.webp", testing::webp_of(testing::solid(8, 6, {0, 0, 255})));
  const auto grey = put("g.png", testing::png_of(testing::solid(4, 4, {90})));
  const ConvertOutcome r = run({a, b, grey}, to(OutputFormat::jpg));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"完成：a.png → a.jpg", "完成：a.webp → a_2.jpg", "完成：g.png → g.jpg"}));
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
  const ConvertOutcome r = run({gif, misnamed, turned}, to(OutputFormat::png));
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

// JPEG sources written as JPG come out as the decoded pixels encoded at
// quality 95 would, whichever way they are read: straight through libjpeg
// (4:2:0 and 4:4:4 colour, grey, progressive, with metadata) or through
// libvips (turned by their orientation, CMYK).
TEST_F(BatchConvert, JpgOfAJpegIsTheEncodingOfItsPixels) {
  const VImage photo = testing::photo(301, 203);  // sides off the blocks
  auto jpeg = [](const VImage& image, vips::VOption* options) { return testing::saved_as(image, ".jpg", options); };
  const struct {
    std::string name, bytes;
  } sources[] = {
      {"subsampled.jpg", jpeg(photo, VImage::option()->set("Q", 80))},
      {"full_chroma.jpg", jpeg(photo, VImage::option()->set("Q", 97))},
      {"grey.jpg", testing::jpeg_of(photo.colourspace(VIPS_INTERPRETATION_B_W))},
      {"progressive.jpg", jpeg(photo, VImage::option()->set("Q", 85)->set("interlace", true))},
      {"metadata.jpg", testing::jpeg_with_metadata(photo)},
      {"mirrored.jpg", testing::jpeg_with_orientation(photo, 2)},
      {"turned.jpg", testing::jpeg_with_orientation(photo, 6)},
      {"cmyk.jpg", testing::cmyk_jpeg(photo.colourspace(VIPS_INTERPRETATION_CMYK))},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    fs::remove_all(out);
    const ConvertOutcome r = run({put(source.name, source.bytes)}, to(OutputFormat::jpg));
    ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << r.lines[0];
    VImage pixels = imaging::open_image_bytes(source.bytes).image;
    if (pixels.interpretation() == VIPS_INTERPRETATION_CMYK) pixels = imaging::flatten_on_white(pixels);
    const std::string expected(imaging::encode_standard_jpeg_bytes(pixels, 95).view());
    const std::string bytes = testing::read_file(out / source.name);
    EXPECT_TRUE(testing::jpeg_is_baseline(bytes));
    EXPECT_EQ(testing::jpeg_components(bytes), pixels.bands());
    EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes against " << expected.size();
  }
}

// One colour rule for every output of the format and size tasks: CMYK (with
// its profile or without one) and 16-bit pictures come out as 8-bit sRGB, the
// red block red and opaque, and alike in every format (within what JPEG and
// WebP lose), never CMYK samples stored as RGBA.
TEST_F(BatchConvert, EveryFormatKeepsTheColoursOfCmykAndDeepPictures) {
  for (const testing::ColourSource& source : testing::red_block_sources()) {
    const std::string name = std::string("marked") + source.suffix;
    std::vector<double> lossless;  // the PNG output's red
    for (const OutputFormat format : EVERY_FORMAT) {
      const std::string suffix(output_suffix(format));
      SCOPED_TRACE(std::string(source.name) + " as " + suffix);
      fs::remove_all(out);
      const ConvertOutcome r = run({put(name, source.bytes)}, to(format));
      ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << r.lines[0];
      const VImage image = written("marked" + suffix);
      EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
      EXPECT_TRUE(testing::reads_red(image)) << image.bands() << " bands";
      const std::vector<double> red = image.getpoint(32, 24);
      if (lossless.empty()) lossless = red;
      for (std::size_t b = 0; b < 3 && b < red.size(); ++b) EXPECT_NEAR(red[b], lossless[b], 12.0) << "band " << b;
    }
    SCOPED_TRACE(std::string(source.name) + " halved");
    fs::remove_all(out);
    const ConvertOutcome r = run({put(name, source.bytes)}, sized(HALF));
    ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << r.lines[0];
    const VImage halved = written(name).resize(2.0, VImage::option()->set("kernel", VIPS_KERNEL_NEAREST));
    EXPECT_EQ(halved.format(), VIPS_FORMAT_UCHAR);
    EXPECT_TRUE(testing::reads_red(halved));
  }
}

// The source's EXIF block (its orientation applied) follows into no format.
TEST_F(BatchConvert, OutputsCarryNoMetadataOfTheSource) {
  const auto turned = put("turned.jpg", testing::jpeg_with_orientation(testing::photo(16, 8), 6));
  ASSERT_NE(testing::read_file(turned).find("Exif"), std::string::npos) << "the fixture carries EXIF";
  for (const OutputFormat format : EVERY_FORMAT) {
    const std::string choice(output_suffix(format));
    fs::remove_all(out);
    const ConvertOutcome r = run({turned}, to(format));
    ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << choice << " " << r.lines[0];
    const std::string name = "turned" + choice;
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
    const ConvertOutcome r = run({file}, sized(c.settings));
    ASSERT_EQ(r.lines.size(), 1u);
    const std::string lower = fs::path(c.name).stem().string() + lower_suffix(c.name);
    EXPECT_EQ(line_text(r.lines[0]), "完成：" + c.name + " → " + lower);
    const VImage image = written(lower);
    EXPECT_EQ(image.width(), c.out_w) << c.name;
    EXPECT_EQ(image.height(), c.out_h) << c.name;
  }
  EXPECT_EQ(written("p.png").bands(), 4);  // transparency kept outside JPEG
  // In the source folder itself the source is never replaced.
  const auto a = put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  platform::StopEvent never;
  run_per_file({a}, src, sized(HALF), never, {});
  EXPECT_EQ(testing::load(testing::read_file(src / "a.png")).width(), 4);
  EXPECT_EQ(testing::load(testing::read_file(src / "a_2.png")).width(), 2);
}

// A format and a size rule together, which no tool of the page asks today,
// need nothing of the per-file code but the conversion a record would build:
// the picture is resized, then written in the format asked, a JPEG source
// resized as well (never copied through at its own size), a transparent one
// put on white for JPEG.
TEST_F(BatchConvert, AnyFormatWithAnySizeIsConvertedAsTheConversionSays) {
  const struct {
    std::string name, bytes;
    Conversion conversion;
    std::string written, signature;
    int width, height;
  } cases[] = {
      {"photo.jpg", testing::jpeg_of(testing::photo(40, 30)), {.format = OutputFormat::png, .size = HALF},
       "photo.png", "\x89PNG", 20, 15},
      {"again.jpg", testing::jpeg_of(testing::photo(40, 30)), {.format = OutputFormat::jpg, .size = HALF},
       "again.jpg", "\xff\xd8", 20, 15},
      {"clear.png", testing::png_of(testing::solid(40, 30, {255, 0, 0, 0})),
       {.format = OutputFormat::jpg, .size = ResizeSettings{"指定宽高", 10, 12, 100, false}}, "clear.jpg", "\xff\xd8",
       10, 12},
      {"wide.png", testing::png_of(testing::photo(40, 30)),
       {.format = OutputFormat::webp, .size = ResizeSettings{"指定宽高", 20, 20, 100, true}}, "wide.webp", "RIFF", 20,
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " → " + c.written);
    fs::remove_all(out);
    const ConvertOutcome r = run({put(c.name, c.bytes)}, c.conversion);
    ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << r.lines[0];
    EXPECT_EQ(line_text(r.lines[0]), "完成：" + c.name + " → " + c.written);
    const std::string bytes = testing::read_file(out / c.written);
    EXPECT_TRUE(bytes.starts_with(c.signature));
    const VImage image = testing::load(bytes);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    if (c.written.ends_with(".jpg")) {
      EXPECT_EQ(image.bands(), 3);
      if (c.name == "clear.png") {
        for (int v : testing::pixel(image, 5, 6)) EXPECT_GE(v, 250);
      }
    }
  }
}

TEST_F(BatchConvert, FailuresStopAndTheOutputFolder) {
  const auto a = put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto gone = put("gone.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto bad = put("bad.png", "not a picture");
  fs::remove(gone);
  ConvertOutcome r = run({a, gone, bad}, to(OutputFormat::webp));
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(public_display_text(r.lines[1]), "失败：gone.png · 原图不存在（错误代码：E-FILE-MISSING）");
  EXPECT_TRUE(public_display_text(r.lines[2]).starts_with("失败：bad.png · ")) << r.lines[2];
  // Each file as it is settled, then the bar's end on what was made.
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1, 2, 3, 1}));
  // The reason the first of the two failures gives, as neither is more common.
  EXPECT_EQ(r.summary, "任务结束：成功 1 张，未完成 2 张。主要原因：原图不存在（错误代码：E-FILE-MISSING）。");

  fs::remove_all(out);
  platform::StopEvent stop;
  r = run({a, a, a}, to(OutputFormat::bmp), &stop, 1);
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(r.summary, "任务结束：成功 1 张，未完成 2 张。");
  EXPECT_EQ(written("a.bmp").width(), 4);

  testing::write_file(dir / "plain", "x");
  platform::StopEvent never;
  EXPECT_THROW(run_per_file({a}, dir / "plain" / "out", to(OutputFormat::tiff), never, {}), fs::filesystem_error);
}

// What the batch tool's log shows for a failed photo: its name as it is, the
// reason and the failure's own code, a folder that refuses writes among them.
TEST_F(BatchConvert, AFailedPhotoKeepsItsNameAndItsCodeInTheLog) {
  const auto dotted = put("photo.final.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const auto product = put("iPhone.15.Case.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  fs::create_directories(out);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  ConvertOutcome r;
  {
    testing::PermissionBitsHold hold;
    ASSERT_TRUE(hold.ok());
    r = run({dotted, product}, to(OutputFormat::jpg));
  }
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(public_display_text(r.lines[0]), "失败：photo.final.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）");
  EXPECT_EQ(public_display_text(r.lines[1]),
            "失败：iPhone.15.Case.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）");
  EXPECT_EQ(r.summary, "任务结束：成功 0 张，未完成 2 张。主要原因：文件夹无法写入（错误代码：E-FILE-PERMISSION）。");
  // A run that made nothing ends on an empty bar.
  EXPECT_EQ(r.progress, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_TRUE(fs::is_empty(out));
  // A circle whose picture and whose copy of the original the folder both
  // refuse says so too.
  {
    testing::PermissionBitsHold hold;
    ASSERT_TRUE(hold.ok());
    r = run({dotted}, CIRCLE);
  }
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(public_display_text(r.lines[0]),
            "无法输出：photo.final.png（原文件仍保留在输入目录） · 文件夹无法写入（错误代码：E-FILE-PERMISSION）");
  EXPECT_TRUE(fs::is_empty(out));

  // Its completion lines keep the names too.
  fs::permissions(out, fs::perms::owner_all);
  r = run({dotted}, to(OutputFormat::jpg));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(public_display_text(r.lines[0]), "完成：photo.final.png → photo.final.jpg");
}

// A palette picture of three entries, the first transparent, in bands of 8 x 6.
std::string palette_png(int width, int height, bool transparent_entry) {
  testing::RawPng png{width, height, 8, 3, {}, std::string("\xff\x00\x00\x00\x80\x00\x10\x20\xf0", 9),
                      transparent_entry ? std::string("\x00", 1) : std::string()};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) png.rows.push_back(static_cast<char>((x / 8 + y / 6) % 3));
  return testing::raw_png(png);
}

// Format and size tasks that write PNG keep the source's mode: palette pictures
// stay palette pictures (with their colours and transparency, resized by
// nearest neighbour, at the bit depth the palette needs), grey stays grey,
// RGB and RGBA stay as they are, at the sizes of today.
TEST_F(BatchConvert, PngOutputsKeepTheSourcesMode) {
  const struct {
    std::string name;
    std::string bytes;
    int colour_type;
  } sources[] = {
      {"palette.png", palette_png(40, 30, true), 3},
      {"opaque_palette.png", palette_png(40, 30, false), 3},
      {"grey.png", testing::png_of(testing::solid(40, 30, {90})), 0},
      {"grey_photo.jpg", testing::jpeg_of(testing::photo(40, 30).colourspace(VIPS_INTERPRETATION_B_W)), 0},
      {"rgb.png", testing::png_of(testing::photo(40, 30)), 2},
      {"rgba.png", testing::png_of(testing::solid(40, 30, {10, 20, 30, 128})), 6},
  };
  const struct {
    Conversion conversion;
    int width, height;
  } tasks[] = {
      {to(OutputFormat::png), 40, 30},
      {sized(HALF), 20, 15},
      {sized({"指定宽高", 57, 41, 100, false}), 57, 41},
  };
  for (const auto& task : tasks) {
    for (const auto& source : sources) {
      fs::remove_all(out);
      const fs::path file = put(source.name, source.bytes);
      const ConvertOutcome r = run({file}, task.conversion);
      ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << source.name << " " << r.lines[0];
      const std::string name =
          fs::path(source.name).stem().string() + (task.conversion.size ? lower_suffix(source.name) : ".png");
      if (!name.ends_with(".png")) continue;  // a size task writes a JPEG source as JPEG
      const std::string bytes = testing::read_file(out / name);
      EXPECT_EQ(testing::png_colour_type(bytes), source.colour_type) << source.name << " " << task.width;
      const VImage image = testing::load(bytes);
      EXPECT_EQ(image.width(), task.width) << source.name;
      EXPECT_EQ(image.height(), task.height) << source.name;
      if (source.colour_type != 3) continue;
      EXPECT_EQ(testing::png_bit_depth(bytes), 2) << "three entries need two bits";
      // Every pixel is one of the palette's own colours, none made between them.
      const VImage rgba = image.bands() == 4 ? image : image.bandjoin_const({255.0});
      for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
          const std::vector<int> p = testing::pixel(rgba, x, y);
          const bool entry = (p[0] == 255 && p[1] == 0 && p[2] == 0) || (p[0] == 0 && p[1] == 128 && p[2] == 0) ||
                             (p[0] == 16 && p[1] == 32 && p[2] == 240);
          EXPECT_TRUE(entry) << source.name << " at " << x << "," << y;
        }
      const std::vector<int> first = testing::pixel(rgba, 0, 0);
      EXPECT_EQ(first[3], source.name == "palette.png" ? 0 : 255);
    }
  }
}

// PNG outputs choose a filter per row: a photo comes out well under its size
// with every row unfiltered.
TEST_F(BatchConvert, PngOutputsFilterTheirRows) {
  const VImage photo = testing::photo(300, 200);
  const auto file = put("photo.jpg", testing::jpeg_of(photo, 95));
  const ConvertOutcome r = run({file}, to(OutputFormat::png));
  ASSERT_EQ(r.summary, "任务结束：成功 1 张，未完成 0 张。") << r.lines[0];
  const std::string filtered = testing::read_file(out / "photo.png");
  void* data = nullptr;
  std::size_t length = 0;
  testing::load(testing::read_file(file))
      .write_to_buffer(".png", &data, &length,
                       VImage::option()->set("compression", 6)->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE));
  g_free(data);
  EXPECT_LT(filtered.size() * 10, length * 9) << filtered.size() << " vs unfiltered " << length;
}

// The files of one folder as a seller has them: names that meet in one output
// name, a file that is gone, one that is no picture, sizes large and small.
std::vector<fs::path> mixed_folder(const fs::path& src) {
  std::vector<fs::path> files;
  auto put = [&](const std::string& name, const std::string& bytes) {
    testing::write_file(src / name, bytes);
    files.push_back(src / name);
  };
  put("a.png", testing::png_of(testing::photo(300, 200)));
  put("a.jpg", testing::jpeg_of(testing::photo(40, 30)));
  put("bad.png", "not a picture");
  put("a.webp", testing::webp_of(testing::photo(120, 90)));
  put("gone.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  fs::remove(files.back());
  put("turned.jpg", testing::jpeg_with_orientation(testing::photo(64, 32), 6));
  put("palette.png", palette_png(40, 30, true));
  put("round.png", testing::png_of(testing::solid(20, 20, {255, 0, 0, 255})));
  for (int i = 0; i < 12; ++i)
    put(fmt::format("p{}.jpg", i), testing::jpeg_of(testing::photo(50 + 37 * i, 40 + 11 * i)));
  put("a_2.jpg", testing::jpeg_of(testing::photo(30, 30)));
  return files;
}

// On a pool the outputs, their names and bytes, the log lines and the progress
// are those of one file after another, whatever order the files finish in.
TEST_F(BatchConvert, APoolPublishesAndLogsInTheSerialOrder) {
  const std::vector<fs::path> files = mixed_folder(src);
  const struct {
    std::string name;
    Conversion conversion;
  } tasks[] = {
      {"jpg", to(OutputFormat::jpg)},
      {"halved", sized(HALF)},
      {"circle", CIRCLE},
  };
  for (const auto& task : tasks) {
    const fs::path serial_out = dir / ("serial_" + task.name), pool_out = dir / ("pool_" + task.name);
    const ConvertOutcome serial = run(files, task.conversion, nullptr, 1, serial_out);
    const ConvertOutcome pool = run(files, task.conversion, nullptr, 6, pool_out);
    EXPECT_EQ(pool.lines, serial.lines) << task.name;
    EXPECT_EQ(pool.progress, serial.progress) << task.name;
    EXPECT_EQ(pool.summary, serial.summary) << task.name;
    std::map<std::string, std::string> serial_files, pool_files;
    for (const auto& entry : fs::directory_iterator(serial_out))
      serial_files[entry.path().filename().string()] = testing::read_file(entry.path());
    for (const auto& entry : fs::directory_iterator(pool_out))
      pool_files[entry.path().filename().string()] = testing::read_file(entry.path());
    EXPECT_EQ(pool_files.size(), serial_files.size()) << task.name;
    for (const auto& [name, bytes] : serial_files) {
      ASSERT_TRUE(pool_files.count(name)) << task.name << " " << name;
      // A circle output alone is cut into one part per thread of its encoder.
      if (!task.conversion.circle) {
        EXPECT_EQ(pool_files[name], bytes) << task.name << " " << name;
      }
    }
  }
}

// Stop on a pool starts no further file: those begun are finished and
// published in order, with no gap, and the rest are counted as not done.
TEST_F(BatchConvert, StopOnAPoolEndsAfterTheFilesUnderWay) {
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(put(fmt::format("s{}.png", i), testing::png_of(testing::photo(120, 80))));
  platform::StopEvent stop;
  const ConvertOutcome r = run(files, to(OutputFormat::jpg), &stop, 3);
  ASSERT_FALSE(r.progress.empty());
  // Each published file, then the bar's end on what was made.
  const std::size_t made = r.progress.back();
  ASSERT_EQ(r.progress.size(), made + 1);
  EXPECT_LT(made, files.size()) << "the pool stops before the end";
  for (std::size_t i = 0; i < made; ++i) {
    EXPECT_EQ(r.progress[i], i + 1);
    EXPECT_EQ(line_text(r.lines[i]), fmt::format("完成：s{}.png → s{}.jpg", i, i));
  }
  EXPECT_EQ(r.lines.size(), made);
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator())), made);
  EXPECT_EQ(r.summary, fmt::format("任务结束：成功 {} 张，未完成 {} 张。", made, files.size() - made));
}

// A source cut short past its header reads fine until the encoder pulls its
// rows: it is a damaged picture of the seller's, not a failed generation, in
// every task, under its own name.
TEST_F(BatchConvert, ADamagedSourceIsReportedAsNoPicture) {
  const std::string jpeg = testing::jpeg_of(testing::photo(300, 200));
  std::vector<testing::NotAPicture> damaged;
  for (const testing::NotAPicture& file : testing::not_pictures())
    if (file.name.starts_with("truncated") || file.name.starts_with("text")) damaged.push_back(file);
  damaged.push_back({"jpeg of its first bytes", "first_bytes.jpg", jpeg.substr(0, 700)});
  const std::string reason = "内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE）";
  const std::pair<const char*, Conversion> tasks[] = {
      {"PNG", to(OutputFormat::png)}, {"JPG", to(OutputFormat::jpg)}, {"halved", sized(HALF)}, {"circle", CIRCLE}};
  for (const auto& [task, conversion] : tasks) {
    for (const testing::NotAPicture& file : damaged) {
      SCOPED_TRACE(std::string(task) + ": " + file.name);
      fs::remove_all(out);
      const ConvertOutcome r = run({put(file.file_name, file.bytes)}, conversion, nullptr, 1);
      ASSERT_EQ(r.lines.size(), 1u);
      if (conversion.circle) {
        EXPECT_EQ(public_display_text(r.lines[0]),
                  "已输出原图：" + file.file_name + " → " + file.file_name + " · 顶格未完成：" + reason);
      } else {
        EXPECT_EQ(public_display_text(r.lines[0]), "失败：" + file.file_name + " · " + reason);
        EXPECT_EQ(r.summary, "任务结束：成功 0 张，未完成 1 张。主要原因：" + reason + "。");
      }
    }
  }
}

// A disk that fills: every file's line and the end line give its reason and
// its one code.
TEST_F(BatchConvert, AFullDiskIsNamedInEveryLineAndInTheEnd) {
  testing::SmallDisk disk(dir / "满", 1u << 20);
  if (!disk.ok()) GTEST_SKIP() << "a disk that fills needs a tmpfs of its own, which only root can mount here";
  const auto a = put("a.png", testing::png_of(testing::photo(300, 200)));
  const auto b = put("photo.final.png", testing::png_of(testing::photo(300, 200)));
  fs::create_directories(disk.path() / "out");
  ASSERT_TRUE(disk.fill());
  for (unsigned workers : {1u, 0u}) {
    SCOPED_TRACE(workers);
    const ConvertOutcome r = run({a, b}, to(OutputFormat::jpg), nullptr, workers, disk.path() / "out");
    ASSERT_EQ(r.lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string line = public_display_text(r.lines[i]);
      EXPECT_TRUE(line.starts_with("失败：" + std::string(i == 0 ? "a.png" : "photo.final.png") + " · ")) << line;
      EXPECT_NE(line.find("磁盘空间不足"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with("（错误代码：E-DISK-FULL）")) << line;
    }
    EXPECT_EQ(r.summary, "任务结束：成功 0 张，未完成 2 张。主要原因：磁盘空间不足（错误代码：E-DISK-FULL）。");
  }
}

TEST_F(BatchConvert, CircleCopiesWhatItCannotAlign) {
  const auto bad = put("bad.png", "not a picture");
  const auto round = put("round.png", testing::png_of(testing::solid(20, 20, {255, 0, 0, 255})));
  const ConvertOutcome r = run({bad, round}, CIRCLE);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(public_display_text(r.lines[0]),
            "已输出原图：bad.png → bad.png · 顶格未完成：内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE）");
  EXPECT_EQ(line_text(r.lines[1]), "完成：round.png → round.png");
  EXPECT_EQ(testing::read_file(out / "bad.png"), "not a picture");
  EXPECT_EQ(r.summary, "任务结束：调整并保存 1 张，原图输出 1 张，未输出 0 张。");
}

}  // namespace
}  // namespace kestrune::tools
