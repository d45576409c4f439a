// The photo a title request carries: small enough for a request body, large
// enough for the model to read the product. Sides and qualities come down
// along fixed ladders until the JPEG fits; the user's file is only read.
#include <algorithm>

#include "core/error.h"
#include "core/state_file_read.h"
#include "imaging/image_bytes.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

const char* const NO_FIT = "图片压缩到 100K 以内后清晰度仍不符合要求。";

}  // namespace

std::pair<int, int> model_image_size(int width, int height, int side) {
  const int longest = std::max(width, height);
  if (longest <= side) return {width, height};
  // The scale first, then each product cut: a 2156-pixel side becomes 1599,
  // as the ladder's sizes are stated.
  const double scale = static_cast<double>(side) / longest;
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

std::pair<std::string, std::string> compress_image_for_model(const fs::path& path, std::size_t max_bytes) {
  const std::optional<std::string> bytes = read_file_bytes(path);
  if (!bytes) throw Error("无法打开图片文件。", {.kinds = kinds_of(Kind::file_not_found)});

  // The first frame, upright, capped: decoded whole, then reduced by the exact
  // Lanczos resize, so fine patterns keep their detail at the capped size.
  const imaging::SizeRule cap = [](int width, int height) {
    const auto [w, h] = model_image_size(width, height, MODEL_IMAGE_MAX_SIDE);
    return imaging::TargetSize{w, h};
  };
  imaging::DecodedPicture decoded = imaging::decode_image_resized(*bytes, cap);
  // Laid on white after the resize: the resize premultiplies alpha, so this
  // gives the same pixels as laying the full picture on white first.
  const vips::VImage working = imaging::flatten_on_white(decoded.image).copy_memory();
  decoded.image = working;  // the decoded pixels go; the lease stays with the copy

  for (const int side : MODEL_IMAGE_SIDES) {
    const auto [width, height] = model_image_size(working.width(), working.height(), side);
    // Always from the capped picture, never from the candidate before.
    const vips::VImage candidate = (width == working.width() && height == working.height())
                                       ? working
                                       : imaging::resize_exact(working, width, height).copy_memory();
    for (const int quality : MODEL_IMAGE_QUALITIES) {
      imaging::EncodedBytes jpeg = imaging::encode_progressive_jpeg_bytes(candidate, quality);
      if (jpeg.size() <= max_bytes) return {std::string(jpeg.view()), "image/jpeg"};
    }
  }
  throw Error(NO_FIT);
}

}  // namespace kestrune::titles
