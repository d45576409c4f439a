#pragma once
// The JPEG a video reference photo is published as: one picture on white whose
// long side is limited and whose encoding is pressed toward a byte budget,
// lowering the quality first and the pixel size after, so that product detail
// and upload size stay in balance. Only reads the photo; no state; any thread.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <vips/vips8>

namespace kestrune {

inline constexpr int REFERENCE_JPEG_MAX_SIDE = 2560;
inline constexpr int REFERENCE_JPEG_QUALITY = 88;
inline constexpr std::size_t REFERENCE_JPEG_MAX_BYTES = 8388608;  // 8 MiB
// Qualities fall by this step while they are above REFERENCE_JPEG_FLOOR_QUALITY.
inline constexpr int REFERENCE_JPEG_QUALITY_STEP = 6;
inline constexpr int REFERENCE_JPEG_FLOOR_QUALITY = 70;
// Each shrink scales both sides by this factor (cut to whole pixels), while the
// long side is above REFERENCE_JPEG_SMALLEST_SIDE.
inline constexpr double REFERENCE_JPEG_SHRINK = 0.82;
inline constexpr int REFERENCE_JPEG_SMALLEST_SIDE = 1280;

// One encoding of the picture at a quality. The default writes a progressive
// JPEG with optimised Huffman tables and no metadata; tests and measurements
// put in their own to watch the sizes and qualities tried.
using ReferenceJpegEncoder = std::function<std::string(const vips::VImage& picture, int quality)>;

// The photo decoded once under the user-photo limits (a picture declaring more
// pixels than they allow is refused before it is decoded), turned upright by
// its EXIF orientation, every alpha band (palette transparency included)
// blended over white, grey made RGB, shrunk with Lanczos to fit `max_side`
// (never enlarged; the other side the whole number that keeps the proportions
// closer), then encoded at `quality`: the first encoding within `max_bytes`
// is returned. Over budget, the quality falls by 6 while above 70 (88, 82, 76,
// 70); then, while the long side is above 1280, the picture is shrunk by 0.82
// (Lanczos, from the previous step) and encoded again at the last quality; at
// 1280 or less the last encoding is returned whatever its size. Throws the
// imaging layer's failures (missing file, unidentified or too large picture)
// and Error for an encoder failure.
std::string sd7_jpeg_bytes(const std::filesystem::path& path, int max_side = REFERENCE_JPEG_MAX_SIDE,
                           int quality = REFERENCE_JPEG_QUALITY, std::size_t max_bytes = REFERENCE_JPEG_MAX_BYTES,
                           const ReferenceJpegEncoder& encoder = {});

}  // namespace kestrune
