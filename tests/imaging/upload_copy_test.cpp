#include "imaging/upload_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "records/generation_outcome.h"
#include "support/failure_of.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

struct CopyCheck {
  int width = 0, height = 0;
};

// What every upload copy must be: a baseline three-component JPEG of 8-bit RGB.
CopyCheck expect_rgb_baseline_jpeg(const fs::path& copy) {
  const std::string bytes = testing::read_file(copy);
  EXPECT_TRUE(testing::jpeg_is_baseline(bytes));
  EXPECT_EQ(testing::jpeg_components(bytes), 3);
  const VImage image = testing::load(bytes);
  EXPECT_EQ(image.bands(), 3);
  EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
  return {image.width(), image.height()};
}

TEST(UploadCopy, PassEdgesShrinkByFifteenPercentDownToTheMinimumSide) {
  struct Case {
    int long_edge;
    std::vector<int> edges;
  };
  const Case cases[] = {
      {1024, {1024, 870, 739, 628, 533, 512}},
      {600, {600, 512}},
      {512, {512}},
      {300, {300}},
      {513, {513, 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.long_edge);
    EXPECT_EQ(upload_pass_edges(c.long_edge), c.edges);
  }
  EXPECT_EQ(upload_pass_edges(2048).size(), 10u);
  EXPECT_EQ(upload_pass_edges(4096).size(), 14u);
}

TEST(UploadCopy, PassSizesAreCutToWholePixelsAndNeverReachZero) {
  struct Case {
    int w, h, target;
    PixelSize size;
  };
  const Case cases[] = {
      {5000, 7, 512, {512, 1}},
      {7, 5000, 512, {1, 512}},
      {1024, 768, 870, {870, 652}},
      {3000, 2000, 2550, {2550, 1700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(upload_pass_size(c.w, c.h, c.target), c.size);
  }
}

TEST(UploadCopy, CopyNamesArePaddedToTwoDigits) {
  EXPECT_EQ(upload_copy_name(1), "ref_01_upload.jpg");
  EXPECT_EQ(upload_copy_name(10), "ref_10_upload.jpg");
  EXPECT_EQ(upload_copy_name(12), "ref_12_upload.jpg");
  EXPECT_EQ(upload_copy_name(123), "ref_123_upload.jpg");
}

// Every kind of reference gives a baseline RGB JPEG within the budget, upright
// and flattened onto white.
TEST(UploadCopy, EveryReferenceFormatBecomesASmallRgbBaselineJpeg) {
  using testing::solid;
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int width, height;
    std::vector<int> probe;  // x, y, then the expected RGB (each within 6)
  };
  const std::string palette = std::string("\xFF\x00\x00", 3) + std::string("\x00\x00\xFF", 3);
  const std::vector<Case> cases = {
      {"rgba with half alpha", [] { return testing::png_of(solid(64, 48, {255, 0, 0, 128})); }, 64, 48,
       {10, 10, 255, 127, 127}},
      {"palette with a transparent entry",
       [&] {
         std::string rows;
         for (int y = 0; y < 16; ++y) rows += std::string(8, '\0') + std::string(8, '\1');
         return testing::raw_png({.width = 16, .height = 16, .colour_type = 3, .rows = rows, .palette = palette,
                                  .transparency = std::string("\x00", 1)});
       },
       16, 16, {2, 8, 255, 255, 255}},
      {"grey with alpha", [] { return testing::png_of(solid(40, 30, {0, 0})); }, 40, 30, {5, 5, 255, 255, 255}},
      {"rgb with a colour key keeps the key colour",
       [] {
         std::string rows;
         for (int i = 0; i < 64; ++i) rows += std::string("\x00\xFF\x00", 3);
         return testing::raw_png({.width = 8, .height = 8, .colour_type = 2, .rows = rows,
                                  .transparency = std::string("\x00\x00\x00\xFF\x00\x00", 6)});
       },
       8, 8, {4, 4, 0, 255, 0}},
      {"cmyk jpeg", [] { return testing::cmyk_jpeg(solid(50, 40, {0, 0, 0, 0})); }, 50, 40, {5, 5, 255, 255, 255}},
      {"16-bit rgb png",
       [] {
         std::string rows;
         for (int i = 0; i < 3; ++i) rows += std::string("\x00\x00\xFF\xFF\x00\x00", 6);
         return testing::raw_png({.width = 3, .height = 1, .bit_depth = 16, .colour_type = 2, .rows = rows});
       },
       3, 1, {1, 0, 0, 255, 0}},
      {"16-bit grey png",
       [] {
         return testing::raw_png(
             {.width = 2, .height = 1, .bit_depth = 16, .colour_type = 0, .rows = std::string("\xFF\xFF\xFF\xFF", 4)});
       },
       2, 1, {0, 0, 255, 255, 255}},
      {"animated gif gives its first frame",
       [] { return testing::animated_gif({solid(30, 20, {0, 0, 255}), solid(30, 20, {255, 0, 0})}); }, 30, 20,
       {5, 5, 0, 0, 255}},
      {"animated webp gives its first frame",
       [] { return testing::animated_webp({solid(30, 20, {0, 0, 255}), solid(30, 20, {255, 0, 0})}); }, 30, 20,
       {5, 5, 0, 0, 255}},
      {"webp", [] { return testing::webp_of(solid(33, 22, {0, 255, 0})); }, 33, 22, {3, 3, 0, 255, 0}},
      {"tiff", [] { return testing::tiff_of(solid(33, 22, {0, 255, 0})); }, 33, 22, {3, 3, 0, 255, 0}},
      {"bmp", [] { return testing::bmp_of(solid(5, 3, {255, 0, 0})); }, 5, 3, {1, 1, 255, 0, 0}},
      {"avif",
       [] { return imaging::encode_avif(solid(32, 16, {0, 0, 255}), 90); }, 32, 16, {4, 4, 0, 0, 255}},
  };
  TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / ("source_" + std::to_string(++index));
    testing::write_file(src, c.make());
    const fs::path copy = compress_image_to_jpg_under_200k(src, dir.path(), index);
    ASSERT_EQ(copy, dir.path() / upload_copy_name(index));
    EXPECT_LE(fs::file_size(copy), UPLOAD_IMAGE_MAX_BYTES);
    const CopyCheck check = expect_rgb_baseline_jpeg(copy);
    EXPECT_EQ(check.width, c.width);
    EXPECT_EQ(check.height, c.height);
    const std::vector<int> got = testing::pixel(testing::load(testing::read_file(copy)), c.probe[0], c.probe[1]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.probe[2 + k], 6) << "channel " << k;
    EXPECT_TRUE(fs::exists(src)) << "the source is only read";
  }
}

TEST(UploadCopy, ExifOrientationTurnsTheCopyUpright) {
  TempDir dir;
  // Stored 60 x 40 with a red top-left corner; orientation 6 shows it turned a
  // quarter clockwise, so the red corner ends at the top right of a 40 x 60 copy.
  VImage stored = testing::solid(60, 40, {0, 0, 255});
  stored = stored.copy_memory();
  stored.draw_rect({255, 0, 0}, 0, 0, 12, 12, VImage::option()->set("fill", true));
  const fs::path src = dir / "turned.jpg";
  testing::write_file(src, testing::jpeg_with_orientation(stored, 6));
  const fs::path copy = compress_image_to_jpg_under_200k(src, dir.path());
  ASSERT_EQ(copy, dir.path() / "ref_01_upload.jpg");
  const VImage image = testing::load(testing::read_file(copy));
  EXPECT_EQ(image.width(), 40);
  EXPECT_EQ(image.height(), 60);
  EXPECT_GT(testing::pixel(image, 36, 3)[0], 200);
  EXPECT_LT(testing::pixel(image, 3, 3)[0], 60);
}

// A reference that fits is still re-encoded: at the first quality of the
// ladder that fits, at its own size.
TEST(UploadCopy, TheFirstFittingQualityOfTheLadderWins) {
  TempDir dir;
  const struct {
    const char* name;
    VImage image;
  } cases[] = {
      {"small photo fits at 88", testing::photo(400, 300)},
      {"noisy picture needs a lower quality", testing::noise(330, 330, 3)},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / (std::string(c.name) + ".png");
    testing::write_file(src, testing::png_of(c.image));
    const VImage flat = imaging::load_flattened_rgb(src).image;
    std::string expected;
    for (int quality : UPLOAD_QUALITY_LADDER) {
      expected = imaging::encode_jpeg(flat, quality);
      if (expected.size() <= UPLOAD_IMAGE_MAX_BYTES) break;
    }
    ASSERT_LE(expected.size(), UPLOAD_IMAGE_MAX_BYTES) << "fixture must fit at its own size";
    const fs::path copy = compress_image_to_jpg_under_200k(src, dir.path(), ++index);
    EXPECT_TRUE(testing::read_file(copy) == expected) << "copy is not the expected encoding";
  }
}

TEST(UploadCopy, APhotoTooLargeForTheBudgetIsShrunkUntilItFits) {
  TempDir dir;
  const fs::path src = dir / "big.jpg";
  testing::write_file(src, testing::jpeg_of(testing::noise(1500, 1000, 3), 95));
  const fs::path copy = compress_image_to_jpg_under_200k(src, dir.path());
  ASSERT_NE(copy, src);
  EXPECT_LE(fs::file_size(copy), UPLOAD_IMAGE_MAX_BYTES);
  const CopyCheck check = expect_rgb_baseline_jpeg(copy);
  EXPECT_LT(check.width, 1500);
  EXPECT_GE(check.width, UPLOAD_IMAGE_MIN_SIDE);
  // One of the pass sizes, proportions kept.
  bool is_pass = false;
  for (int edge : upload_pass_edges(1500)) is_pass |= upload_pass_size(1500, 1000, edge) == PixelSize{check.width, check.height};
  EXPECT_TRUE(is_pass);
}

// A JPEG whose copy fits only at a pass a quarter of its size or less still
// resizes from its full decode (a reduced decode folds fine detail into
// moiré): the copy keeps a pass size and the budget, and is the copy from the
// full picture.
TEST(UploadCopy, SmallPassesOfALargeJpegResizeFromTheFullDecode) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
    int width, height;  // upright
  } cases[] = {
      {"landscape", testing::jpeg_of(testing::noise(2400, 1800, 3), 95), 2400, 1800},
      {"turned", testing::jpeg_with_orientation(testing::noise(2400, 1800, 3), 6), 1800, 2400},
  };
  constexpr std::size_t budget = 22000;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / (std::to_string(++index) + ".jpg");
    testing::write_file(src, c.bytes);
    UploadCopyStats stats;
    const fs::path copy = compress_image_to_jpg_within(src, dir.path(), index, budget, &stats);
    ASSERT_EQ(copy, dir.path() / upload_copy_name(index));
    EXPECT_LE(fs::file_size(copy), budget);
    const CopyCheck check = expect_rgb_baseline_jpeg(copy);
    bool is_pass = false;
    for (int edge : upload_pass_edges(2400))
      is_pass |= upload_pass_size(c.width, c.height, edge) == PixelSize{check.width, check.height};
    EXPECT_TRUE(is_pass) << check.width << "x" << check.height;
    ASSERT_LE(std::max(check.width, check.height), 600) << "the fixture fits only at a small pass";
    EXPECT_EQ(stats.source_long_edge, 2400) << "decoded at its full size";
    const VImage from_full = imaging::resize_exact(imaging::load_flattened_rgb(src).image, check.width, check.height);
    EXPECT_GT(testing::psnr(testing::load(testing::read_file(copy)), from_full), 10.0);
    const VImage made = testing::load(imaging::encode_jpeg(from_full, stats.quality));
    EXPECT_GT(testing::psnr(testing::load(testing::read_file(copy)), made), 30.0);
  }
}

