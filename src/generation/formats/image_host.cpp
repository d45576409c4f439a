/*
 * Gets a public https link for a local reference photo. reference_url first tries the link
 * recorded beside the photo; failing that, it re-encodes the photo as a JPEG, uploads it and takes
 * the link from the reply. Links from either source pass the same test, and the upload masks keys
 * in the reply body before its caller sees it.
 */
#include "generation/formats/image_host.h"

#include <utility>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_urls.h"
#include "net/errors.h"
#include "net/url.h"
#include "platform/keystore.h"

namespace kestrune {

namespace {

constexpr int REFERENCE_MAX_SIDE = 2048;
constexpr int REFERENCE_QUALITY = 92;
constexpr net::Timeouts REFERENCE_URL_TIMEOUTS{15, 90};

// A link Midjourney's relay can fetch: https as written, and a host to fetch
// from right after the "//" (libcurl would read "https:///i/1.jpg" as the host
// "i"; a fetcher of another make may not).
bool usable_https_link(const std::string& link) {
  return text::starts_with(link, "https://") && !text::starts_with(link, "https:///") &&
         net::url_host(link).has_value();
}

// Used where the reply has the wrong shape; a well-formed reply that merely lacks a usable link
// gets REFERENCE_UPLOAD_ERROR instead.
[[noreturn]] void malformed_reply() { throw Error("图床返回的内容格式不正确。"); }

}  // namespace

std::string image_host_upload_url(std::string_view base_url) {
  std::string base(text::strip(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(IMAGE_HOST_UPLOAD_PATH);
}

net::Response upload_to_image_host(ImageHostUpload upload) {
  const std::string url = image_host_upload_url(builtin_service()->image_host_url);
  // Checked before the request exists, so the key is never put into a form bound for a refused
  // address. The address in the message is masked too.
  if (!net::is_secure_or_loopback_url(url)) {
    throw net::InvalidURL("图床地址必须使用HTTPS，访问密钥不会发往其他地址：" + mask_url_secrets(url),
                          {.kinds = Kind::http | Kind::invalid_url});
  }
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.timeout = upload.timeouts;
  request.trust_env = true;
  // Copied, not moved, because the masking after the exchange still needs the key.
  request.form.push_back({.name = "key", .data = upload.key});
  request.form.push_back({.name = "action", .data = "upload"});
  request.form.push_back({.name = "format", .data = "json"});
  request.form.push_back(
      {.name = "source", .data = std::move(upload.jpeg), .filename = upload.filename, .content_type = "image/jpeg"});
  net::Response response = net::send(request);
  mask_keys_in_place(response.body, secret_keys({upload.key}));
  return response;
}

std::string reference_jpeg_bytes(const std::filesystem::path& path) {
  const imaging::DecodedPicture picture = imaging::decode_image_resized(
      read_image_file(path),
      [](int width, int height) {
        // Each side is held to 2048 with the proportions kept: 4096 x 1024 becomes 2048 x 512.
        const PixelSize size = imaging::shrink_to_fit(width, height, REFERENCE_MAX_SIDE, REFERENCE_MAX_SIDE);
        return imaging::TargetSize{size.width, size.height};
      },
      imaging::USER_IMAGE_LIMITS, {.shrink_kernel = VIPS_KERNEL_CUBIC, .alpha = imaging::AlphaRule::drop});
  return imaging::encode_jpeg(picture.image, REFERENCE_QUALITY);
}

std::string reference_url(const std::filesystem::path& path) {
  std::string side_link = read_public_url_for_image(path);
  if (usable_https_link(side_link)) return side_link;

  std::string key = platform::KeyStore::instance().get(FREEIMAGE_API_KEY_VAR);
  if (key.empty()) throw Error(std::string(REFERENCE_UPLOAD_ERROR));
  const net::Response response =
      upload_to_image_host({std::move(key), reference_jpeg_bytes(path), "reference.jpg", REFERENCE_URL_TIMEOUTS});
  // Comes before the JSON is read, so a failed upload is reported by its status and not as an
  // unreadable body.
  net::raise_for_status(response);
  const ojson reply = response.json();
  if (!reply.is_object()) malformed_reply();
  const auto image = reply.find("image");
  if (image == reply.end() || !json_truthy(*image)) throw Error(std::string(REFERENCE_UPLOAD_ERROR));
  if (!image->is_object()) malformed_reply();
  const auto url = image->find("url");
  if (url == image->end()) throw Error(std::string(REFERENCE_UPLOAD_ERROR));
  // A "url" that is not a string is turned into text and then fails the link test below, so it
  // needs no type check of its own.
  std::string link = json_text_form(*url);
  if (!usable_https_link(link)) throw Error(std::string(REFERENCE_UPLOAD_ERROR));
  return link;
}

}  // namespace kestrune
