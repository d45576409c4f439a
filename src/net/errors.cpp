/*
 * Turns the recorded facts of a failed libcurl transfer into one exception object whose class,
 * kinds and wording tell callers what went wrong. transfer_error looks first at the causes the
 * client itself recorded, then at the libcurl code, and within some codes at the system error, the
 * detail text and whether the final headers had arrived. The object is returned, not thrown, so
 * the caller chooses when to raise it. is_connection_or_timeout later reads the kinds set here,
 * which is why a changed kind can change whether a request is tried again.
 */
#include "net/errors.h"

#include <curl/curl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "core/url_mask.h"
#include "net/url.h"

namespace kestrune::net {

namespace {

constexpr Kinds kHttp = kinds_of(Kind::http);

// Builds the outer failure as class E and adds Kind::http to whatever kinds the caller names, so
// passing 0 still leaves a failure marked as one of the HTTP client. A null reason means that no
// lower-layer cause is recorded.
template <class E>
std::exception_ptr make(std::string message, Kinds kinds, std::exception_ptr reason = nullptr) {
  ErrorOptions options;
  options.kinds = kHttp | kinds;
  options.reason = std::move(reason);
  return std::make_exception_ptr(E(std::move(message), std::move(options)));
}

// The lower-layer failure a connection failure records as its reason.
std::exception_ptr layer(std::string message, Kinds kinds) {
  // The kinds are stored as given, without Kind::http: this object serves as a reason inside
  // another failure and describes the layer below HTTP.
  ErrorOptions options;
  options.kinds = kinds;
  return std::make_exception_ptr(Error(std::move(message), std::move(options)));
}

// The general format drops needless zeros: 30.0 becomes "30" and 2.5 stays "2.5".
std::string seconds(double s) { return fmt::format("{:g}", s); }

// Only the detail is lowered, so the words passed in must be lower case to match.
bool mentions(const std::string& detail, std::string_view words) {
  return text::contains(text::lower(detail), words);
}

// The system error number is tried first; the text search covers transfers for which that number
// tells nothing. A broken pipe counts as a reset too, as both mean that the peer no longer takes
// part in the connection.
bool is_reset(const TransferFailure& f) {
  return f.os_errno == ECONNRESET || f.os_errno == EPIPE || mentions(f.detail, "reset by peer") ||
         mentions(f.detail, "connection reset");
}

}  // namespace

std::exception_ptr transfer_error(const TransferFailure& f) {
  const std::string url = mask_url_secrets(f.url);
  // The detail may quote the address, so it is masked like the URL before it enters a message. The
  // raw f.detail is used below only for matching words.
  const std::string detail = mask_url_secrets(f.detail);
  const auto code = static_cast<CURLcode>(f.curl_code);

  // Both flags are tested before the switch because libcurl reports a stop made by a callback
  // under a general code, which would otherwise end in the default case and lose the real cause.
  if (f.read_timed_out) {
    return make<ReadTimeout>(fmt::format("Read timed out: no data from {} for {} s (read timeout={})", url,
                                         seconds(f.timeout.read), seconds(f.timeout.read)),
                             Kind::read_timeout | Kind::timeout);
  }
  if (f.body_overrun) {
    return make<ContentTooLarge>(
        fmt::format("Response body from {} exceeds the limit of {} bytes", url, f.body_limit), 0);
  }

  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // Once the final headers are in, the connection plainly stood, so running out of time can no
      // longer be a connect time-out and gets no connection kind.
      if (f.headers_received) {
        return make<ReadTimeout>(fmt::format("Read timed out while receiving the body from {}", url),
                                 Kind::read_timeout | Kind::timeout);
      }
      // The reason carries new_connection, which tells a caller walking the chain that the request
      // never reached the server.
      return make<ConnectTimeout>(
          fmt::format("ConnectTimeout: connection timed out while connecting to {} (connect timeout={})", url,
                      seconds(f.timeout.connect)),
          Kind::connection | Kind::timeout | Kind::connect_timeout,
          layer("connection timed out", Kind::layer_connect_timeout | Kind::new_connection));

    case CURLE_COULDNT_RESOLVE_HOST:
      return make<ConnectionError>(
          fmt::format("Failed to establish a new connection to {}: name resolution failed "
                      "(getaddrinfo: Name or service not known)",
                      url),
          kinds_of(Kind::connection),
          layer("Name or service not known", Kind::name_resolution | Kind::address_lookup | Kind::new_connection));

    case CURLE_COULDNT_RESOLVE_PROXY:
      return make<ProxyError>(
          fmt::format("ProxyError: unable to connect to proxy: proxy name resolution failed (getaddrinfo): {}",
                      detail),
          kinds_of(Kind::connection),
          layer("proxy name or service not known", Kind::name_resolution | Kind::new_connection));

    case CURLE_COULDNT_CONNECT: {
      // With a proxy the message reads "ProxyError: Failed to establish a new connection to the
      // proxy for <url>: Connection refused"; without one, both the prefix and "the proxy for" are
      // left out.
      const char* who = f.via_proxy ? "the proxy for " : "";
      // Refusal is recognised by number or by text, and gets its own reason kind,
      // connection_refused, instead of the general one at the end of this case.
      if (f.os_errno == ECONNREFUSED || mentions(f.detail, "refused")) {
        auto reason = layer("Connection refused", Kind::connection_refused | Kind::new_connection);
        std::string msg = fmt::format("{}Failed to establish a new connection to {}{}: Connection refused",
                                      f.via_proxy ? "ProxyError: " : "", who, url);
        if (f.via_proxy) return make<ProxyError>(std::move(msg), kinds_of(Kind::connection), reason);
        return make<ConnectionError>(std::move(msg), kinds_of(Kind::connection), reason);
      }
      // Here the operating system gave up on the connection, not the configured limit, so the
      // kinds match the time-out case above but the message names no number of seconds.
      if (f.os_errno == ETIMEDOUT) {
        return make<ConnectTimeout>(
            fmt::format("ConnectTimeout: connection timed out while connecting to {}{}", who, url),
            Kind::connection | Kind::timeout | Kind::connect_timeout,
            layer("connection timed out", Kind::layer_connect_timeout | Kind::new_connection));
      }
      std::string msg = fmt::format("{}Failed to establish a new connection to {}{}: {}",
                                    f.via_proxy ? "ProxyError: " : "", who, url, detail);
      // The cause is known only as text, so the reason carries libcurl's masked detail and the
      // single kind new_connection.
      auto reason = layer(detail, kinds_of(Kind::new_connection));
      if (f.via_proxy) return make<ProxyError>(std::move(msg), kinds_of(Kind::connection), reason);
      return make<ConnectionError>(std::move(msg), kinds_of(Kind::connection), reason);
    }

    // These codes mean that the certificate or pinned key was refused, so no text search is needed
    // to pick the certificate_verify reason.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return make<SSLError>(
          fmt::format("SSLError: SSL: CERTIFICATE_VERIFY_FAILED: certificate verify failed for {} ({})", url,
                      detail),
          Kind::connection | Kind::tls,
          layer("certificate verify failed", kinds_of(Kind::certificate_verify)));

    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      // These codes cover many TLS failures; a refused certificate among them shows only in the
      // detail text. It must give the same kinds and reason as the dedicated codes above.
      if (mentions(f.detail, "certificate verify failed") || mentions(f.detail, "certificate_verify_failed")) {
        return make<SSLError>(
            fmt::format("SSLError: SSL: CERTIFICATE_VERIFY_FAILED: certificate verify failed for {} ({})", url,
                      detail),
            Kind::connection | Kind::tls,
            layer("certificate verify failed", kinds_of(Kind::certificate_verify)));
      }
      // No reason is attached, as the code alone does not tell which step of the handshake failed.
      return make<SSLError>(fmt::format("SSLError: TLS handshake with {} failed: {}", url, detail),
                            Kind::connection | Kind::tls);

    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The same libcurl codes mean two things. Before the headers, the failure is a
      // ConnectionError with Kind::connection; after them, the server has already answered, so it
      // becomes a ChunkedEncodingError and Kind::connection is left out.
      if (f.headers_received) {
        if (is_reset(f)) {
          return make<ChunkedEncodingError>(
              fmt::format("Connection broken while receiving the body from {}: connection reset by peer "
                          "(error 10054)",
                          url),
              kinds_of(Kind::connection_reset));
        }
        return make<ChunkedEncodingError>(
            fmt::format("Connection broken while receiving the body from {}: {}", url, detail), 0);
      }
      if (is_reset(f)) {
        return make<ConnectionError>(
            fmt::format("Connection aborted: connection reset by peer (error 10054) from {}", url),
            Kind::connection | Kind::connection_reset);
      }
      return make<ConnectionError>(fmt::format("Connection aborted while talking to {}: {}", url, detail),
                                   kinds_of(Kind::connection));

