/*
 * Packs a product's photos into base64 JPEG strings: the main photo alone, the rest on contact
 * sheets, and extra overview boards when there are many. The payload builder first works out
 * groups of positions in the list of other photos, then turns each group into paths and has one
 * sheet drawn from them. A sheet is a grid computed from the photo count, and each photo is
 * decoded, placed and labelled in turn on one in-memory picture before a single encoding. Errors
 * of single photos stop at the sheet loop, while the main photo has no such guard.
 */
#include "generation/video/reference_payloads.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "generation/video/video_reference_upload.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using vips::VImage;

constexpr int MAX_CELL = 512;
constexpr int MIN_CELL = 180;
constexpr int MAX_COLUMNS = 4;
// Tied to ContactSheetLayout::photo_box_height(), whose 28 is this band plus 4 pixels below the
// photo. Changing the band means changing that figure and the 28 in draw_cell as well.
constexpr int LABEL_BAND = 24;
constexpr int LABEL_X = 6;
constexpr int LABEL_Y = 5;
const std::vector<double> WHITE = {255, 255, 255};
const std::vector<double> OUTLINE = {0xbb, 0xbb, 0xbb};
const std::vector<double> LABEL_INK = {0x11, 0x11, 0x11};

// More than this many other photos get analysis boards, of this many photos each.
constexpr std::size_t BOARDS_FROM = 12;
constexpr std::size_t BOARD_PHOTOS = 9;

struct SheetQuality {
  int max_side;
  int quality;
};
constexpr SheetQuality MAIN_PHOTO{768, 80};
constexpr SheetQuality REFERENCE_SHEET{960, 76};
constexpr SheetQuality ANALYSIS_BOARD{960, 74};

// The photo upright in 8-bit RGB, its alpha dropped, shrunk into the box.
imaging::DecodedPicture prepared_photo(const fs::path& path, int box_width, int box_height) {
  return imaging::decode_image_resized(
      read_image_file(path),
      [box_width, box_height](int width, int height) {
        const PixelSize size = imaging::shrink_to_fit(width, height, box_width, box_height);
        return imaging::TargetSize{size.width, size.height};
      },
      imaging::USER_IMAGE_LIMITS, {.alpha = imaging::AlphaRule::drop});
}

std::string data_uri_of(const VImage& picture, int quality) {
  const imaging::EncodedBytes jpeg = imaging::encode_jpeg_bytes(picture, quality);
  return jpeg_data_uri(jpeg.view());
}

// The label as libvips renders text: Pango markup, so the name is escaped.
VImage label_mask(const std::string& name) {
  // The smart pointer hands the GLib string back to g_free even when the text rendering throws.
  std::unique_ptr<gchar, void (*)(gpointer)> escaped(g_markup_escape_text(name.c_str(), -1), g_free);
  return VImage::text(escaped.get());
}

// Decoding comes first, so a photo that fails to decode throws before anything is drawn in its
// cell. The outline follows the photo and the label comes last, on top of both.
void draw_cell(VImage& sheet, const ContactSheetLayout& layout, std::size_t index, const fs::path& path) {
  const imaging::DecodedPicture photo = prepared_photo(path, layout.photo_box_width(), layout.photo_box_height());
  const int x0 = layout.cell_x(index), y0 = layout.cell_y(index);
  // Half of the spare room goes on each side. With a cell of 480 and a photo of 468 by 300, the
  // photo sits 6 pixels from the left and 24 + (452 - 300) / 2 = 100 from the top.
  const int x = x0 + (layout.cell - photo.image.width()) / 2;
  const int y = y0 + LABEL_BAND + (layout.cell - 28 - photo.image.height()) / 2;
  sheet.draw_image(photo.image, x, y);
  sheet.draw_rect(OUTLINE, x0, y0, layout.cell, layout.cell);
  sheet.draw_mask(LABEL_INK, label_mask(path.filename().string()), x0 + LABEL_X, y0 + LABEL_Y);
}

std::vector<fs::path> pick(const std::vector<fs::path>& photos, const std::vector<std::size_t>& positions) {
  std::vector<fs::path> out;
  out.reserve(positions.size());
  // Positions are not range-checked, so they must come from a grouping made for this same list's
  // size.
  for (std::size_t at : positions) out.push_back(photos[at]);
  return out;
}

}  // namespace

