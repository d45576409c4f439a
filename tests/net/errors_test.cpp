/*
 * Builds TransferFailure records by hand, turns each into an exception with transfer_error, and
 * reads that exception back through the functions callers use to decide on retries and error
 * codes. No connection is opened: the libcurl code, the errno, the message text and a few flags
 * are the whole input. The two URL tests compare results of the origin, key-safety and query
 * helpers with literal values. Each test owns its table, so the tests share no state and can run
 * in any order.
 */
#include "net/errors.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net/url.h"
#include "records/generation_outcome.h"

namespace kestrune::net {
namespace {

using testing::has_kind;
using testing::type_of;

// The failures no loopback peer can produce on demand (name resolution, TLS
// layers, proxies), and the flags the transfer sets itself: each must reach the
// error code and the submission rule the callers act on.
TEST(TransferErrors, EveryLibcurlFailureMapsToItsKindAndCode) {
  // The expectations are independent answers, so a row has to state each of them. A refused
  // connect is both never_sent and retryable, a read time-out is retryable though it may have been
  // sent, a malformed URL is never_sent but pointless to retry, and running out of memory is
  // neither.
  struct Case {
    std::string name;
    TransferFailure failure;
    std::string type;
    std::string code;
    bool never_sent;
    bool retryable;
    Kind kind;
  };
  // Each record gets the same URL with a key in its query, so the search for that key at the end
  // of the loop tests the message of each row and not just one.
  auto f = [](int code, long os_errno = 0, std::string detail = "", bool headers = false) {
    TransferFailure t;
    t.curl_code = code;
    t.os_errno = os_errno;
    t.detail = std::move(detail);
    t.url = "https://api.example.test/v1/images/edits?key=sk-secret";
    t.timeout = Timeouts{20, 180};
    t.headers_received = headers;
    return t;
  };
  // libcurl gives this code whenever a callback stops the transfer, so the code alone does not
  // mean a time-out; the flag has to turn it into ReadTimeout.
  TransferFailure read_timed_out = f(CURLE_ABORTED_BY_CALLBACK);
  read_timed_out.read_timed_out = true;
  // A write callback that refuses data ends in CURLE_WRITE_ERROR whatever its reason. The flag
  // marks the refusal as the size cap, here 16 << 20 = 16777216 bytes.
  TransferFailure overrun = f(CURLE_WRITE_ERROR, 0, "", true);
  overrun.body_overrun = true;
  overrun.body_limit = 16 << 20;
  // Same libcurl code and errno as the plain "refused" row; the flag changes the type to
  // ProxyError and leaves code, kind and both rules as they were.
  TransferFailure proxy_refused = f(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to proxy");
  proxy_refused.via_proxy = true;

  // Several rows differ from a neighbour in one input, which shows what decides the outcome.
  // CURLE_SSL_CONNECT_ERROR counts as never sent when its text names a failed certificate check,
  // but not for a bare handshake error. ECONNRESET is a retryable ConnectionError until headers
  // have arrived, then a ChunkedEncodingError that must not be retried.
  const std::vector<Case> cases = {
      {"name resolution", f(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: api.example.test"),
       "ConnectionError", "E-DNS", true, true, Kind::name_resolution},
      {"refused", f(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect"), "ConnectionError", "E-CONNECTION",
       true, true, Kind::connection_refused},
      {"refused at the proxy", proxy_refused, "ProxyError", "E-CONNECTION", true, true, Kind::connection_refused},
      {"unreachable", f(CURLE_COULDNT_CONNECT, EHOSTUNREACH, "No route to host"), "ConnectionError", "E-CONNECTION",
       true, true, Kind::new_connection},
      {"connect time-out", f(CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 20001 milliseconds"),
       "ConnectTimeout", "E-CONNECT-TIMEOUT", true, true, Kind::connect_timeout},
      {"connect time-out in the kernel", f(CURLE_COULDNT_CONNECT, ETIMEDOUT), "ConnectTimeout",
       "E-CONNECT-TIMEOUT", true, true, Kind::layer_connect_timeout},
      {"read time-out", read_timed_out, "ReadTimeout", "E-READ-TIMEOUT", false, true, Kind::read_timeout},
      {"certificate", f(CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate"),
       "SSLError", "E-TLS", true, true, Kind::certificate_verify},
      {"certificate inside a handshake failure",
       f(CURLE_SSL_CONNECT_ERROR, 0, "error:0A000086:SSL routines::certificate verify failed"), "SSLError", "E-TLS",
       true, true, Kind::certificate_verify},
      {"handshake", f(CURLE_SSL_CONNECT_ERROR, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL"), "SSLError", "E-TLS",
       false, true, Kind::tls},
      {"reset before the reply", f(CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer"),
       "ConnectionError", "NET-10054", false, true, Kind::connection_reset},
      {"reset inside the body", f(CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", true),
       "ChunkedEncodingError", "NET-10054", false, false, Kind::connection_reset},
      {"send failure", f(CURLE_SEND_ERROR, EPIPE, "Send failure: Broken pipe"), "ConnectionError", "NET-10054",
       false, true, Kind::connection},
      {"nothing back", f(CURLE_GOT_NOTHING, 0, "Empty reply from server"), "ConnectionError", "E-CONNECTION", false,
       true, Kind::connection},
      {"body cut short", f(CURLE_PARTIAL_FILE, 0, "transfer closed with 10 bytes remaining", true),
       "ChunkedEncodingError", "E-CONNECTION", false, false, Kind::http},
      {"body over the cap", overrun, "ContentTooLarge", "E-GENERATION", false, false, Kind::http},
      {"proxy name", f(CURLE_COULDNT_RESOLVE_PROXY, 0, "Could not resolve proxy: corp"), "ProxyError", "E-DNS", true,
       true, Kind::name_resolution},
      {"proxy refusal", f(CURLE_PROXY, 0, "CONNECT tunnel failed, response 403"), "ProxyError", "E-CONNECTION",
       false, true, Kind::connection},
      {"bad encoding", f(CURLE_BAD_CONTENT_ENCODING, 0, "Error while processing content unencoding", true),
       "ContentDecodingError", "E-GENERATION", false, false, Kind::http},
      {"unsupported scheme", f(CURLE_UNSUPPORTED_PROTOCOL), "InvalidSchema", "E-GENERATION", true, false,
       Kind::invalid_scheme},
      {"malformed", f(CURLE_URL_MALFORMAT), "InvalidURL", "E-GENERATION", true, false, Kind::invalid_url},
      {"anything else", f(CURLE_OUT_OF_MEMORY, 0, "Out of memory"), "RequestException", "E-GENERATION", false, false,
       Kind::http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = transfer_error(c.failure);
    const std::string text = failure_text(e);
    EXPECT_EQ(type_of(e), c.type) << text;
    EXPECT_EQ(error_code(e), c.code) << text;
    EXPECT_EQ(submission_not_sent(e), c.never_sent) << text;
    EXPECT_EQ(is_connection_or_timeout(e), c.retryable) << text;
    // The general kind holds for each row beside its specific one, so a handler for Kind::http
    // catches these failures without knowing the details.
    EXPECT_TRUE(has_kind(e, Kind::http)) << text;
    // The kind is on the failure itself or on the reason it records.
    bool found = has_kind(e, c.kind);
    // A view may carry no reason, hence the null test. The result is or-ed into found so that a
    // match on the failure itself is not lost.
    visit_failure(e, [&](const FailureView& v) {
      if (v.reason) found = found || has_kind(v.reason, c.kind);
    });
    EXPECT_TRUE(found) << text;
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  }
}

TEST(Urls, OriginsAndTheAddressesAKeyMayGoTo) {
  struct Case {
    std::string url;
    // Empty for a URL without a scheme, with one other than http or https, or with no text at all;
    // those rows also expect false for the key rule.
    std::optional<UrlOrigin> origin;
    bool secure_or_loopback;
  };
  // The origins are normalised: scheme and host in lower case, the brackets of an IPv6 host
  // removed, and 443 or 80 filled in where the URL names no port.
  const std::vector<Case> cases = {
      {"https://API.Example.com/v1", UrlOrigin{"https", "api.example.com", 443}, true},
      {"HTTPS://api.example.com:8443/", UrlOrigin{"https", "api.example.com", 8443}, true},
      {"http://api.example.com/", UrlOrigin{"http", "api.example.com", 80}, false},
      {"http://127.0.0.1:9000/api", UrlOrigin{"http", "127.0.0.1", 9000}, true},
      {"http://localhost/", UrlOrigin{"http", "localhost", 80}, true},
      {"http://[::1]:81/", UrlOrigin{"http", "::1", 81}, true},
      {"http://127.0.0.2/", UrlOrigin{"http", "127.0.0.2", 80}, false},
      {"http://localhost.evil.example/", UrlOrigin{"http", "localhost.evil.example", 80}, false},
      {"ftp://127.0.0.1/", std::nullopt, false},
      {"api.example.com/v1", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_origin(c.url), c.origin);
    EXPECT_EQ(is_secure_or_loopback_url(c.url), c.secure_or_loopback);
  }
}

TEST(Urls, QueryParametersAreEncodedInOrder) {
  // A space becomes %20 and not a plus sign, the slash inside a value is escaped, and 中 turns into
  // its three UTF-8 bytes E4 B8 AD.
  EXPECT_EQ(append_query("https://h/p", {{"client_version", "2026v05.07"}, {"q", "a b/中"}}),
            "https://h/p?client_version=2026v05.07&q=a%20b%2F%E4%B8%AD");
  // An existing query is extended with "&", and the new pair goes before the fragment, since text
  // after "#" is not sent to a server.
  EXPECT_EQ(append_query("https://h/p?x=1#frag", {{"y", "2"}}), "https://h/p?x=1&y=2#frag");
  // A URL that already ends in "?" gets no second separator.
  EXPECT_EQ(append_query("https://h/p?", {{"y", "2"}}), "https://h/p?y=2");
  // With no parameters the URL comes back unchanged, without a dangling "?".
  EXPECT_EQ(append_query("https://h/p", {}), "https://h/p");
}

}  // namespace
}  // namespace kestrune::net