    case CURLE_GOT_NOTHING:
      return make<ConnectionError>(
          fmt::format("Connection aborted: remote disconnected: remote end closed connection without response ({})",
                      url),
          kinds_of(Kind::connection));

    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      // Split in the same way as send and receive errors: a protocol fault after the headers is a
      // broken body, one before them a failed connection.
      if (f.headers_received) {
        return make<ChunkedEncodingError>(
            fmt::format("Connection broken while receiving the body from {}: {}", url, detail), 0);
      }
      return make<ConnectionError>(fmt::format("Connection aborted: bad reply from {}: {}", url, detail),
                                   kinds_of(Kind::connection));

    case CURLE_PARTIAL_FILE:
      return make<ChunkedEncodingError>(
          fmt::format("Connection broken: response from {} ended prematurely ({})", url, detail), 0);

    case CURLE_BAD_CONTENT_ENCODING:
      return make<ContentDecodingError>(fmt::format("Failed to decode the response body from {}: {}", url, detail),
                                        0);

    case CURLE_PROXY:
      return make<ProxyError>(
          fmt::format("ProxyError: unable to connect to proxy: the proxy refused the connection ({})", detail),
          kinds_of(Kind::connection));

    case CURLE_UNSUPPORTED_PROTOCOL:
      return make<InvalidSchema>(fmt::format("Unsupported URL scheme in '{}'", url),
                                 Kind::invalid_url | Kind::invalid_scheme);

    case CURLE_URL_MALFORMAT:
      return make<InvalidURL>(fmt::format("Invalid URL '{}': {}", url, detail), kinds_of(Kind::invalid_url));

    case CURLE_TOO_MANY_REDIRECTS:
      return make<TooManyRedirects>(fmt::format("Exceeded the redirect limit at {}", url), 0);

    // Codes without a case of their own leave the switch and get the general failure below, whose
    // text keeps the curl number for diagnosis.
    default:
      break;
  }
  return make<RequestException>(fmt::format("Request to {} failed: {} (curl error {})", url, detail, f.curl_code),
                                0);
}

bool is_connection_or_timeout(const std::exception_ptr& failure) {
  bool result = false;
  visit_failure(failure, [&](const FailureView& v) {
    // The kinds decide, not the class: a ReadTimeout is no ConnectionError but passes through
    // Kind::timeout.
    result = (v.kinds & (Kind::connection | Kind::timeout)) != 0;
  });
  return result;
}

}  // namespace kestrune::net
