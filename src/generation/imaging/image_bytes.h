#pragma once
// The pixel layer under every image function of the generation path: one
// process-wide set-up of libvips, decoding of the formats we accept (JPEG, PNG,
// GIF, WebP, TIFF and BMP through libvips, AVIF through libavif), the mode
// conversions the save rules need, and the encoders.
//
// Format detection is ours, from the leading bytes: outside data never chooses
// among every loader libvips happens to have.
#include <vips/vips8>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kestrune::imaging {

// Sets libvips up once per process (call_once); every function here calls it.
// libvips is never shut down: daemon threads may still be using it at exit.
void ensure_image_library();

enum class ImageFormat { unknown, jpeg, png, gif, webp, tiff, bmp, avif };

// The format the leading bytes announce (a few dozen bytes are enough).
ImageFormat sniff_image_format(std::string_view head);

// Largest picture (width times height) we decode; a larger one is refused
// before any pixel is allocated.
inline constexpr long long MAX_DECODE_PIXELS = 178956970;

// Bytes or a file that do not decode as a picture of an accepted format,
// truncated data included.
KESTRUNE_ERROR_CLASS(ImageUnidentified, Error);
// A picture that declares more than MAX_DECODE_PIXELS pixels.
KESTRUNE_ERROR_CLASS(ImageTooLarge, Error);

class PixelBudget;

// A share of a PixelBudget, given back when the lease ends (movable, not
// copyable). An empty lease holds nothing.
class PixelLease {
 public:
  PixelLease() = default;
  PixelLease(PixelLease&& other) noexcept;
  PixelLease& operator=(PixelLease&& other) noexcept;
  PixelLease(const PixelLease&) = delete;
  PixelLease& operator=(const PixelLease&) = delete;
  ~PixelLease() { reset(); }

  long long pixels() const { return pixels_; }
  void reset() noexcept;

 private:
  friend class PixelBudget;
  PixelLease(PixelBudget* budget, long long pixels, std::thread::id holder)
      : budget_(budget), pixels_(pixels), holder_(holder) {}
  PixelBudget* budget_ = nullptr;
  long long pixels_ = 0;
  std::thread::id holder_;
};

// Bounds the decoded pixels held at once, so that memory stays flat however
// many pictures a batch has and however its large ones happen to coincide: a
// caller leases a picture's pixel count before decoding it and keeps the lease
// until its work on the picture is done. A request larger than the whole budget
// waits until nothing else is leased and then takes all of it. A thread that
// already holds a lease of this budget is never made to wait again, so nested
// work cannot deadlock.
class PixelBudget {
 public:
  explicit PixelBudget(long long capacity);
  PixelBudget(const PixelBudget&) = delete;
  PixelBudget& operator=(const PixelBudget&) = delete;

  PixelLease acquire(long long pixels);
  // Never waits; nullopt when the lease would have to wait.
  std::optional<PixelLease> try_acquire(long long pixels);

  long long capacity() const { return capacity_; }
  long long in_use() const;

 private:
  friend class PixelLease;
  long long share_of(long long pixels) const;
  bool may_take(long long share, std::thread::id thread) const;  // with the lock held
  PixelLease grant(long long share, std::thread::id thread);     // with the lock held
  void release(long long pixels, std::thread::id holder) noexcept;

  const long long capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  long long used_ = 0;
  std::vector<std::thread::id> holders_;
};

// Decoded pixels in flight across the process: four 24-megapixel photos, or a
// dozen 4K results, at about a gigabyte of working memory.
inline constexpr long long IMAGE_PIXELS_IN_FLIGHT = 100'000'000;
// The process-wide budget every decoding function here leases from.
PixelBudget& image_pixel_budget();

struct DecodedPicture {
  // Declared first so that it ends last: the share goes back to the budget
  // once the pixels below are gone.
  PixelLease lease;    // the picture's share of image_pixel_budget()
  vips::VImage image;  // held in memory, upright (orientation applied)
  ImageFormat format = ImageFormat::unknown;
};

// Decodes the first frame completely into memory and turns it upright by its
// orientation tag. Alpha that only stands for a PNG colour key, and the alpha a
// GIF decoder adds to an opaque frame, are dropped: neither is transparency.
// Throws ImageUnidentified (Kind::image_unidentified) or ImageTooLarge.
DecodedPicture decode_image_bytes(std::string_view bytes);

// A file's first frame, upright, flattened onto white and converted to 8-bit
// RGB, held in memory. The file is streamed through the decoder when its
// orientation allows it, so only the flattened copy is ever whole in memory.
// Throws ImageUnidentified, ImageTooLarge or a file failure.
DecodedPicture load_flattened_rgb(const std::filesystem::path& file);

// True when the picture has an alpha band.
bool has_alpha_band(const vips::VImage& image);

// 8-bit sRGB with the alpha band kept when there is one (3 or 4 bands), from
// grey, grey with alpha, CMYK, 16-bit and floating-point pictures alike.
vips::VImage to_srgb8(const vips::VImage& image);

// 8-bit RGB, every pixel blended over white by its alpha.
vips::VImage flatten_on_white(const vips::VImage& image);

// 8-bit RGBA: the alpha band kept, or 255 everywhere when there is none.
vips::VImage to_rgba8(const vips::VImage& image);

// Resizes to exactly width x height, proportions not kept, with Lanczos-3 when
// shrinking (an axis that grows is interpolated bicubically). Alpha is
// premultiplied around the resampling so that transparent pixels do not bleed
// their colour into the edges.
vips::VImage resize_exact(const vips::VImage& image, int width, int height);

// Baseline JPEG, optimised Huffman tables, no metadata. Throws vips::VError.
std::string encode_jpeg(const vips::VImage& image, int quality);
// PNG at the zlib level given (0-9), no metadata.
std::string encode_png(const vips::VImage& image, int compression = 6);
// Lossy WebP at the quality and effort (method 0-6) given, no metadata.
std::string encode_webp(const vips::VImage& image, int quality, int effort);
// AVIF through libavif, 8-bit 4:4:4, quality 0-100 (alpha kept). Throws Error.
std::string encode_avif(const vips::VImage& image, int quality);

// Header check of encoded bytes: they open as the format given with the size
// given. Never throws.
bool encoded_picture_matches(std::string_view bytes, ImageFormat format, int width, int height);

}  // namespace kestrune::imaging
