/*
 * Turns a product group's photo files into public links, or a single photo into inline data for
 * the prompt writer. video_freeimage_reference_urls settles order and count through
 * video_reference_photos before it touches a photo, then takes each one through cache lookup,
 * conversion, upload and reply check. A photo either adds one link or ends the call by an
 * exception, which keeps `urls` and `paths` in step. The link cache belongs to the caller and is
 * the only state that outlives a call.
 */
#include "generation/video/video_reference_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/rounding.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/formats/image_host.h"
#include "generation/video/reference_jpeg.h"
#include "generation/video/reference_payloads.h"
#include "net/errors.h"
#include "records/client_messages.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

constexpr net::Timeouts VIDEO_REFERENCE_TIMEOUTS{30, 180};
constexpr std::size_t REFUSAL_BODY_CHARACTERS = 300;

std::string file_name(const fs::path& path) { return path.filename().string(); }

// Two paths name the same photo when their absolute, normalised forms match
// (case-exact, as the file system is).
fs::path comparable(const fs::path& path) {
  // If no absolute form can be had, the path is compared as given. The normalising works on the
  // text alone: "a/../b.jpg" matches "b.jpg", but a symbolic link to the main photo counts as
  // another photo.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

[[noreturn]] void refuse_over_limit(const std::vector<fs::path>& ordered, int limit) {
  std::vector<std::string> excess;
  // The clamp keeps a negative limit from turning into a huge index. With a limit of 5 and 7
  // photos, the sixth and seventh are named.
  for (std::size_t i = static_cast<std::size_t>(std::max(limit, 0)); i < ordered.size(); ++i)
    excess.push_back(file_name(ordered[i]));
  throw Error(fmt::format("当前视频模型最多支持 {} 张参考图，本组共有 {} 张；超出上限：{}。", limit, ordered.size(),
                          text::join(excess, "、")));
}

// The text of a JSON value in a failure detail: a text as it is, anything else
// in its JSON form.
std::string detail_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_structured()) return dumps(value, {.ensure_ascii = false});
  return json_text_form(value);
}

// The link an accepted reply carries, or nullopt when the reply is refused.
std::optional<std::string> accepted_link(const net::Response& response, const ojson& reply) {
  // Both values start as a refusal, so a reply that lacks a member or has the wrong shape needs no
  // branch of its own.
  std::string link;
  bool status_ok = false;
  if (reply.is_object()) {
    const auto image = reply.find("image");
    if (image != reply.end() && image->is_object()) {
      const auto url = image->find("url");
      // JSON parsing has already resolved an ordinary "\/" escape; this handles a backslash still
      // present in the parsed text, as in "https:\/\/".
      if (url != image->end()) link = text::replace_all(text::strip(json_text_form(*url)), "\\/", "/");
    }
    const auto code = reply.find("status_code");
    // Compared as a number, so 200 and 200.0 pass while the text "200" does not.
    status_ok = code != reply.end() && code->is_number() && code->get<double>() == 200.0;
  }
  if (response.status < 400 && status_ok && text::starts_with(text::lower(link), "https://")) return link;
  return std::nullopt;
}

// The failure of a photo that could not be made a JPEG; called while that
// failure is being handled.
Error conversion_failure(const fs::path& photo) {
  return Error(fmt::format("参考图转JPG失败：{} · {}", file_name(photo), failure_text(std::current_exception())),
               {.cause = std::current_exception()});
}

std::string refusal_detail(const net::Response& response, const ojson& reply) {
  if (reply.is_object()) {
    for (const char* member : {"error", "status_txt"}) {
      // A member that is present but empty-like is passed over, so the next one, or the body, can
      // give the detail.
      const auto it = reply.find(member);
      if (it != reply.end() && json_truthy(*it)) return detail_text(*it);
    }
  }
  // Cleaned before the cut, so that the count runs over valid UTF-8.
  return text::prefix(text::sanitize_utf8(response.body), REFUSAL_BODY_CHARACTERS);
}

}  // namespace

