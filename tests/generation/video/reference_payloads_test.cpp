// A product's photos as inline JPEG data URIs: the contact sheet grid, the
// dealing of the other photos into sheets and boards, and the sheets as drawn
// (photos centred at their own size, gaps for unreadable photos, stored
// colours under alpha, labels in any script).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "core/error.h"
#include "generation/video/reference_payloads.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Takes the address apart in the order it was built: prefix, base64 text, JPEG bytes, pixels. The
// tests then look at the decoded picture, never at the encoded text.
vips::VImage picture_of(const std::string& uri) {
  EXPECT_EQ(uri.substr(0, kPrefix.size()), kPrefix);
  const std::optional<std::string> jpeg = base64_decode(std::string_view(uri).substr(kPrefix.size()));
  EXPECT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  return testing::load(*jpeg);
}

// The darkest sample of a region.
int darkest(const vips::VImage& image, int x, int y, int w, int h) {
  // The minimum runs over all bands as well as all pixels. A result of 235 or more thus means
  // every channel in the region is near white, while a strongly coloured pixel counts as dark
  // through its lowest channel.
  return static_cast<int>(image.extract_area(x, y, w, h).min());
}

TEST(ContactSheetLayout, FollowsTheGridTable) {
  struct Row {
    int from, to, columns, rows, cell, width, height;
  };
  // Rows are the photo count divided by the columns, rounded up. From two photos on, the cell is
  // the 960 px side divided by the larger of columns and rows: five photos make 3 x 2, so 320. A
  // single photo gets 512. For 21 photos 960 / 6 = 160 is raised to 180, which makes the sheet
  // 1080 high, more than the side asked for.
  const Row table[] = {{1, 1, 1, 1, 512, 512, 512},    {2, 2, 2, 1, 480, 960, 480},   {3, 4, 2, 2, 480, 960, 960},
                       {5, 6, 3, 2, 320, 960, 640},    {7, 9, 3, 3, 320, 960, 960},   {10, 12, 4, 3, 240, 960, 720},
                       {13, 16, 4, 4, 240, 960, 960},  {17, 20, 4, 5, 192, 768, 960}, {21, 21, 4, 6, 180, 720, 1080}};
  for (const Row& r : table) {
    for (int n = r.from; n <= r.to; ++n) {
      const ContactSheetLayout l = contact_sheet_layout(static_cast<std::size_t>(n), 960);
      EXPECT_EQ(l.columns, r.columns) << n;
      EXPECT_EQ(l.rows, r.rows) << n;
      EXPECT_EQ(l.cell, r.cell) << n;
      EXPECT_EQ(l.width(), r.width) << n;
      EXPECT_EQ(l.height(), r.height) << n;
    }
  }
  const ContactSheetLayout floor = contact_sheet_layout(4, 300);
  EXPECT_EQ(floor.cell, 180) << "150 is raised to the floor";
  // The floor wins over the requested side: two cells of 180 make 360 although 300 was asked for.
  EXPECT_EQ(floor.width(), 360);
  EXPECT_EQ(floor.height(), 360);
  const ContactSheetLayout five = contact_sheet_layout(5, 960);
  // Inside a 320 px cell the photo box loses 12 px of width and 28 px of height.
  EXPECT_EQ(five.photo_box_width(), 308);
  EXPECT_EQ(five.photo_box_height(), 292);
  // Cells are numbered from 0, row by row. With three columns, index 4 is column 1 of row 1, so
  // both offsets are one cell.
  EXPECT_EQ(five.cell_x(4), 320);
  EXPECT_EQ(five.cell_y(4), 320);
}

