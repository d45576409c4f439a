#pragma once
// The one HTTP client of the program, over libcurl. Every outgoing request of
// the control-plane service and of the AI providers goes through `send`.
//
// What it always does, whatever the caller asks:
// - only http and https, TLS always verified (the bundle of core/tls_trust.h
//   when one is set);
// - (connect, read) time-outs, where "read" is the longest stretch in which no
//   byte moves in either direction once the connection stands;
// - POST and the other writing methods never follow a redirect; GET and HEAD
//   follow at most MAX_GET_REDIRECTS and drop every credential header when the
//   scheme, host or port changes;
// - the reply body is capped; an overrun fails the attempt;
// - DNS answers and TLS sessions are shared process-wide, connections are kept
//   per thread, so repeated calls from a worker reuse them.
//
// Failures are kestrune::Error objects of the classes in net/errors.h; an HTTP
// error status is a reply like any other and never throws here.
//
// Blocking: a call blocks its thread for the whole exchange; call it from
// worker threads only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace kestrune::net {

// Reply-body caps.
inline constexpr std::size_t JSON_BODY_LIMIT = std::size_t{16} << 20;    // 16 MiB
inline constexpr std::size_t IMAGE_BODY_LIMIT = std::size_t{200} << 20;  // 200 MiB
inline constexpr int MAX_GET_REDIRECTS = 5;

// Seconds. `read` counts only while nothing arrives and nothing is sent.
struct Timeouts {
  double connect = 20;
  double read = 180;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;                           // the content, unless `file` is set
  std::optional<std::filesystem::path> file;  // streamed from disk
  std::string filename;                       // remote file name; "" sends none
  std::string content_type;                   // "" lets libcurl choose
};

// The status line and headers of the final reply (redirects that were followed
// are not shown).
struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;  // in the order received, names as sent by the server
  std::string url;  // the address that gave this reply

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status < 400; }
};

struct Response : ResponseHead {
  std::string body;  // empty when the body went to a sink

  // The body parsed as JSON. Throws InvalidJsonReply (net/errors.h) with the
  // JSON reader's own text when it is not JSON.
  ojson json() const;
};

// A body streamed from disk rather than held in memory: `head`, then the bytes
// of `file` as they are when the request starts, then `tail`.
struct FileBody {
  std::string head;
  std::filesystem::path file;
  std::string tail;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Query parameters, percent-encoded and appended in this order.
  std::vector<std::pair<std::string, std::string>> params;
  Headers headers;
  std::optional<std::string> body;  // raw bytes
  std::optional<FileBody> file_body;  // used when `body` is unset and `form` empty
  std::vector<FormPart> form;       // multipart/form-data when not empty
  Timeouts timeout;
  // False: no proxy and no certificate bundle from the environment. True: the
  // proxy variables libcurl knows, and REQUESTS_CA_BUNDLE / CURL_CA_BUNDLE /
  // SSL_CERT_FILE for the bundle.
  bool trust_env = true;
  // Opens a new connection instead of reusing a kept one.
  bool fresh_connection = false;
  // Closes the connection when the exchange ends instead of keeping it for the
  // thread's next request.
  bool forbid_reuse = false;
  // Redirects to follow; unset means MAX_GET_REDIRECTS for GET and HEAD and none
  // for every other method. A redirect that is not followed is the reply.
  std::optional<int> max_redirects;
  std::size_t body_limit = JSON_BODY_LIMIT;
  // Called on the calling thread once the final reply's headers are in, before
  // any of its body. A throw ends the exchange and leaves `send` unchanged.
  std::function<void(const ResponseHead&)> on_headers;
  // Receives the body in pieces instead of Response::body. A throw ends the
  // exchange and leaves `send` unchanged.
  std::function<void(std::string_view)> on_body;
  // Called before a redirect is followed, with the address it leaves and the
  // one it leads to. A throw ends the exchange and leaves `send` unchanged.
  std::function<void(const std::string& from, const std::string& to)> on_redirect;

  // Sets a JSON body (one line, ", " and ": " separators, non-ASCII escaped as
  // \uXXXX, as common HTTP clients send it) and its content type. Throws
  // InvalidJsonBody for text that is not valid UTF-8.
  Request& json(const ojson& value);
};

Response send(const Request& request);

// Whether a header carries a credential (Authorization, Proxy-Authorization,
// Cookie, X-Api-Key, Api-Key, X-Goog-Api-Key; names compared without case).
bool is_credential_header(std::string_view name);

// Throws HttpStatusError for a status of 400 or above; returns otherwise.
void raise_for_status(const ResponseHead& response);

// A GET (or any request) whose body goes to `target`: into a temporary sibling
// first, flushed and renamed over `target` once the whole body arrived. A reply
// of 400 or above leaves `target` untouched and comes back with its body (up to
// JSON_BODY_LIMIT) in Response::body. Any failure removes the temporary file.
// `request.on_body` must be unset; `request.body_limit` caps the file.
Response download_to_file(Request request, const std::filesystem::path& target);

}  // namespace kestrune::net