// When nothing fits, the last resort is the lowest quality at the smallest
// pass, returned although it is over the budget. At 512 pixels no JPEG of
// quality 35 reaches 200 KB, so the path runs against a budget that not even
// the JPEG headers fit.
TEST(UploadCopy, APictureThatNeverFitsGivesTheLowestQualityCopyAtTheSmallestPass) {
  constexpr std::size_t budget = 100;
  TempDir dir;
  const struct {
    const char* name;
    int width, height;
    PixelSize expected;
  } cases[] = {
      {"large picture ends at the minimum side", 900, 700, {512, 398}},
      {"picture at the minimum side is never scaled", 500, 300, {500, 300}},
      {"long thin strip reaches one pixel across", 5000, 7, {512, 1}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / (std::to_string(++index) + ".png");
    testing::write_file(src, testing::png_of(testing::noise(c.width, c.height, 3)));
    const fs::path copy = compress_image_to_jpg_within(src, dir.path(), index, budget);
    ASSERT_EQ(copy, dir.path() / upload_copy_name(index));
    const CopyCheck check = expect_rgb_baseline_jpeg(copy);
    EXPECT_EQ((PixelSize{check.width, check.height}), c.expected);
    EXPECT_GT(fs::file_size(copy), budget) << "the documented last resort";
    const VImage flat = imaging::load_flattened_rgb(src).image;
    const VImage last =
        c.expected.width == c.width ? flat : imaging::resize_exact(flat, c.expected.width, c.expected.height);
    EXPECT_TRUE(testing::read_file(copy) == imaging::encode_jpeg(last, UPLOAD_IMAGE_MIN_QUALITY))
        << "not the lowest-quality encoding";
  }
}

// The copy the ladder makes when it runs pass after pass, every pass trying
// the qualities in ladder order: each pass resized from the full picture. A
// pass whose lowest quality is over the budget is over at every quality.
struct InOrderCopy {
  std::string bytes;
  int long_edge = 0, quality = 0, passes = 0;
  std::size_t pixels = 0;  // of the full picture
};

InOrderCopy copy_in_order(const fs::path& src, std::size_t budget) {
  const VImage full = imaging::load_flattened_rgb(src).image;
  const VImage& from = full;
  InOrderCopy out;
  out.pixels = static_cast<std::size_t>(full.width()) * static_cast<std::size_t>(full.height());
  for (int edge : upload_pass_edges(std::max(full.width(), full.height()))) {
    const PixelSize size = upload_pass_size(full.width(), full.height(), edge);
    const VImage pass = imaging::resize_exact(from, size.width, size.height).copy_memory();
    ++out.passes;
    out.long_edge = edge;
    out.quality = UPLOAD_IMAGE_MIN_QUALITY;
    out.bytes = imaging::encode_jpeg(pass, UPLOAD_IMAGE_MIN_QUALITY);
    if (out.bytes.size() > budget) continue;
    for (int quality : UPLOAD_QUALITY_LADDER) {
      std::string bytes = imaging::encode_jpeg(pass, quality);
      if (bytes.size() <= budget) {
        out.bytes = std::move(bytes);
        out.quality = quality;
        return out;
      }
    }
  }
  return out;
}

// However few passes the copy encodes, it is the copy of the ladder run pass
// after pass: the same pass, the same quality, the same bytes, for pictures
// that fit at their own size, at a middle pass, at a pass resized from a
// reduced decode, and nowhere.
TEST(UploadCopy, TheCopyIsTheOneOfTheLadderRunPassAfterPass) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
    const char* suffix;
    std::size_t budget;
  } cases[] = {
      {"fits at its own size, not at the top quality", testing::png_of(testing::photo(1000, 750)), ".png", 30000},
      {"fits a few passes down", testing::png_of(testing::textured(1200, 800, 7)), ".png", 12000},
      {"fits further down", testing::png_of(testing::noise(1200, 800, 3)), ".png", 40000},
      {"fits only at the smallest pass", testing::png_of(testing::noise(900, 600, 3)), ".png", 25000},
      {"turned photo fits a few passes down", testing::jpeg_with_orientation(testing::textured(1200, 900, 3), 6),
       ".jpg", 10000},
      {"small pass from a reduced decode", testing::jpeg_of(testing::noise(2400, 1800, 3), 95), ".jpg", 22000},
      {"never fits", testing::png_of(testing::noise(700, 500, 3)), ".png", 100},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / (std::to_string(++index) + c.suffix);
    testing::write_file(src, c.bytes);
    const InOrderCopy expected = copy_in_order(src, c.budget);
    UploadCopyStats stats;
    const fs::path copy = compress_image_to_jpg_within(src, dir.path(), index, c.budget, &stats);
    ASSERT_EQ(copy, dir.path() / upload_copy_name(index));
    EXPECT_EQ(stats.long_edge, expected.long_edge);
    EXPECT_EQ(stats.quality, expected.quality);
    EXPECT_TRUE(testing::read_file(copy) == expected.bytes) << "not the copy of the ladder in order";
    // A picture too large to try the top quality first at its own size skips
    // passes; a smaller one starts with its own size, as it always did.
    if (expected.passes > 3 && expected.pixels > c.budget * 16) {
      EXPECT_LT(stats.passes, expected.passes) << "every pass before the fitting one was encoded";
    }
  }
}

