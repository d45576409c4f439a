/*
 * Builds Midjourney submit payloads and turns replies into saved pictures. Both payload builders
 * share one set of checks on prompt, reference count, size and ratio, which run before any photo
 * is uploaded. extract_four walks a reply for picture references, fetches or decodes each and
 * checks the bytes. save_four works from the request context: it needs the pictures in
 * result_images, writes the first to the caller's path and the others beside it, then replaces the
 * pictures with their paths in result_image_paths.
 */
#include "generation/formats/midjourney_images.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <utility>

#include "core/decimal_digits.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/made_works.h"
#include "core/text.h"
#include "core/uregex.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/formats/image_host.h"
#include "generation/formats/reply_nesting.h"
#include "imaging/image_bytes.h"
#include "imaging/result_verify.h"
#include "net/http.h"
#include "net/url.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace midjourney {

namespace {

using Wide = unsigned __int128;

constexpr std::size_t kReferenceLimit = 5;
// The longest side allowed, as a multiple of the shortest.
constexpr long long kMaxRatio = 14;
// No real side or ratio term is this long; longer runs would not fit the
// arithmetic either.
constexpr std::size_t kMaxDigitRun = 18;

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx), so a digit
// written in two or three bytes still counts once.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A run of Unicode decimal digits as a number; nullopt when it is too long to
// be a size.
std::optional<unsigned long long> digit_run_value(std::string_view run) {
  if (code_points(run) > kMaxDigitRun) return std::nullopt;
  const std::string ascii = ascii_decimal_digits(run);
  // An empty conversion reads as zero, because std::stoull throws on an empty string. Eighteen
  // digits stay below 10^18, which fits in 64 bits.
  return ascii.empty() ? 0ULL : std::stoull(ascii);
}

struct PixelSize {
  unsigned long long width = 0, height = 0;
};

PixelSize parse_size(const std::string& size) {
  // Allocated once and never freed, so no destructor runs at program exit while another thread
  // might still use the pattern.
  static const Regex& pattern = *new Regex("(\\d+)x(\\d+)");
  std::optional<RegexMatch> match;
  // The whole string has to match before the groups are taken; find alone would accept extra text
  // around the size.
  if (pattern.full_match(size)) match = pattern.find(size);
  if (!match) throw Error("E-IMAGE-SIZE");
  const auto w = digit_run_value(match->str(1)), h = digit_run_value(match->str(2));
  if (!w || !h) throw Error("E-IMAGE-SIZE");
  return {*w, *h};
}

void check_ratio(const PixelSize& size, const std::string& prompt) {
  const unsigned long long small = std::min(size.width, size.height), large = std::max(size.width, size.height);
  // 1400x100 passes at exactly 14, 1401x100 is refused. Refusing a zero side here also keeps the
  // later division by the greatest common divisor from dividing by zero.
  if (small == 0 || Wide(large) > Wide(small) * kMaxRatio) throw Error("E-IMAGE-RATIO");
  static const Regex& flag = *new Regex("--ar\\s+(\\d+):(\\d+)");
  // Only the first "--ar" flag in the prompt is compared; a prompt without one passes.
  const std::optional<RegexMatch> match = flag.find(prompt);
  if (!match) return;
  const auto a = digit_run_value(match->str(1)), b = digit_run_value(match->str(2));
  if (!a || !b) throw Error("E-IMAGE-SIZE");
  // Compares by cross products, so nothing is rounded: "--ar 16:9" with 1920x1080 gives 16 * 1080
  // = 17280 and 9 * 1920 = 17280. Two factors of 18 digits need up to 36, hence the 128-bit type.
  if (Wide(*a) * size.height != Wide(*b) * size.width) throw Error("E-IMAGE-RATIO");
}

// The order of the checks decides which error is reported when several inputs are bad: prompt,
// reference count, size, then ratio.
std::string aspect_ratio_of(const std::string& prompt, const std::vector<fs::path>& paths, const std::string& size) {
  if (text::strip(prompt).empty()) throw Error("提示词不能为空");
  if (paths.size() > kReferenceLimit) throw Error("Midjourney最多5张参考图");
  const PixelSize pixels = parse_size(size);
  check_ratio(pixels, prompt);
  // Reduces the size to lowest terms: 1920x1080 has the divisor 120 and gives "16:9".
  const unsigned long long d = std::gcd(pixels.width, pixels.height);
  return fmt::format("{}:{}", pixels.width / d, pixels.height / d);
}

// Accepts the scheme in either letter case, unlike the image host's own link test, which takes it
// only as written in lower case.
bool public_https_link(const std::string& link) {
  const std::string scheme = "https://";
  if (link.size() < scheme.size() || text::lower(link.substr(0, scheme.size())) != scheme) return false;
  // The host right after the "//", as for the image host's links.
  if (link.size() > scheme.size() && link[scheme.size()] == '/') return false;
  const std::optional<std::string> host = net::url_host(link);
  return host && !host->empty();
}

}  // namespace

