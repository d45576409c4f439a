#include "imaging/result_image.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/decimal_digits.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/text.h"
#include "core/uregex.h"
#include "imaging/image_bytes.h"

namespace kestrune {

namespace {

using vips::VImage;

constexpr const char* NOT_IMAGE_MESSAGE = "服务返回的结果不是有效图片，未保存；该结果的记录已保留，可稍后重新获取。";
constexpr const char* KEPT_FOR_LATER = "该结果的记录已保留，可稍后重新获取。";

[[noreturn]] void not_an_image(const std::string& message) {
  throw Error(message, {.kinds = kinds_of(Kind::image_unidentified), .code = "E-RESULT-NOT-IMAGE"});
}

// The failure of a result whose header declares more than any request asks for.
[[noreturn]] void too_large(const imaging::ImageTooLarge& refused) {
  not_an_image("服务返回的结果图片过大，未保存：" + refused.message() + KEPT_FOR_LATER);
}

// Above any size we could ever keep; the cap below brings it down.
constexpr long long SATURATED_SIDE = 1'000'000'000'000LL;

long long side_value(std::string_view digits) {
  const std::string ascii = ascii_decimal_digits(digits);
  if (ascii.size() > 12) return SATURATED_SIDE;
  long long v = 0;
  for (char c : ascii) v = v * 10 + (c - '0');
  return v;
}

// -1, 0 or 1 for numbers of any length.
int compare_numbers(std::string_view a, std::string_view b) {
  const std::string x = ascii_decimal_digits(a), y = ascii_decimal_digits(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

PixelSize capped(long long width, long long height) {
  width = std::max(1LL, width);
  height = std::max(1LL, height);
  const double area = static_cast<double>(width) * static_cast<double>(height);
  if (area > static_cast<double>(MAX_RESULT_TARGET_PIXELS)) {
    const double scale = std::sqrt(static_cast<double>(MAX_RESULT_TARGET_PIXELS) / area);
    width = std::max(1LL, static_cast<long long>(static_cast<double>(width) * scale));
    height = std::max(1LL, static_cast<long long>(static_cast<double>(height) * scale));
    // A side held at 1 can leave the other one too long.
    if (width * height > MAX_RESULT_TARGET_PIXELS) {
      if (width >= height)
        width = std::max(1LL, MAX_RESULT_TARGET_PIXELS / height);
      else
        height = std::max(1LL, MAX_RESULT_TARGET_PIXELS / width);
    }
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

// The encoder name of an output format: the API format of the user's choice
// ("jpg" is "jpeg"), PNG when there is none, in capitals.
std::string save_format(std::string_view output_format) {
  std::string api = text::lower(text::strip(output_format.empty() ? std::string_view("png") : output_format));
  if (api == "jpg") api = "jpeg";
  if (api.empty()) api = "png";
  return text::upper(api);
}

std::string encode_for_save(const VImage& image, const std::string& format) {
  if (format == "JPEG" || format == "JPG") return imaging::encode_jpeg(imaging::flatten_on_white(image), 95);
  if (format == "WEBP") return imaging::encode_webp(imaging::to_srgb8(image), 95, 6);
  if (format == "PNG") return imaging::encode_png(imaging::to_srgb8(image));
  // Another name: PNG of the picture as it stands.
  return imaging::encode_png(image);
}

// A still up to three times larger than any request asks for (12000 x 8000
// is within) is still a picture whose size was asked: streamed from the
// decoder through the reducer, it costs some rows and the output, never the
// whole, and decodes in about a second.
constexpr long long SIZED_RESULT_PIXELS = 3 * imaging::MAX_RESULT_PIXELS;
constexpr imaging::DecodeLimits SIZED_RESULT_LIMITS{SIZED_RESULT_PIXELS, SIZED_RESULT_PIXELS, true};

// A result resized as it streams from its decoder: a JPEG or WebP at least
// twice its target on every side, whichever way it turns, and a JPEG, PNG or
// WebP still above the result pixel limit; nullopt for any other, which is
// decoded whole for the resizer below.
std::optional<std::string> resized_as_it_streams(std::string_view image_bytes, const PixelSize& target,
                                                 std::string_view output_format) {
  const imaging::ImageFormat format = imaging::sniff_image_format(image_bytes.substr(0, 64));
  if (format != imaging::ImageFormat::jpeg && format != imaging::ImageFormat::webp &&
      format != imaging::ImageFormat::png)
    return std::nullopt;
  imaging::DeclaredSize declared;
  try {
    declared = imaging::check_declared_size(image_bytes, SIZED_RESULT_LIMITS);
  } catch (...) {
    return std::nullopt;  // the path below tells what is wrong with it
  }
  const bool above_limit = declared.width * declared.height > imaging::MAX_RESULT_PIXELS;
  if (above_limit && declared.frames > 1) return std::nullopt;
  const long long longer_target = std::max(target.width, target.height);
  const bool twice = format != imaging::ImageFormat::png && 2 * longer_target <= std::min(declared.width, declared.height);
  if (!above_limit && !twice) return std::nullopt;
  imaging::DecodedPicture picture;
  try {
    picture = imaging::decode_image_resized(
        image_bytes, [&target](int, int) { return imaging::TargetSize{target.width, target.height}; },
        above_limit ? SIZED_RESULT_LIMITS : imaging::PROVIDER_RESULT_LIMITS);
  } catch (const imaging::ImageUnidentified&) {
    not_an_image(NOT_IMAGE_MESSAGE);
  } catch (const imaging::ImageTooLarge& refused) {
    too_large(refused);
  } catch (...) {
    return std::nullopt;
  }
  try {
    return encode_for_save(picture.image, save_format(output_format));
  } catch (...) {
    vips_error_clear();
    return std::nullopt;
  }
}

}  // namespace

std::optional<PixelSize> resolve_output_resize_size(std::string_view size_text) {
  const std::string text = normalize_size_text(size_text);
  if (text.empty() || text == "auto") return std::nullopt;
  static const Regex& explicit_size = *new Regex(R"(^\s*(\d+)\s*x\s*(\d+)\s*$)", Regex::icase);
  static const Regex& ratio = *new Regex(R"(^\s*(\d+)\s*[:/]\s*(\d+)\s*$)");
  if (auto m = explicit_size.find(text)) return capped(side_value(m->str(1)), side_value(m->str(2)));
  if (auto m = ratio.find(text)) {
    const int order = compare_numbers(m->str(1), m->str(2));
    if (order == 0) return PixelSize{1024, 1024};
    return order < 0 ? PixelSize{1024, 1536} : PixelSize{1536, 1024};
  }
  return std::nullopt;
}

std::string resize_generated_image_bytes(std::string_view image_bytes, std::string_view target_size_text,
                                         std::string_view output_format) {
  if (text::lower(output_format) == "gif") {
    if (image_bytes.substr(0, 6) != "GIF87a" && image_bytes.substr(0, 6) != "GIF89a")
      throw Error(std::string(INVALID_GIF_RESULT_MESSAGE));
    try {
      imaging::check_declared_size(image_bytes, imaging::PROVIDER_RESULT_LIMITS);
    } catch (const imaging::ImageTooLarge& refused) {
      too_large(refused);
    } catch (const imaging::ImageFrameOutsideCanvas&) {
      not_an_image(NOT_IMAGE_MESSAGE);
    } catch (...) {
      // Only the frames' sizes are checked here: the animation is saved as it came.
    }
    return std::string(image_bytes);
  }
  const auto target = resolve_output_resize_size(target_size_text);
  if (target) {
    if (std::optional<std::string> resized = resized_as_it_streams(image_bytes, *target, output_format))
      return *resized;
  }

  imaging::DecodedPicture picture;
  try {
    picture = imaging::open_image_bytes(image_bytes, imaging::PROVIDER_RESULT_LIMITS);
  } catch (const imaging::ImageUnidentified&) {
    not_an_image(NOT_IMAGE_MESSAGE);
  } catch (const imaging::ImageTooLarge& refused) {
    too_large(refused);
  } catch (...) {
    return std::string(image_bytes);
  }

  try {
    VImage image = picture.image;
    if (target && (image.width() != target->width || image.height() != target->height))
      image = imaging::resize_exact(image, target->width, target->height);
    return encode_for_save(image, save_format(output_format));
  } catch (...) {
    vips_error_clear();
  }
  // The pixels were decoded as the encoder asked for them, so the failure may
  // be damaged data past the header rather than the resizer or the encoder:
  // decode alone to tell.
  picture = {};
  try {
    imaging::decode_image_bytes(image_bytes, imaging::PROVIDER_RESULT_LIMITS);
  } catch (const imaging::ImageUnidentified&) {
    not_an_image(NOT_IMAGE_MESSAGE);
  } catch (...) {
  }
  return std::string(image_bytes);
}

}  // namespace kestrune