TEST(UploadCopy, ALongThinStripKeepsAtLeastOnePixelAcross) {
  TempDir dir;
  const fs::path src = dir / "strip.png";
  testing::write_file(src, testing::png_of(testing::noise(5000, 7, 3)));
  const fs::path copy = compress_image_to_jpg_under_200k(src, dir.path());
  ASSERT_EQ(copy, dir.path() / "ref_01_upload.jpg");
  const CopyCheck check = expect_rgb_baseline_jpeg(copy);
  EXPECT_GE(check.height, 1);
  EXPECT_LE(fs::file_size(copy), UPLOAD_IMAGE_MAX_BYTES);
}

TEST(UploadCopy, WhatCannotBeCopiedIsSentAsItIs) {
  TempDir dir;
  const std::string jpeg = testing::jpeg_of(testing::photo(300, 200));
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
  };
  const Case cases[] = {
      {"missing file", ""},
      {"not an image", "this is plain text, not a picture"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      // Wider than any JPEG can be: the encoder refuses at once.
      {"wider than jpeg allows", testing::png_of(testing::solid(70000, 2, {9, 9, 9}))},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / ("input_" + std::to_string(++index) + ".jpg");
    if (!c.bytes.empty()) testing::write_file(src, c.bytes);
    EXPECT_EQ(compress_image_to_jpg_under_200k(src, dir.path(), index), src);
  }
}

