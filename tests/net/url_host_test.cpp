// Which host an address names, for every check that lets a key or a link
// follow a host: the host libcurl connects to, whatever the spelling.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_hosts.h"
#include "core/text.h"
#include "fakes/loopback.h"
#include "net/http.h"
#include "net/url.h"

namespace kestrune::net {
namespace {

// Compares url_host with the reading expected of libcurl: lower-cased, percent-decoded, and
// without port, user information or brackets. A check that split the text by hand could approve
// one host while the request went to another.
TEST(UrlHost, TheHostLibcurlReads) {
  struct Case {
    std::string name, url;
    // nullopt where the address names no host that can be used: a scheme other than http or https,
    // no scheme at all, an empty host, or a form that is refused.
    std::optional<std::string> host;
  };
  // In the backslash case the C++ literal holds a single backslash. All the text between the
  // slashes and the @ is user information, so the host is evil.example, although the address seems
  // to begin with api.rozuza.com.
  const std::vector<Case> cases = {
      {"plain https address", "https://api.rozuza.com/v1/images/edits", "api.rozuza.com"},
      {"capitals lower-cased", "HTTPS://API.RoZuza.COM/v1", "api.rozuza.com"},
      {"port dropped", "https://api.ruruzode.com:8443/v1", "api.ruruzode.com"},
      {"user information dropped", "https://user:pw@img.rozuza.com/x", "img.rozuza.com"},
      {"query right after the host", "https://api.rozuza.com?x=1", "api.rozuza.com"},
      {"fragment right after the host", "http://127.0.0.1#top", "127.0.0.1"},
      {"IP literal without brackets", "http://[::1]:8080/v1", "::1"},
      {"surrounding blanks ignored", "  https://api.rozuza.com/v1 \n", "api.rozuza.com"},
      {"percent-encoded host decoded", "https://api%2Erozuza.com/v1", "api.rozuza.com"},
      {"a third slash skipped", "https:///api.rozuza.com/v1", "api.rozuza.com"},
      {"a third slash before a path", "https:///v1", "v1"},
      {"backslash ends the user information", "https://api.rozuza.com\\@evil.example/v1", "evil.example"},
      {"@ in the path", "https://api.rozuza.com/p@evil.example", "api.rozuza.com"},
      {"@ in the query", "https://api.rozuza.com/?to=@evil.example", "api.rozuza.com"},
      {"@ in the fragment", "https://evil.example#@api.rozuza.com", "evil.example"},
      {"trailing dot kept", "https://api.rozuza.com./v1", "api.rozuza.com."},
      {"two @ refused", "https://a@b@api.rozuza.com:1/x", std::nullopt},
      {"bracketed name refused", "https://[api.rozuza.com]/x", std::nullopt},
      {"scheme-relative reference", "//img.rozuza.com/v1", std::nullopt},
      {"no scheme, no authority", "api.rozuza.com/v1/images", std::nullopt},
      {"a dotted name before a colon", "api.rozuza.com:443/v1", std::nullopt},
      {"another scheme", "ftp://api.rozuza.com/v1", std::nullopt},
      {"path only", "/v1/images/edits", std::nullopt},
      {"only user information", "https://user@/v1", std::nullopt},
      {"only a port", "https://:443/v1", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_host(c.url), c.host);
  }
}

TEST(UrlHost, TheBuiltInBasesNameTheirHosts) {
  EXPECT_EQ(url_host(RURUZODE_DIRECT_BASE), std::string(RURUZODE_HOST));
  EXPECT_EQ(url_host(RURUZODE_PUBLIC_BASE), std::string(RURUZODE_PUBLIC_HOST));
  EXPECT_EQ(url_host(ROZUZA_URL), std::string(ROZUZA_HOSTS[0]));
  // The full addresses must stay equal to the base plus its path, so a change to one constant that
  // the others do not follow fails here.
  EXPECT_EQ(std::string(ROZUZA_URL) + "/edits", ROZUZA_EDIT_URL);
  EXPECT_EQ(std::string(ROZUZA_URL) + "/generations", ROZUZA_GENERATION_URL);
  EXPECT_EQ(std::string(RURUZODE_DIRECT_BASE) + "/v1/images/edits", RURUZODE_EDIT_URL);
}

// A loopback server that records the Host each request reached it with and
// the target it asked for.
class ReachedServer {
 public:
  // The handler answers a GET for any path and runs on the server's side while the test reads the
  // lists, hence the lock. It is registered before start, so no request can arrive without it.
  ReachedServer() {
    srv_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      hosts_.push_back(req.get_header_value("Host"));
      // Kept as it came on the request line, query still encoded, which is what
      // QueryBytesSentAsEncoded compares.
      targets_.push_back(req.target);
      res.set_content("{}", "application/json");
    });
    srv_.start();
  }
  int port() const { return srv_.port(); }
  // The host of the Host header since the last call, lower-cased, without
  // port or brackets.
  std::string taken_host() {
    std::lock_guard lock(mutex_);
    if (hosts_.empty()) return "(not reached)";
    const std::string host = text::lower(hosts_.back());
    // Emptied on each call, so a later request that never arrives cannot pass on the host of an
    // earlier one.
    hosts_.clear();
    // An IPv6 literal has colons of its own, so brackets are handled before the cut at a colon.
    // For "[::1]:8080" the bracket closes at index 4, and 4 - 1 = 3 characters from index 1 give
    // "::1".
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
    // Without a colon find gives npos, and substr then keeps the whole text.
    return host.substr(0, host.find(':'));
  }
  std::string taken_target() {
    std::lock_guard lock(mutex_);
    // Copied out before the clear below destroys the element.
    const std::string target = targets_.empty() ? "(not reached)" : targets_.back();
    targets_.clear();
    return target;
  }

