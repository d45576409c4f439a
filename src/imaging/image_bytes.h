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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/image_tables.h"

namespace kestrune::imaging {

// Sets libvips up once per process (call_once); every function here calls it.
// libvips is never shut down: daemon threads may still be using it at exit.
void ensure_image_library();

// A program that opens libvips itself when it is first needed (it does not
// link it) names its opener here, before any picture work: it returns the
// reason the library cannot be opened, empty once it is open, and
// ensure_image_library calls it first.
using ImageLibraryOpener = std::string (*)();
void set_image_library_opener(ImageLibraryOpener opener);
// How long after its window first shows such a program opens the library on
// a worker (and draws the window's own pictures that need it): the window
// settles first (its taskbar registration shows it a second time), and the
// opening's processor time does not compete with the first frames.
inline constexpr std::chrono::milliseconds IMAGE_LIBRARY_AFTER_SHOWN{500};

enum class ImageFormat { unknown, jpeg, png, gif, webp, tiff, bmp, avif };

// The format the leading bytes announce (a few dozen bytes are enough).
ImageFormat sniff_image_format(std::string_view head);

// Largest picture (width times height) decoded from the user's own files; a
// larger one is refused before any pixel is allocated.
inline constexpr long long MAX_DECODE_PIXELS = 178956970;

// Largest still of a provider's result, and largest frame of an animated one:
// four times the pixel budget of the largest size level, the most a request can
// ask for.
static_assert(IMAGE_PIXEL_BUDGETS[2].level == "4K");
inline constexpr long long MAX_RESULT_PIXELS = 4 * IMAGE_PIXEL_BUDGETS[2].value;

// What a decoder accepts of the bytes it is given, judged from the header
// before any pixel is decoded.
struct DecodeLimits {
  long long max_pixels;            // width times height of the picture, or of each frame
  long long max_animation_pixels;  // frames times frame size
  bool damaged_data_fails;         // a load warning about damaged data fails instead of giving a picture
  // Width times height times bands times bytes per sample, as the decoder
  // gives the picture.
  long long max_sample_bytes = std::numeric_limits<long long>::max();
  // Refuses a picture whose declared size no file of its bytes could honestly
  // hold (see honestly_held) before anything is decoded.
  bool honest_sizes_only = false;
};

// The samples of the largest of the user's photos that are read: 100
// megapixels of 8-bit RGBA (or RGB), fewer of 16-bit samples.
inline constexpr long long MAX_DECODE_SAMPLE_BYTES = 400'000'000;

// The user's own photos: whatever a camera or an editor makes; only data cut
// short fails.
inline constexpr DecodeLimits USER_IMAGE_LIMITS{MAX_DECODE_PIXELS, std::numeric_limits<long long>::max(), false,
                                                MAX_DECODE_SAMPLE_BYTES, true};
// A provider's result: a still, or every frame of an animation of as many
// frames as a GIF request may ask for, no larger than MAX_RESULT_PIXELS, and
// no damaged data. Anything else is no answer to the request.
inline constexpr DecodeLimits PROVIDER_RESULT_LIMITS{MAX_RESULT_PIXELS, GIF_MAX_FRAMES * MAX_RESULT_PIXELS, true};

// Bytes or a file that do not decode as a picture of an accepted format,
// truncated or damaged data included.
KESTRUNE_ERROR_CLASS(ImageUnidentified, Error);
// A picture whose header declares more than the limits allow; its message
// names the declared size.
KESTRUNE_ERROR_CLASS(ImageTooLarge, Error);
// A provider's animation with a frame that reaches past its screen: damaged
// data, refused before any frame is decoded (the user's own GIFs keep opening).
KESTRUNE_ERROR_CLASS(ImageFrameOutsideCanvas, ImageUnidentified);

// What a header declares, read without decoding a pixel: the canvas of the
// first frame as stored (before any turn by its orientation) and the number of
// frames (1 for a still).
struct DeclaredSize {
  long long width = 0;
  long long height = 0;
  long long frames = 1;
  int bands = 0;         // as the decoder gives them; 0 when not known
  int sample_bytes = 0;  // bytes per sample as the decoder gives them; 0 when not known
};

// Whether `encoded` bytes of `format` (whose first bytes are `head`) could
// hold a picture of `size`, however plain: a PNG's rows inflate to at most
// about 1,032 times their compressed bytes, a GIF's codes of 12 bits stand
// for at most 4,096 pixels each, and no photograph in any other format
// comes near 4,096 pixels a byte. Pictures of a megapixel or less always pass.
bool honestly_held(ImageFormat format, std::string_view head, std::uint64_t encoded, const DeclaredSize& size);

// Reads the header of the bytes and holds it against the limits. Throws
// ImageUnidentified when there is no header of an accepted format, ImageTooLarge
// when it declares more than the limits allow (pixels, samples, or a size its
// bytes cannot honestly hold). A GIF is held frame by frame:
// each frame's own size (and the canvas it grows to) against the picture bound,
// the sum of the frames against the animation bound, and, where damaged data
// fails, every frame inside its screen (ImageFrameOutsideCanvas otherwise).
// `whole_size`, when given, is the size of the whole file of which `bytes`
// is the beginning.
DeclaredSize check_declared_size(std::string_view bytes, const DecodeLimits& limits, std::uint64_t whole_size = 0);

// Throws ImageTooLarge unless `copies` pictures of width x height with
// `bands` 8-bit samples, held whole at once (an encoder that takes the whole
// picture, or a source and its output), stay within MAX_DECODE_SAMPLE_BYTES.
void hold_output_size(long long width, long long height, int bands, int copies = 1);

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

// Bounds the decoded pixels held whole at once, however many pictures a batch
// has and however its large ones happen to coincide: a caller leases a
// picture's pixel count before it holds the picture whole and keeps the lease
// until its work on the picture is done (work that streams holds a few rows and
// leases nothing). A request larger than the whole budget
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

// Decoded pixels held whole across the process: four 24-megapixel photos, or a
// dozen 4K results, about 300 MB of 8-bit RGB.
inline constexpr long long IMAGE_PIXELS_IN_FLIGHT = 100'000'000;
// The process-wide budget every decoding function here leases from.
PixelBudget& image_pixel_budget();

struct DecodedPicture {
  // Declared first so that it ends last: the share goes back to the budget
  // once the pixels below are gone.
  PixelLease lease;    // the picture's share of image_pixel_budget() while it is held whole
  vips::VImage image;  // upright (orientation applied)
  ImageFormat format = ImageFormat::unknown;
};

// Whether a decoder turns the picture upright by its orientation tag or hands
// it over as its pixels are stored (interface pictures are shown as stored).
enum class Orientation { upright, as_stored };

// Decodes the first frame completely into memory and turns it upright by its
// orientation tag (unless told to keep it as stored). Alpha that only stands for a PNG colour key, and the alpha a
// GIF decoder adds to an opaque frame, are dropped: neither is transparency.
// The header is held against `limits` first. Throws ImageUnidentified
// (Kind::image_unidentified) or ImageTooLarge.
DecodedPicture decode_image_bytes(std::string_view bytes, const DecodeLimits& limits = USER_IMAGE_LIMITS,
                                  Orientation orientation = Orientation::upright);

// The same picture opened for one pass of streaming work: its rows are decoded
// as the work reads them and never held whole, unless its orientation or format
// needs the whole picture (a quarter turn, a GIF, an AVIF), which then leases
// its pixels. The image can be read once, from top to bottom; damaged data found
// past the header fails that read (vips::VError), not this call. Throws
// ImageUnidentified or ImageTooLarge for what the header shows.
DecodedPicture open_image_bytes(std::string_view bytes, const DecodeLimits& limits = USER_IMAGE_LIMITS,
                                Orientation orientation = Orientation::upright);

// The exact size wanted of a picture of a given upright size.
struct TargetSize {
  int width = 0;
  int height = 0;
};
using SizeRule = std::function<TargetSize(int width, int height)>;

// What becomes of a picture's alpha band before it is resized.
enum class AlphaRule {
  keep,              // 8-bit sRGB with the alpha band (premultiplied around the resampling)
  flatten_on_white,  // 8-bit RGB, every pixel blended over white by its alpha
  drop,              // 8-bit RGB, the alpha band dropped: transparent areas show their stored colours
};

struct ResizeOptions {
  // The kernel of the axes that shrink (growing axes are always Lanczos-3).
  VipsKernel shrink_kernel = VIPS_KERNEL_LANCZOS3;
  AlphaRule alpha = AlphaRule::keep;
  // Interface pictures keep their pixels as stored (AVIF is always upright).
  Orientation orientation = Orientation::upright;
};

// The first frame, upright (unless `options` keeps it as stored), resized
// (Lanczos-3 unless `options` names another kernel) to the size `rule` gives
// for the picture's upright size (sides under 1 count as 1), held in memory as 8-bit sRGB with the alpha band kept when
// there is one, or flattened or dropped as `options` says; the lease covers the
// result. The picture is decoded at its full size (a decoder's own reduction
// folds fine detail into moiré) and streams through the resize unless its
// orientation or format needs it whole, as with open_image_bytes. Throws ImageUnidentified
// (damaged data included) or ImageTooLarge.
DecodedPicture decode_image_resized(std::string_view bytes, const SizeRule& rule,
                                    const DecodeLimits& limits = USER_IMAGE_LIMITS, const ResizeOptions& options = {});

// A file's first frame, upright, flattened onto white and converted to 8-bit
// RGB, held in memory. The file is streamed through the decoder when its
// orientation allows it, so only the flattened copy is ever whole in memory.
// Throws ImageUnidentified, ImageTooLarge or a file failure.
DecodedPicture load_flattened_rgb(const std::filesystem::path& file);

// Throws ImageUnidentified (damaged data included) or ImageTooLarge unless
// every row of the first frame decodes within the user-photo bounds. The
// picture is decoded reduced where the format allows and never held whole,
// so it tells data cut short past its header at a small cost.
void require_complete_picture(std::string_view bytes);

// True when the picture has an alpha band.
bool has_alpha_band(const vips::VImage& image);

// 8-bit sRGB with the alpha band kept when there is one (3 or 4 bands), from
// grey, grey with alpha, CMYK, 16-bit and floating-point pictures alike.
vips::VImage to_srgb8(const vips::VImage& image);

// 8-bit RGB, every pixel blended over white by its alpha.
vips::VImage flatten_on_white(const vips::VImage& image);

// 8-bit RGB with any alpha band dropped, not blended: transparent pixels keep
// the colours stored under them.
vips::VImage without_alpha(const vips::VImage& image);

// 8-bit RGBA: the alpha band kept, or 255 everywhere when there is none.
vips::VImage to_rgba8(const vips::VImage& image);

// Resizes to exactly width x height, proportions not kept, with Lanczos-3 on
// both axes, whether it shrinks or grows. Alpha is premultiplied around the
// resampling so that transparent pixels do not bleed their colour into the
// edges. An axis that grows is resampled in memory, so the picture is then held
// whole; shrinking streams, with `shrink_kernel`. Pixels whose alpha comes out
// 0 keep no colour. With `premultiplied_8bit` an 8-bit picture's premultiplied
// values are rounded to 8 bits before they are divided back, as an 8-bit
// pipeline shows them: nearly transparent pixels then take few colours, which a
// PNG stores in fewer bytes (a lossy encoder in more).
vips::VImage resize_exact(const vips::VImage& image, int width, int height,
                          VipsKernel shrink_kernel = VIPS_KERNEL_LANCZOS3, bool premultiplied_8bit = false);

// The bytes of an encoder's output as the encoder left them in memory, owned
// without a copy. Movable, not copyable.
class EncodedBytes {
 public:
  EncodedBytes() = default;
  EncodedBytes(void* data, std::size_t length) : data_(data), length_(length) {}  // takes a g_malloc'd buffer
  EncodedBytes(EncodedBytes&& other) noexcept;
  EncodedBytes& operator=(EncodedBytes&& other) noexcept;
  EncodedBytes(const EncodedBytes&) = delete;
  EncodedBytes& operator=(const EncodedBytes&) = delete;
  ~EncodedBytes();