TEST(UploadCopy, AFileThatNoDecoderReadsAsAPictureIsRefusedNamingIt) {
  TempDir dir;
  int index = 0;
  for (const testing::NotAPicture& c : testing::not_pictures()) {
    SCOPED_TRACE(c.name);
    const TempDir copies;
    const fs::path src = dir / c.file_name;
    testing::write_file(src, c.bytes);
    const std::exception_ptr failure = testing::failure_of([&] { upload_copy_or_refuse(src, copies.path(), ++index); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure_text(failure), "参考图无法读取为图片：" + c.file_name);
    EXPECT_EQ(error_code(failure), REFERENCE_NOT_PICTURE_CODE);
    EXPECT_TRUE(fs::is_empty(copies.path()));
    // The routes that make no copies refuse the same files.
    EXPECT_EQ(failure_text(testing::failure_of([&] { require_pictures({src}); })), failure_text(failure));
  }
  // A picture that decodes but cannot be copied, and a file that is not there,
  // still come back as they are.
  const fs::path wide = dir / "wide.png";
  testing::write_file(wide, testing::picture_too_wide_for_jpeg());
  EXPECT_EQ(upload_copy_or_refuse(wide, dir.path(), 1), wide);
  EXPECT_EQ(upload_copy_or_refuse(dir / "missing.jpg", dir.path(), 2), dir / "missing.jpg");
  const fs::path good = dir / "good.jpg";
  testing::write_file(good, testing::jpeg_of(testing::photo(120, 80)));
  EXPECT_NO_THROW(require_pictures({wide, dir / "missing.jpg", good}));
}

TEST(UploadCopy, PreparedListKeepsOneEntryPerReferenceInOrder) {
  TempDir dir;
  const fs::path good = dir / "good.png";
  testing::write_file(good, testing::png_of(testing::photo(120, 80)));
  const fs::path broken = dir / "broken.jpg";
  testing::write_file(broken, "not a picture");
  const fs::path missing = dir / "missing.png";

  std::vector<fs::path> refs = {good, broken, missing};
  for (int i = 0; i < 7; ++i) refs.push_back(good);
  const TempDir out;
  const std::vector<fs::path> copies = prepare_upload_reference_images(refs, out.path());
  ASSERT_EQ(copies.size(), refs.size());
  EXPECT_EQ(copies[0], out.path() / "ref_01_upload.jpg");
  EXPECT_EQ(copies[1], broken);
  EXPECT_EQ(copies[2], missing);
  EXPECT_EQ(copies[9], out.path() / "ref_10_upload.jpg");
  EXPECT_TRUE(prepare_upload_reference_images({}, out.path()).empty());
}

TEST(UploadCopy, TheRequestFolderIsPrivateAndGoesAwayWithEverythingInIt) {
  fs::path where;
  {
    UploadFolder folder;
    where = folder.path();
    EXPECT_EQ(where.filename().string().rfind(UPLOAD_FOLDER_PREFIX, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    testing::write_file(where / "ref_01_upload.jpg", "x");
  }
  EXPECT_FALSE(fs::exists(where));
}


// ---- Copies shared by the tasks of a run -------------------------------------

struct CacheSetup {
  TempDir dir;
  testing::EnvGuard env;
  CacheSetup() {
    fs::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
  }
  fs::path reference(const std::string& name, int width = 640, int height = 480) {
    const fs::path file = dir / name;
    testing::write_file(file, testing::jpeg_of(testing::photo(width, height)));
    return file;
  }
  // The bytes a copy made for a single request has.
  std::string single_copy(const fs::path& src, int index = 1) {
    const TempDir alone;
    return testing::read_file(compress_image_to_jpg_under_200k(src, alone.path(), index));
  }
  std::vector<fs::path> upload_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir / "tmp"))
      if (entry.path().filename().string().rfind(UPLOAD_FOLDER_PREFIX, 0) == 0) out.push_back(entry.path());
    return out;
  }
};