// A missing or blank model and the legacy names, compared without regard to case, become MODEL;
// any other name keeps its letter case and loses only the white space around it.
std::string normalize_model(std::optional<std::string_view> model) {
  const std::string trimmed = text::strip(model.value_or(std::string_view{}));
  const std::string low = text::lower(trimmed);
  if (trimmed.empty() || std::find(LEGACY_MODELS.begin(), LEGACY_MODELS.end(), low) != LEGACY_MODELS.end())
    return std::string(MODEL);
  return trimmed;
}

ojson submit_payload(const std::vector<fs::path>& paths, const std::string& prompt, const std::string& size,
                     std::optional<std::string_view> model) {
  // The paths are only counted here; no reference photo enters this payload.
  const std::string ratio = aspect_ratio_of(prompt, paths, size);
  ojson payload = ojson::object();
  payload["model"] = normalize_model(model);
  payload["prompt"] = prompt;
  payload["version"] = "8.2";
  payload["operation"] = "imagine";
  payload["aspect_ratio"] = ratio;
  payload["hd"] = false;
  payload["n"] = 1;
  payload["response_format"] = "b64_json";
  return payload;
}

ojson submit_ruruzode_payload(const std::vector<fs::path>& paths, const std::string& prompt, const std::string& size) {
  // Called for its checks and its reduced ratio; the rest of that payload is dropped. Reading
  // "aspect_ratio" from the const object below relies on submit_payload having set it, since
  // operator[] on a const object must not be given a missing key.
  const ojson imagine = submit_payload(paths, prompt, size);
  ojson payload = ojson::object();
  payload["model"] = RURUZODE_MODEL;
  payload["prompt"] = prompt;
  payload["n"] = 1;
  payload["size"] = imagine["aspect_ratio"];
  payload["response_format"] = "b64_json";
  payload["async"] = true;
  if (paths.empty()) return payload;
  ojson links = ojson::array();
  // May upload photos, one after another in the caller's order, so it stays after the checks
  // above. A failure throws and no payload is returned.
  for (const fs::path& path : paths) links.push_back(reference_url(path));
  for (const ojson& link : links) {
    if (!public_https_link(link.get<std::string>())) throw Error(std::string(REFERENCE_UPLOAD_ERROR));
  }
  payload["images"] = std::move(links);
  return payload;
}

namespace {

// In order of preference: picture data comes before an address, so an object offering both needs
// no download.
constexpr std::array<std::string_view, 6> kDirectMembers = {"b64_json", "image_base64", "base64",
                                                            "url",      "image_url",    "imageUrl"};
// Not descended into, so links in the echoed prompt, input or messages are not mistaken for
// results.
constexpr std::array<std::string_view, 7> kSkippedMembers = {"error", "message", "prompt", "images",
                                                             "input", "mj",      "buttons"};

// Collects picture references depth first, in the order met, each distinct string once. An object
// contributes at most one direct member, so a picture offered both as data and as a link is not
// counted twice.
class ReferenceWalk {
 public:
  std::vector<std::string> found;

  void walk(const ojson& value, int depth) {
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      // A bare string must look like a link or an image data URI, while the direct members of an
      // object are taken in whatever form they have, plain base64 included.
      if (text::starts_with(s, "https://") || text::starts_with(s, "data:image/")) add(s);
      return;
    }
    if (!value.is_object() && !value.is_array()) return;
    if (depth > REPLY_DEPTH_LIMIT) {
      throw ReplyNestingTooDeep(fmt::format("接口返回的数据层级过深（超过{}层），无法读取结果", REPLY_DEPTH_LIMIT));
    }
    if (value.is_array()) {
      for (const ojson& element : value) walk(element, depth + 1);
      return;
    }
    for (std::string_view key : kDirectMembers) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_string()) continue;
      const std::string& s = it->get_ref<const std::string&>();
      // A reference seen before does not end the object: add returns false and the next direct
      // member is tried.
      if (!s.empty() && add(s)) return;
    }
    // Direct members are visited again here, which reaches an "image_url" that is itself an object
    // holding the link.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(kSkippedMembers.begin(), kSkippedMembers.end(), it.key()) != kSkippedMembers.end()) continue;
      walk(it.value(), depth + 1);
    }
  }

 private:
  std::set<std::string> seen_;

  bool add(const std::string& reference) {
    if (!seen_.insert(reference).second) return false;
    found.push_back(reference);
    return true;
  }
};

