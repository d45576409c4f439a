#pragma once
// The failures of the HTTP client and the one place where libcurl's and
// OpenSSL's failures become them.
//
// Every failure carries Kind::http and the kinds that tell what went wrong
// (connect_timeout, read_timeout, connection, tls, ...); failures that prove the
// connection was never made carry a `reason` with the lower-layer kind
// (connection_refused, name_resolution, certificate_verify, ...), so that the
// submission rules can walk the chain. Texts are plain English in libcurl's
// manner and name the kind of network failure in the words the error codes
// look for ("read timed out", "connection timed out", "connection refused",
// "name resolution", "certificate_verify_failed", "10054" for a reset), and in
// the words the gateway and reset classifiers of the image client look for
// ("SSLError", "ProxyError", "connection reset by peer", "connection broken",
// "remote disconnected").
#include <string>

#include "core/error.h"
#include "net/http.h"

namespace kestrune::net {

// Any failure of the HTTP client.
KESTRUNE_ERROR_CLASS(RequestException, Error);
// The connection could not be made or broke before the reply headers.
KESTRUNE_ERROR_CLASS(ConnectionError, RequestException);
KESTRUNE_ERROR_CLASS(ProxyError, ConnectionError);
KESTRUNE_ERROR_CLASS(SSLError, ConnectionError);
KESTRUNE_ERROR_CLASS(ConnectTimeout, ConnectionError);
// Nothing moved for the read time-out.
KESTRUNE_ERROR_CLASS(ReadTimeout, RequestException);
// The reply broke off while its body was being received.
KESTRUNE_ERROR_CLASS(ChunkedEncodingError, RequestException);
KESTRUNE_ERROR_CLASS(ContentDecodingError, RequestException);
KESTRUNE_ERROR_CLASS(ContentTooLarge, RequestException);
KESTRUNE_ERROR_CLASS(TooManyRedirects, RequestException);
KESTRUNE_ERROR_CLASS(InvalidURL, RequestException);
KESTRUNE_ERROR_CLASS(MissingSchema, InvalidURL);
KESTRUNE_ERROR_CLASS(InvalidSchema, InvalidURL);
KESTRUNE_ERROR_CLASS(InvalidHeader, RequestException);
KESTRUNE_ERROR_CLASS(InvalidJsonBody, RequestException);
// A reply of 400 or above, raised by raise_for_status.
KESTRUNE_ERROR_CLASS(HttpStatusError, RequestException);
// A reply body that is not JSON; the text is the JSON reader's own.
KESTRUNE_ERROR_CLASS(InvalidJsonReply, Error);

// What is known about a failed libcurl transfer.
struct TransferFailure {
  int curl_code = 0;              // CURLcode
  long os_errno = 0;              // CURLINFO_OS_ERRNO
  std::string detail;             // libcurl's error buffer, or its strerror
  std::string url;                // the address of the failed exchange
  Timeouts timeout;
  bool headers_received = false;  // the final reply's headers had arrived
  bool read_timed_out = false;    // the read time-out ended the transfer
  bool body_overrun = false;      // the body cap ended the transfer
  std::size_t body_limit = 0;
  bool via_proxy = false;         // a proxy from the environment was in use
};

// The failure object for a transfer that libcurl reported as failed.
std::exception_ptr transfer_error(const TransferFailure& failure);

// True for the failures after which a second try of a request is worth making:
// time-outs and connection failures (refused, reset, name resolution, proxy,
// TLS).
bool is_connection_or_timeout(const std::exception_ptr& failure);

}  // namespace kestrune::net