TEST(UploadCopyCache, TasksSendingOneReferenceShareOneCopyWithTheBytesOfASingleCopy) {
  CacheSetup t;
  const fs::path ref = t.reference("商品.jpg");
  UploadCopyCache cache;
  UploadCopyCache::Held first, second;
  const std::vector<fs::path> a = cache.prepare({ref}, first);
  const std::vector<fs::path> b = cache.prepare({ref}, second);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache.copies_made(), 1u);
  EXPECT_EQ(a[0].filename(), "ref_01_upload.jpg");
  EXPECT_EQ(testing::read_file(a[0]), t.single_copy(ref));
  ASSERT_EQ(t.upload_folders().size(), 1u);
  EXPECT_EQ(a[0].parent_path().parent_path(), t.upload_folders()[0]);

  // The number is part of the copy (its name goes out with it).
  UploadCopyCache::Held third;
  const fs::path other = t.reference("另一个.jpg", 300, 200);
  const std::vector<fs::path> c = cache.prepare({other, ref}, third);
  EXPECT_EQ(c[1].filename(), "ref_02_upload.jpg");
  EXPECT_NE(c[1], a[0]);
  EXPECT_EQ(testing::read_file(c[1]), t.single_copy(ref, 2));
  EXPECT_EQ(cache.copies_made(), 3u);

  // Tasks asking at once wait for the one copy.
  const fs::path busy = t.reference("同时.jpg", 900, 700);
  UploadCopyCache together;
  std::vector<UploadCopyCache::Held> held(8);
  std::vector<fs::path> sent(8);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&, i] { sent[i] = together.prepare({busy}, held[i]).at(0); });
  for (auto& task : tasks) task.join();
  EXPECT_EQ(together.copies_made(), 1u);
  for (const fs::path& path : sent) EXPECT_EQ(path, sent[0]);
  EXPECT_EQ(testing::read_file(sent[0]), t.single_copy(busy));

  // A picture that cannot be copied goes as it is, and is tried again.
  const fs::path wide = t.dir / "wide.png";
  testing::write_file(wide, testing::picture_too_wide_for_jpeg());
  UploadCopyCache::Held none;
  EXPECT_EQ(cache.prepare({wide, t.dir / "missing.jpg"}, none), (std::vector<fs::path>{wide, t.dir / "missing.jpg"}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cache.copies_made(), 3u);
}