TEST(ReferenceSheetBuckets, DealThePhotosInTurnAndBoardsComeInNines) {
  using Runs = std::vector<std::vector<std::size_t>>;
  // The second argument counts the main photo too, so 4 leaves three sheets. Photo i goes to sheet
  // i modulo 3, which puts 0, 3 and 6 together.
  EXPECT_EQ(reference_sheet_buckets(7, 4), (Runs{{0, 3, 6}, {1, 4}, {2, 5}}));
  const Runs twenty = reference_sheet_buckets(20, 9);
  ASSERT_EQ(twenty.size(), 8u);
  std::vector<std::size_t> sizes;
  for (const auto& b : twenty) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 3, 2, 2, 2, 2}));
  EXPECT_EQ(twenty[0], (std::vector<std::size_t>{0, 8, 16}));
  // A limit of 1 or 0 leaves no room beside the main photo, yet one sheet is still made so that
  // the photos are not lost.
  EXPECT_EQ(reference_sheet_buckets(5, 1), (Runs{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(reference_sheet_buckets(5, 0), (Runs{{0, 1, 2, 3, 4}}));
  // There are never more sheets than photos, so no sheet is empty.
  EXPECT_EQ(reference_sheet_buckets(2, 9), (Runs{{0}, {1}}));
  EXPECT_TRUE(reference_sheet_buckets(0, 4).empty());

  EXPECT_TRUE(analysis_board_runs(12).empty());
  // Boards begin at 13 photos. They cover all of them in consecutive runs of nine, unlike the
  // sheets, which are dealt in turn.
  EXPECT_EQ(analysis_board_runs(13), (Runs{{0, 1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}}));
  std::vector<std::size_t> run_sizes;
  for (const auto& r : analysis_board_runs(20)) run_sizes.push_back(r.size());
  EXPECT_EQ(run_sizes, (std::vector<std::size_t>{9, 9, 2}));
}

class ReferencePayloads : public ::testing::Test {
 protected:
  TempDir dir;
  // PNG is lossless, so any colour shift the tests must tolerate comes from the JPEG of the sheet.
  fs::path photo(const std::string& name, const vips::VImage& image) {
    const fs::path p = dir / name;
    testing::write_file(p, testing::png_of(image));
    return p;
  }
};

TEST_F(ReferencePayloads, ASheetCentresPhotosLeavesGapsAndLabelsInAnyScript) {
  const fs::path red = photo("红色商品图.png", testing::solid(200, 100, {220, 20, 20}));
  testing::write_file(dir / "broken.jpg", "\xFF\xD8\xFF truncated");
  const fs::path blue = photo("blue & <b>.png", testing::solid(200, 100, {20, 20, 220}));
  // Fully transparent green: the stored colour shows, not white.
  const fs::path clear = photo("clear.png", testing::solid(200, 100, {20, 200, 20, 0}));
  // The order of this list fixes the cells: red 0, broken 1, blue 2, clear 3. The unreadable photo
  // keeps its cell, so the later ones do not move up.
  const vips::VImage sheet = picture_of(contact_sheet_data_uri({red, dir / "broken.jpg", blue, clear}, 960));
  ASSERT_EQ(sheet.width(), 960);
  ASSERT_EQ(sheet.height(), 960);
  ASSERT_EQ(sheet.bands(), 3);
  // Cell 0 (480 px): the photo at its own size, centred below the label band:
  // x from 140, y from 24 + (452 - 100) / 2 = 200.
  const std::vector<int> inside = testing::pixel(sheet, 150, 210);
  EXPECT_GT(inside[0], 180);
  EXPECT_LT(inside[1], 60);
  // The region ends at x = 130 and y = 180, left of and above the photo, and starts below the
  // label band.
  EXPECT_GE(darkest(sheet, 100, 150, 30, 30), 235) << "white around the photo";
  EXPECT_LT(darkest(sheet, 6, 5, 80, 16), 120) << "the label is drawn";
  EXPECT_LT(darkest(sheet, 0, 100, 2, 200), 225) << "the outline is drawn";
  // Cell 1: the unreadable photo leaves it white, without outline or label.
  EXPECT_GE(darkest(sheet, 481, 2, 470, 470), 235);
  // Cells 2 and 3 hold the photos after it.
  const std::vector<int> later = testing::pixel(sheet, 240, 480 + 250);
  EXPECT_GT(later[2], 180);
  EXPECT_LT(later[0], 60);
  EXPECT_LT(darkest(sheet, 6, 485, 80, 16), 120) << "a name with markup characters is labelled";
  // The centre of cell 3. Blending on white, as sd7_jpeg_bytes does, would raise red towards 255;
  // the stored green keeps it low.
  const std::vector<int> stored = testing::pixel(sheet, 720, 480 + 250);
  EXPECT_GT(stored[1], 160);
  EXPECT_LT(stored[0], 70);

  EXPECT_EQ(contact_sheet_data_uri({}), "");
}

TEST_F(ReferencePayloads, ThePayloadIsTheMainPhotoThenOneSheetPerBucketThenBoards) {
  const fs::path main = photo("main.png", testing::photo(1000, 500));
  std::vector<fs::path> all = {main};
  for (int i = 0; i < 7; ++i) all.push_back(photo("p" + std::to_string(i) + ".png", testing::photo(60, 40)));
  all.push_back(main);  // every occurrence of the main photo is dropped
  // Without the main photo seven others remain. With a limit of 4 they fall into sheets of 3, 2
  // and 2, which explains the square sheet and the two half-height ones below.
  const ProductReferencePayload payload = build_product_reference_payload(main, all, 4);
  ASSERT_EQ(payload.video_uris.size(), 4u);
  EXPECT_TRUE(payload.analysis_boards.empty());
  const vips::VImage first = picture_of(payload.video_uris[0]);
  EXPECT_EQ(first.width(), 768);
  EXPECT_EQ(first.height(), 384);
  const vips::VImage three = picture_of(payload.video_uris[1]);
  EXPECT_EQ(three.width(), 960);
  EXPECT_EQ(three.height(), 960);
  for (std::size_t i : {2u, 3u}) {
    const vips::VImage two = picture_of(payload.video_uris[i]);
    EXPECT_EQ(two.width(), 960);
    EXPECT_EQ(two.height(), 480);
  }

  // Thirteen other photos: two boards (nine, then four); only the main photo
  // when there are none.
  std::vector<fs::path> many;
  // The index runs over entries 1 to 7 and so misses the main photo at both ends. Repeats among
  // the other photos still count, giving 13 entries from seven files.
  for (int i = 0; i < 13; ++i) many.push_back(all[1 + i % 7]);
  const ProductReferencePayload boards = build_product_reference_payload(main, many, 4);
  EXPECT_EQ(boards.video_uris.size(), 4u);
  ASSERT_EQ(boards.analysis_boards.size(), 2u);
  EXPECT_EQ(picture_of(boards.analysis_boards[1]).height(), 960) << "four photos: a 2 x 2 board";
  EXPECT_EQ(build_product_reference_payload(main, {main}).video_uris.size(), 1u);
  // The main photo is sent even when the limit leaves no room for others, and no empty sheet is
  // added.
  EXPECT_EQ(build_product_reference_payload(main, {}, 1).video_uris.size(), 1u);
}

TEST_F(ReferencePayloads, AnUnreadableMainPhotoFailsWhileOtherPhotosOnlyLeaveGaps) {
  const fs::path other = photo("other.png", testing::photo(60, 40));
  EXPECT_THROW(build_product_reference_payload(dir / "missing.png", {other}), Error);
  // The only other photo cannot be read, but its sheet is still sent: sheets are counted from the
  // list, not from what could be opened.
  const ProductReferencePayload gaps = build_product_reference_payload(other, {dir / "missing.png"}, 4);
  EXPECT_EQ(gaps.video_uris.size(), 2u);
  const vips::VImage small = picture_of(compressed_image_data_uri(other));
  EXPECT_EQ(small.width(), 60) << "never enlarged";
  EXPECT_EQ(small.height(), 40);
}

}  // namespace
}  // namespace kestrune
