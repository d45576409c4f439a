#pragma once
// The gallery benches' results: a 4K picture with detail everywhere (noise,
// which compresses least), as JPEG and as PNG, written as many times as a
// run needs.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image_bytes.h"
#include "smoke.h"

namespace kestrune::bench {

// (kind, encoded bytes): "jpeg" and "png".
inline std::vector<std::pair<std::string, std::string>> four_k_results() {
  imaging::ensure_image_library();
  const int width = full_or_smoke(3840, 384), height = full_or_smoke(2160, 216);
  auto band = [&] { return vips::VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR); };
  const vips::VImage picture = band().bandjoin({band(), band()});
  return {{"jpeg", imaging::encode_jpeg(picture, 90)}, {"png", imaging::encode_png(picture)}};
}

// `count` files of `bytes` in `dir`, named after the kind and the run.
inline std::vector<std::string> write_results(const std::filesystem::path& dir, const std::string& kind, int run,
                                              int count, const std::string& bytes) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path file = dir / (kind + std::to_string(run) + "_" + std::to_string(i) + "." + kind);
    std::ofstream(file, std::ios::binary) << bytes;
    paths.push_back(file.string());
  }
  return paths;
}

}  // namespace kestrune::bench
