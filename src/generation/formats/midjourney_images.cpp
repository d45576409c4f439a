#include "generation/formats/midjourney_images.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/imaging/image_bytes.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

enum class Encoding { jpeg, webp, png };

Encoding encoding_for(const fs::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  if (suffix == ".jpg" || suffix == ".jpeg") return Encoding::jpeg;
  if (suffix == ".webp") return Encoding::webp;
  return Encoding::png;
}

// The encoder settings an image library uses when it is given none.
constexpr int kDefaultJpegQuality = 75;
constexpr int kDefaultWebpQuality = 80;
constexpr int kDefaultWebpEffort = 4;

std::string encoded(std::string_view bytes, Encoding encoding) {
  imaging::DecodedPicture picture = imaging::decode_image_bytes(bytes);
  switch (encoding) {
    case Encoding::jpeg: {
      // A plain conversion to RGB: an alpha band is dropped, not blended.
      vips::VImage rgb = imaging::to_srgb8(picture.image);
      if (rgb.bands() > 3) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
      return imaging::encode_jpeg(rgb, kDefaultJpegQuality);
    }
    case Encoding::webp:
      return imaging::encode_webp(imaging::to_srgb8(picture.image), kDefaultWebpQuality, kDefaultWebpEffort);
    case Encoding::png:
      return imaging::encode_png(picture.image);
  }
  return {};
}

}  // namespace

std::vector<fs::path> save_four(MultiProviderImageClient& client, const fs::path& path) {
  ImageRequestContext& context = client.request_context();
  if (!context.result_images || context.result_images->empty()) throw Error("E-RESULT-COUNT");
  const std::vector<std::string>& pictures = *context.result_images;

  std::vector<fs::path> targets{path};
  const std::string stem = path.stem().string();
  const std::string suffix = path.extension().string();
  for (std::size_t k = 2; k <= pictures.size(); ++k)
    targets.push_back(path.parent_path() / fmt::format("{}_mj{}{}", stem, k, suffix));

  const Encoding encoding = encoding_for(path);
  const SavePause pause = save_pause_of(client.timing());
  for (std::size_t i = 0; i < pictures.size(); ++i)
    save_generated_bytes_with_retry(targets[i], encoded(pictures[i], encoding), SAVE_ATTEMPTS, pause);

  context.result_image_paths = targets;
  context.result_images.reset();
  client.log_route(fmt::format("已保存{}张独立图片。", targets.size()));
  return targets;
}

}  // namespace kestrune