std::string jpeg_data_uri(std::string_view jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

std::string compressed_image_data_uri(const fs::path& path, int max_side, int quality) {
  const imaging::DecodedPicture photo = prepared_photo(path, max_side, max_side);
  return data_uri_of(photo.image, quality);
}

// Worked example: 24 photos at 960 give 4 columns and 6 rows; 960 / 6 = 160 is raised to 180, so
// the sheet becomes 720 by 1080. A count of 0 is treated as 1, which keeps the divisions valid.
ContactSheetLayout contact_sheet_layout(std::size_t count, int max_side) {
  ContactSheetLayout layout;
  const std::size_t n = std::max<std::size_t>(count, 1);
  // Adding 0.999 before the cut rounds up without disturbing exact squares: 4 photos give 2.999
  // and so 2 columns, 5 give about 3.235 and so 3.
  layout.columns = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(n)) + 0.999), 1, MAX_COLUMNS);
  layout.rows = static_cast<int>((n + static_cast<std::size_t>(layout.columns) - 1) / static_cast<std::size_t>(layout.columns));
  layout.cell = std::max(std::min(max_side / std::max(layout.columns, layout.rows), MAX_CELL), MIN_CELL);
  return layout;
}

std::string contact_sheet_data_uri(const std::vector<fs::path>& paths, int max_side, int quality) {
  if (paths.empty()) return {};
  imaging::ensure_image_library();
  const ContactSheetLayout layout = contact_sheet_layout(paths.size(), max_side);
  try {
    // Taken before the sheet's memory is allocated and held until the function returns, so the
    // sheet counts against the shared pixel budget while its photos are being decoded.
    const imaging::PixelLease lease =
        imaging::image_pixel_budget().acquire(static_cast<long long>(layout.width()) * layout.height());
    // The black picture only supplies the size and band count for the white fill. copy_memory()
    // then gives the sheet its own pixels, which the draw calls below change in place.
    VImage sheet = VImage::black(layout.width(), layout.height(), VImage::option()->set("bands", 3))
                       .new_from_image(WHITE)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                       .copy_memory();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      try {
        // The index is the photo's position in the list rather than a count of successes, so a
        // failure does not move later photos into other cells.
        draw_cell(sheet, layout, i, paths[i]);
      } catch (...) {
        // An unreadable photo leaves a gap; the sheet goes on without it.
        vips_error_clear();
      }
    }
    // Outside the inner try, so an encoding failure is reported and not swallowed like that of a
    // single photo.
    return data_uri_of(sheet, quality);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw Error(std::string("参考图拼图失败：") + e.what());
  }
}

std::vector<std::vector<std::size_t>> reference_sheet_buckets(std::size_t count, int max_video_refs) {
  if (count == 0) return {};
  // One of the allowed references is kept for the main photo. Capping at the count means no bucket
  // stays empty: 7 photos with a limit of 4 give {0, 3, 6}, {1, 4} and {2, 5}.
  const std::size_t buckets = std::min(static_cast<std::size_t>(std::max(1, max_video_refs - 1)), count);
  std::vector<std::vector<std::size_t>> out(buckets);
  for (std::size_t k = 0; k < count; ++k) out[k % buckets].push_back(k);
  return out;
}

// Twelve photos give no board; 13 give the runs 0-8 and 9-12, the last one simply being shorter.
std::vector<std::vector<std::size_t>> analysis_board_runs(std::size_t count) {
  std::vector<std::vector<std::size_t>> out;
  if (count <= BOARDS_FROM) return out;
  for (std::size_t start = 0; start < count; start += BOARD_PHOTOS) {
    std::vector<std::size_t>& run = out.emplace_back();
    for (std::size_t k = start; k < std::min(count, start + BOARD_PHOTOS); ++k) run.push_back(k);
  }
  return out;
}

ProductReferencePayload build_product_reference_payload(const fs::path& main_path, const std::vector<fs::path>& all_paths,
                                                        int max_video_refs) {
  // The bucket and run positions below index this list, not all_paths.
  const std::vector<fs::path> others = other_photos(main_path, all_paths);
  ProductReferencePayload out;
  out.video_uris.push_back(compressed_image_data_uri(main_path, MAIN_PHOTO.max_side, MAIN_PHOTO.quality));
  for (const auto& bucket : reference_sheet_buckets(others.size(), max_video_refs))
    out.video_uris.push_back(
        contact_sheet_data_uri(pick(others, bucket), REFERENCE_SHEET.max_side, REFERENCE_SHEET.quality));
  for (const auto& run : analysis_board_runs(others.size()))
    out.analysis_boards.push_back(
        contact_sheet_data_uri(pick(others, run), ANALYSIS_BOARD.max_side, ANALYSIS_BOARD.quality));
  return out;
}

}  // namespace kestrune