std::vector<fs::path> other_photos(const fs::path& main_path, const std::vector<fs::path>& all_paths) {
  std::vector<fs::path> others;
  const fs::path main = comparable(main_path);
  // Every appearance of the main photo is dropped, while other repeats stay: main a with {a, b, a,
  // b} gives {b, b}.
  for (const fs::path& path : all_paths)
    if (comparable(path) != main) others.push_back(path);
  return others;
}

long long reference_kilobytes(std::size_t bytes) { return round_half_even_int(static_cast<double>(bytes) / 1024.0); }

std::vector<fs::path> video_reference_photos(const fs::path& main_path, const std::vector<fs::path>& all_paths,
                                            int max_video_refs) {
  // The main photo leads even when `all_paths` does not list it.
  std::vector<fs::path> ordered = {main_path};
  for (fs::path& other : other_photos(main_path, all_paths)) ordered.push_back(std::move(other));
  // The main photo counts towards the limit: 5 leaves room for four others, and 0 or less refuses
  // even the main photo alone.
  if (ordered.size() > static_cast<std::size_t>(std::max(max_video_refs, 0))) refuse_over_limit(ordered, max_video_refs);
  return ordered;
}

std::string writer_reference_image(const fs::path& photo) {
  try {
    return jpeg_data_uri(sd7_jpeg_bytes(photo, WRITER_PHOTO_MAX_SIDE));
  } catch (...) {
    // Must be called inside the handler, because conversion_failure reads the exception being
    // handled.
    throw conversion_failure(photo);
  }
}

VideoReferenceUrls video_freeimage_reference_urls(const fs::path& main_path, const std::vector<fs::path>& all_paths,
                                                  const ojson& /*video*/, const VideoEmit& emit, int max_video_refs,
                                                  ReferenceLinkCache* url_cache) {
  VideoReferenceUrls out;
  out.paths = video_reference_photos(main_path, all_paths, max_video_refs);
  const std::string key = builtin_service()->freeimage_api_key;
  auto say = [&emit](const std::string& line) {
    if (emit) emit(line);
  };

  for (std::size_t i = 0; i < out.paths.size(); ++i) {
    const fs::path& photo = out.paths[i];
    const std::string name = file_name(photo);
    // Symbolic links are resolved here, unlike in `comparable`, so two paths to one file share an
    // entry. With a cache, a repeated photo is therefore uploaded once and its link listed twice.
    const std::string cache_key = resolved_path_or_absolute(photo).string();
    if (url_cache) {
      const auto cached = url_cache->find(cache_key);
      if (cached != url_cache->end()) {
        out.urls.push_back(cached->second);
        say(own_line(fmt::format("复用已上传参考图 @Image{}：{}", i + 1, name)));
        // Skips the conversion too: a photo changed on disk under the same path keeps its old link
        // until the caller removes the entry.
        continue;
      }
    }

    std::string jpeg;
    try {
      jpeg = sd7_jpeg_bytes(photo);
    } catch (...) {
      throw conversion_failure(photo);
    }
    // Said before the upload, because `jpeg` is moved into the request below and its size can no
    // longer be read afterwards.
    say(own_line(fmt::format("上传参考图 @Image{}：{} → JPG {}KB", i + 1, name, reference_kilobytes(jpeg.size()))));

    net::Response response;
    try {
      // The name always ends in ".jpg", whatever the photo's own extension, since the bytes sent
      // are the converted JPEG.
      response = upload_to_image_host(
          {key, std::move(jpeg), safe_name(photo.stem().string()) + ".jpg", VIDEO_REFERENCE_TIMEOUTS});
    } catch (const net::RequestException&) {
      throw Error(fmt::format("Freeimage上传失败：{} · {}", name, failure_text(std::current_exception())),
                  {.cause = std::current_exception()});
    }
    // A body that is not JSON becomes an empty object, which accepted_link refuses and
    // refusal_detail answers with the body's text.
    const ojson reply = parse_json(response.body).value_or(ojson::object());
    const std::optional<std::string> link = accepted_link(response, reply);
    if (!link) {
      throw Error(fmt::format("Freeimage上传失败：{} · HTTP {} · {}", name, response.status,
                              refusal_detail(response, reply)));
    }
    out.urls.push_back(*link);
    if (url_cache) (*url_cache)[cache_key] = *link;
  }
  return out;
}

}  // namespace kestrune