bool base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 exactly: the "+/" alphabet, whole groups of four, "=" only
// as the padding of the last group. Anything else (line breaks included) is
// not a picture this reply meant to send.
std::string strict_base64(std::string_view text) {
  const Error invalid("接口返回的图片数据不是有效的base64编码");
  // Three bytes take four letters, and the extra four allow for a last incomplete group. Tested
  // first, so an oversized text costs no allocation.
  if (text.size() > net::IMAGE_BODY_LIMIT / 3 * 4 + 4) throw Error("接口返回的图片数据超过大小上限");
  if (text.empty() || text.size() % 4 != 0) throw invalid;
  std::size_t padding = 0;
  // Reading the second-last character is in range because the text has at least four by now.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Done by hand because EVP_DecodeBlock tolerates white space at the ends. An "=" before the
  // padding is refused here as well.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!base64_letter(text[i])) throw invalid;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The decoder counts padding as zero bytes: "QQ==" yields 3, and taking off 2 leaves the single
  // byte "A".
  if (n < 0 || static_cast<std::size_t>(n) < padding) throw invalid;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string picture_bytes(const std::string& reference, const Download& download) {
  std::string bytes;
  if (text::starts_with(reference, "https://")) {
    bytes = download(reference);
    if (bytes.size() > net::IMAGE_BODY_LIMIT) throw Error("接口返回的图片数据超过大小上限");
  } else if (text::starts_with(reference, "http://")) {
    throw Error("E-RESULT-URL");
  } else {
    // For a data URI the picture starts after the first comma; the media type before it is not
    // looked at. Text without a comma is taken as plain base64.
    const std::size_t comma = reference.find(',');
    bytes = strict_base64(comma == std::string::npos ? std::string_view(reference)
                                                     : std::string_view(reference).substr(comma + 1));
  }
  // The declared size first, so that no picture beyond the limits is ever
  // decoded; then the whole structure, still without decoding a pixel.
  imaging::check_declared_size(bytes, imaging::PROVIDER_RESULT_LIMITS);
  verify_result_image_bytes(bytes);
  return bytes;
}

}  // namespace

// Returns nullopt when the reply names no picture, but throws if any named picture fails, so the
// caller never gets a partial set. The number found is not compared with four.
std::optional<std::vector<std::string>> extract_four(const ojson& payload, const Download& download) {
  const ojson* root = &payload;
  if (payload.is_object()) {
    // With a "data" array only that array is walked, and its sibling members are ignored.
    if (auto it = payload.find("data"); it != payload.end() && it->is_array()) root = &*it;
  }
  ReferenceWalk walk;
  walk.walk(*root, 0);
  if (walk.found.empty()) return std::nullopt;
  std::vector<std::string> pictures;
  pictures.reserve(walk.found.size());
  for (const std::string& reference : walk.found) pictures.push_back(picture_bytes(reference, download));
  return pictures;
}

}  // namespace midjourney

namespace {

enum class Encoding { jpeg, webp, png };

Encoding encoding_for(const fs::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  if (suffix == ".jpg" || suffix == ".jpeg") return Encoding::jpeg;
  if (suffix == ".webp") return Encoding::webp;
  // An unknown or missing extension is written as PNG under the name as it stands.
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


// Writes one further picture beside the primary file under `wanted` or, when
// that name exists or a live run holds it, the next free name: an earlier
// run's file is never replaced. The bytes go to a temporary sibling first (with
// the saver's retries), then take their name in one step that replaces nothing.
fs::path save_beside(MultiProviderImageClient& client, const fs::path& wanted, std::string_view bytes,
                     OutputReservations::Lease& names, const SavePause& pause) {
  const fs::path target = names.reserve(wanted);
  const fs::path part = save_part_path(target);
  save_generated_bytes_with_retry(part, bytes, SAVE_ATTEMPTS, pause);
  fs::path written;
  try {
    // The name finally taken can differ from the reserved one, so the code below uses the returned
    // path.
    written = publish_no_replace(part, target, &names);
  } catch (...) {
    // The error_code overload does not throw, so a failed clean-up cannot hide the failure being
    // passed on.
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
  record_made_work(written);
  if (written != wanted) {
    client.log_route(fmt::format("{}已存在，未覆盖；改存为{}。", wanted.filename().string(), written.filename().string()));
  }
  return written;
}

}  // namespace

std::vector<fs::path> save_four(MultiProviderImageClient& client, const fs::path& path) {
  ImageRequestContext& context = client.request_context();
  if (!context.result_images || context.result_images->empty()) throw Error("E-RESULT-COUNT");
  // Refers into the context, so result_images may be reset only after the last picture is written.
  const std::vector<std::string>& pictures = *context.result_images;

  const std::string stem = path.stem().string();
  const std::string suffix = path.extension().string();
  const Encoding encoding = encoding_for(path);
  const SavePause pause = save_pause_of(client.timing());
  OutputReservations::Lease names;
  // The primary file is the caller's own: rewritten from the first picture.
  names.keep(path);
  save_generated_bytes_with_retry(path, encoded(pictures[0], encoding), SAVE_ATTEMPTS, pause);
  std::vector<fs::path> written{path};
  // Numbering starts at 2 because the primary file is picture 1: "a.png" with three pictures adds
  // "a_mj2.png" and "a_mj3.png".
  for (std::size_t k = 2; k <= pictures.size(); ++k) {
    const fs::path wanted = path.parent_path() / fmt::format("{}_mj{}{}", stem, k, suffix);
    written.push_back(save_beside(client, wanted, encoded(pictures[k - 1], encoding), names, pause));
  }

  // Reached only when every file is saved. If one fails, the pictures stay in the context and the
  // files already written remain on disk.
  context.result_image_paths = written;
  context.result_images.reset();
  client.log_route(fmt::format("已保存{}张独立图片。", written.size()));
  return written;
}

}  // namespace kestrune