// Only the copy's own decode tells a file that is no picture: it is refused
// with every such file named, and a later task sending the same file is
// refused at once; the file rewritten as a picture is copied.
TEST(UploadCopyCache, FilesThatAreNoPicturesRefuseTheTaskAndStayRefusedUntilTheyChange) {
  CacheSetup t;
  const fs::path good = t.reference("商品.jpg");
  const fs::path note = t.dir / "note.jpg";
  testing::write_file(note, "This is a note, not a photo of a product");
  const fs::path cut = t.dir / "cut.png";
  const std::string png = testing::png_of(testing::photo(300, 200));
  testing::write_file(cut, png.substr(0, png.size() / 2));
  UploadCopyCache cache;
  UploadCopyCache::Held held;
  const std::exception_ptr failure = testing::failure_of([&] { cache.prepare({note, good, cut}, held); });
  EXPECT_EQ(failure_text(failure), "参考图无法读取为图片：note.jpg、cut.png");
  EXPECT_EQ(error_code(failure), REFERENCE_NOT_PICTURE_CODE);
  EXPECT_EQ(cache.copies_made(), 1u) << "the picture among them was copied";

  // The refusal is remembered, and so is the copy.
  UploadCopyCache::Held again;
  EXPECT_EQ(failure_text(testing::failure_of([&] { cache.prepare({note}, again); })),
            "参考图无法读取为图片：note.jpg");
  EXPECT_EQ(cache.copies_made(), 1u);

  testing::write_file(note, testing::jpeg_of(testing::photo(80, 60)));
  UploadCopyCache::Held fixed;
  EXPECT_EQ(cache.prepare({note}, fixed).at(0).filename(), "ref_01_upload.jpg");
  EXPECT_EQ(cache.copies_made(), 2u);
}

