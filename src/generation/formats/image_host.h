#pragma once
// The public image host: video providers, and Midjourney through its relay,
// read reference photos only by public https link, so a local photo is sent to
// the host as a JPEG and the host answers with the picture's link. Everything
// uploaded here is published world-readable.
//
// The exchange, built once for both callers: one POST of multipart form data
// to the host's base address (builtin_service()->image_host_url, a setting)
// followed by IMAGE_HOST_UPLOAD_PATH, with the parts `key`, `action` "upload",
// `format` "json" and `source` (the JPEG, "image/jpeg") in that order. The
// access key travels only in the `key` field, and only to an https address
// (or an exact loopback one); there is no authorisation header. Proxy
// variables of the environment apply. One attempt, never repeated here.
//
// Blocking: a call blocks its worker thread for the exchange.
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.h"

namespace kestrune {

inline constexpr std::string_view IMAGE_HOST_UPLOAD_PATH = "/api/1/upload";
// The whole text of the failure of a reference link for Midjourney: it is its
// own error code.
inline constexpr std::string_view REFERENCE_UPLOAD_ERROR = "E-REFERENCE-UPLOAD";

// The upload address of a host's base address (a trailing "/" of the base is
// not doubled).
std::string image_host_upload_url(std::string_view base_url);

// One upload.
struct ImageHostUpload {
  std::string key;       // the host's access key
  std::string jpeg;      // the `source` part
  std::string filename;  // the `source` part's file name
  net::Timeouts timeouts;
};

// Sends the upload to the host of the current built-in service values and
// returns its reply whatever the status, its body read under the JSON cap and
// with every key the program holds (the upload's own included) masked, since a
// host may echo the key it was sent. Throws the HTTP client's failures
// (net::RequestException) unchanged; an upload address that is neither https
// nor exact loopback is refused (net::InvalidURL) before anything is sent.
net::Response upload_to_image_host(ImageHostUpload upload);

// The JPEG that reference_url sends for a photo: its first frame turned
// upright, converted to RGB with any alpha band dropped (not blended), shrunk
// with bicubic resampling to fit 2048 x 2048 (never enlarged), baseline
// quality 92, no metadata. Decoded under the user-photo limits. Throws the
// imaging layer's failures (file, unidentified, too large).
std::string reference_jpeg_bytes(const std::filesystem::path& path);

// An https link to a local reference photo, for a Midjourney request:
// - the link of the photo's side files (read_public_url_for_image) when it
//   begins with "https://" (letter case as written) and names a host; nothing
//   is read from the photo and no key is needed;
// - else the photo as reference_jpeg_bytes makes it, uploaded as
//   "reference.jpg" with the key QVRN_FREEIMAGE_API_KEY of the key store (read
//   at each call, used untrimmed) and time-outs (15, 90).
// Failures, none caught: an empty key throws Error REFERENCE_UPLOAD_ERROR
// before the photo is opened; the photo's failures as reference_jpeg_bytes
// throws them; transport failures as upload_to_image_host throws them; a status
// of 400 or above net::HttpStatusError; a body that is not JSON
// net::InvalidJsonReply; a reply that is no object, or an `image` that is
// neither empty nor an object, Error "图床返回的内容格式不正确。"; a link in
// `image`.`url` that does not begin with "https://" (letter case as written) or
// names no host, Error REFERENCE_UPLOAD_ERROR. No state is kept between calls;
// any thread may call it.
std::string reference_url(const std::filesystem::path& path);

}  // namespace kestrune