 private:
  testing::LoopbackServer srv_;
  std::mutex mutex_;
  std::vector<std::string> hosts_, targets_;
};

Request quick_get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = Timeouts{5, 5};
  // A proxy from the environment would stand between the request and the loopback server, and the
  // Host and target recorded would no longer be a direct request's.
  r.trust_env = false;
  return r;
}

// The host a check decides on is the one the request reaches, for spellings
// that a hand-made split of the address reads otherwise.
TEST(UrlHost, IsTheHostTheRequestReaches) {
  ReachedServer server;
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/v1",
      "http://user:pw@127.0.0.1:" + port + "/v1",
      "HTTP://LOCALHOST:" + port + "/v1",
      "http:///127.0.0.1:" + port + "/v1",
      "http://127%2E0%2E0%2E1:" + port + "/v1",
      "http://evil.example\\@127.0.0.1:" + port + "/v1",
      "http://127.0.0.1:" + port + "/p@evil.example?to=@evil.example",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    send(quick_get(url));
    // The fallback "(none)" differs from the server's "(not reached)", so an address that url_host
    // refuses and that also never arrives does not count as a match.
    EXPECT_EQ(url_host(url).value_or("(none)"), server.taken_host());
  }
}

// The query goes out as the encoder writes it: upper-case hex, "%20" for a
// blank, after any query the address has and before its fragment.
TEST(UrlHost, QueryBytesSentAsEncoded) {
  ReachedServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string target;
  };
  // The joining sign depends on how the address ends: "/p" takes "?", "/p?x=%2F" takes "&", and
  // "/p?" or "/p?x=1&" takes nothing more. The & in "/a&b" belongs to the path, so "?" still opens
  // the query. An empty path goes out as "/". A %2F already in the address is not encoded again,
  // while the slash in a parameter becomes %2F.
  const std::vector<Case> cases = {
      {"/p", {{"client_version", "2026v05.07"}, {"q", "a b/中~"}},
       "/p?client_version=2026v05.07&q=a%20b%2F%E4%B8%AD~"},
      {"/p?x=%2F#frag", {{"y", "+&="}}, "/p?x=%2F&y=%2B%26%3D"},
      {"/p?", {{"y", "2"}}, "/p?y=2"},
      {"/p?x=1&", {{"y", "2"}}, "/p?x=1&y=2"},
      {"/a&b", {{"y", "2"}}, "/a&b?y=2"},
      {"", {{"y", "2"}}, "/?y=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Parameters are handed over raw beside the address, so the encoding under test is the one
    // done by send.
    Request r = quick_get(base + c.path);
    r.params = c.params;
    send(r);
    EXPECT_EQ(server.taken_target(), c.target);
  }
}

}  // namespace
}  // namespace kestrune::net