TEST(UploadCopyCache, AReferenceChangedBetweenTasksGetsANewCopyAndTheOldOneStaysWhileSent) {
  struct Case {
    std::string change;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Case> cases = {
      {"size", [](const fs::path& ref) { testing::write_file(ref, testing::jpeg_of(testing::photo(500, 500))); }},
      {"modification time",
       [](const fs::path& ref) {
         // Same bytes written again, later.
         const std::string bytes = testing::read_file(ref);
         testing::write_file(ref, bytes);
         fs::last_write_time(ref, fs::last_write_time(ref) + std::chrono::seconds(10));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    CacheSetup t;
    const fs::path ref = t.reference("商品.jpg");
    UploadCopyCache cache;
    UploadCopyCache::Held first;
    const fs::path old_copy = cache.prepare({ref}, first).at(0);
    c.apply(ref);
    UploadCopyCache::Held second;
    const fs::path new_copy = cache.prepare({ref}, second).at(0);
    EXPECT_NE(new_copy, old_copy);
    EXPECT_EQ(cache.copies_made(), 2u);
    EXPECT_EQ(new_copy.filename(), "ref_01_upload.jpg");
    EXPECT_EQ(testing::read_file(new_copy), t.single_copy(ref));
    EXPECT_TRUE(fs::exists(old_copy)) << "still being sent by the first task";
    first.clear();
    EXPECT_FALSE(fs::exists(old_copy));
    EXPECT_TRUE(fs::exists(new_copy));
  }
}

// A copy pushed out of the cache leaves its folder and file to the next copy,
// which takes them under names of its own and writes over the file: no inode
// is freed and made again for each task, and nothing of the old copy's bytes
// stays, whether the new copy is longer or shorter.
TEST(UploadCopyCache, ACopyNoTaskHoldsLeavesItsFileToTheNextCopy) {
  CacheSetup t;
  const fs::path first_ref = t.reference("商品0.jpg", 300, 200);
  const fs::path second_ref = t.reference("商品1.jpg", 320, 240);
  const fs::path third_ref = t.reference("商品2.jpg", 90, 60);
  auto inode_of = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
  };
  auto copy_files = [&] {
    std::vector<fs::path> files;
    for (const fs::path& folder : t.upload_folders())
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().parent_path() != folder) files.push_back(entry.path());
    return files;
  };
  UploadCopyCache cache(1);
  UploadCopyCache::Held first_held;
  const fs::path first = cache.prepare({first_ref}, first_held).at(0);
  const auto first_inode = inode_of(first);
  first_held.clear();

  UploadCopyCache::Held second_held;
  const fs::path second = cache.prepare({second_ref}, second_held).at(0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_NE(second.parent_path(), first.parent_path());
  EXPECT_EQ(second.filename(), "ref_01_upload.jpg");
  EXPECT_EQ(inode_of(second), first_inode);
  EXPECT_EQ(testing::read_file(second), t.single_copy(second_ref));
  EXPECT_EQ(copy_files(), std::vector<fs::path>{second});

  second_held.clear();
  UploadCopyCache::Held third_held;
  const fs::path third = cache.prepare({third_ref}, third_held).at(0);
  ASSERT_NE(third, third_ref);
  EXPECT_EQ(inode_of(third), first_inode);
  EXPECT_LT(t.single_copy(third_ref).size(), t.single_copy(second_ref).size());
  EXPECT_EQ(testing::read_file(third), t.single_copy(third_ref));
  EXPECT_EQ(copy_files(), std::vector<fs::path>{third});

  // A picture that cannot be copied goes as it is and its own file stays
  // whole; the folder made for its copy goes.
  const fs::path wide = t.dir / "wide.png";
  const std::string wide_bytes = testing::picture_too_wide_for_jpeg();
  testing::write_file(wide, wide_bytes);
  UploadCopyCache::Held none;
  EXPECT_EQ(cache.prepare({wide}, none).at(0), wide);
  EXPECT_EQ(testing::read_file(wide), wide_bytes);
  EXPECT_EQ(copy_files(), std::vector<fs::path>{third});
  EXPECT_EQ(testing::read_file(third), t.single_copy(third_ref));
}

TEST(UploadCopyCache, TheCacheKeepsTheRecentCopiesAndEverythingGoesWithIt) {
  CacheSetup t;
  std::vector<fs::path> refs;
  for (int i = 0; i < 4; ++i) refs.push_back(t.reference("商品" + std::to_string(i) + ".jpg", 200 + i, 150));
  std::vector<fs::path> copies;
  {
    UploadCopyCache cache(2);
    UploadCopyCache::Held sending;
    copies.push_back(cache.prepare({refs[0]}, sending).at(0));
    for (int i = 1; i < 4; ++i) {
      UploadCopyCache::Held done;
      copies.push_back(cache.prepare({refs[i]}, done).at(0));
    }
    // Two were pushed out of the cache: the one a task still sends stays.
    EXPECT_TRUE(fs::exists(copies[0]));
    EXPECT_FALSE(fs::exists(copies[1]));
    EXPECT_TRUE(fs::exists(copies[2]));
    EXPECT_TRUE(fs::exists(copies[3]));
    sending.clear();
    EXPECT_FALSE(fs::exists(copies[0]));

    UploadCopyCache::Held again;
    EXPECT_EQ(cache.prepare({refs[3]}, again).at(0), copies[3]);
    EXPECT_EQ(cache.copies_made(), 4u);
    cache.prepare({refs[0]}, again);
    EXPECT_EQ(cache.copies_made(), 5u);
  }
  EXPECT_TRUE(t.upload_folders().empty());
}

}  // namespace
}  // namespace kestrune