  std::string_view view() const { return {static_cast<const char*>(data_), length_}; }
  std::size_t size() const { return length_; }

 private:
  void* data_ = nullptr;
  std::size_t length_ = 0;
};

// Every encoder below writes the pixels alone: no EXIF (GPS included), XMP,
// IPTC, colour profile or text chunk of the source reaches the output.

// Baseline JPEG, optimised Huffman tables, 4:2:0 chroma at every quality.
// Throws vips::VError.
std::string encode_jpeg(const vips::VImage& image, int quality);
// The same, left where the encoder wrote it.
EncodedBytes encode_jpeg_bytes(const vips::VImage& image, int quality);
// Baseline JPEG with the standard Huffman tables, 4:2:0 chroma at every
// quality: one pass less than the optimised tables, for large pictures that
// are written as they are decoded. Throws vips::VError.
EncodedBytes encode_standard_jpeg_bytes(const vips::VImage& image, int quality);
// Progressive JPEG, optimised Huffman tables, 4:2:0 chroma at every quality.
// Throws vips::VError.
EncodedBytes encode_progressive_jpeg_bytes(const vips::VImage& image, int quality);
// PNG at the zlib level given (0-9), each row with the filter that leaves it
// smallest (libpng's adaptive choice); 8-bit pictures of 1 to 4 bands go
// through encode_filtered_png.
std::string encode_png(const vips::VImage& image, int compression = 6);
// Lossy WebP at the quality and effort (method 0-6) given.
std::string encode_webp(const vips::VImage& image, int quality, int effort);
// AVIF through libavif, 8-bit 4:4:4, quality 0-100 (alpha kept). Throws Error.
std::string encode_avif(const vips::VImage& image, int quality);

// Header check of encoded bytes: they open as the format given with the size
// given. Never throws.
bool encoded_picture_matches(std::string_view bytes, ImageFormat format, int width, int height);

}  // namespace kestrune::imaging
