#pragma once
// A product's photos as inline JPEG data URIs for a video model that takes a
// limited number of reference images: the main photo alone, the other photos
// packed onto labelled contact sheets, and overview boards for products with
// many photos. The pair has the shape of the prompt writer's image inputs; no
// run sends it yet (video runs publish their references on the image host).
//
// Everything happens in memory, keeps no state and touches no widget: any
// thread may call these.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// "data:image/jpeg;base64," and the standard base64 of the bytes.
std::string jpeg_data_uri(std::string_view jpeg);

// One photo: first frame, upright, 8-bit RGB with any alpha band dropped (the
// stored colours show), shrunk with Lanczos to fit `max_side` (never
// enlarged), one JPEG encoding at `quality` with optimised Huffman tables.
// Failures (missing file, unidentified or too large picture, encoder) reach
// the caller.
std::string compressed_image_data_uri(const std::filesystem::path& path, int max_side = 1280, int quality = 86);

// The grid of a contact sheet of `count` photos (count >= 1): `columns` is the
// square root rounded up, 1 to 4; `rows` what they need; `cell` is `max_side`
// divided by the larger of the two, then at most 512 and at least 180 (so the
// floor may make the sheet larger than `max_side`).
struct ContactSheetLayout {
  int columns = 1;
  int rows = 1;
  int cell = 180;

  int width() const { return columns * cell; }
  int height() const { return rows * cell; }
  // The top-left corner of photo `index`'s cell, row by row.
  int cell_x(std::size_t index) const { return static_cast<int>(index % static_cast<std::size_t>(columns)) * cell; }
  int cell_y(std::size_t index) const { return static_cast<int>(index / static_cast<std::size_t>(columns)) * cell; }
  // The box a photo is fitted in: a 24-pixel label band above it, margins of at
  // least 6 pixels left and right and 4 below.
  int photo_box_width() const { return cell - 12; }
  int photo_box_height() const { return cell - 28; }
};
ContactSheetLayout contact_sheet_layout(std::size_t count, int max_side);

// A white sheet with each photo, in order, fitted in its cell's photo box and
// centred in it below the label band, the cell outlined in #bbbbbb (1 pixel)
// and labelled with the photo's file name at (6, 5) in #111111, in libvips'
// default text font (not shortened; a long name runs on over the next cell).
// A photo that cannot be read leaves its cell white, silently; later photos
// keep their own cells. One JPEG encoding at `quality`. "" for no photos.
// Failures of the sheet itself reach the caller.
std::string contact_sheet_data_uri(const std::vector<std::filesystem::path>& paths, int max_side = 1536,
                                   int quality = 84);

// Positions in the other photos (those of a product that are not its main
// photo) of each reference sheet: dealt in turn into
// min(max(1, max_video_refs - 1), count) buckets (photo k into bucket k mod n).
std::vector<std::vector<std::size_t>> reference_sheet_buckets(std::size_t count, int max_video_refs);
// Positions of each analysis board: runs of nine, made only for more than 12
// other photos.
std::vector<std::vector<std::size_t>> analysis_board_runs(std::size_t count);

struct ProductReferencePayload {
  std::vector<std::string> video_uris;       // the main photo, then one sheet per bucket
  std::vector<std::string> analysis_boards;  // overview sheets of nine photos each
};

// The main photo alone (768, quality 80) first, made before any other photo is
// read; then one contact sheet (960, quality 76) per bucket of the other
// photos (every path of `all_paths` not equal to `main_path`; repeats of other
// photos stay); then, for more than 12 other photos, analysis boards of nine
// (960, quality 74). A main photo that cannot be read fails the whole payload;
// other photos only leave gaps.
ProductReferencePayload build_product_reference_payload(const std::filesystem::path& main_path,
                                                        const std::vector<std::filesystem::path>& all_paths,
                                                        int max_video_refs = 4);

}  // namespace kestrune
