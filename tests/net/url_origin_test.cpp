// Where an address sends a request, read as libcurl reads it: the origin a key
// may go to and the user information that refuses it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/url.h"

namespace kestrune::net {
namespace {

TEST(UrlOrigin, TheOriginLibcurlConnectsTo) {
  struct Case {
    std::string url;
    std::optional<UrlOrigin> origin;
    bool user = false;
  };
  const std::vector<Case> cases = {
      {"https://relay.example/v1", UrlOrigin{"https", "relay.example", 443}},
      {"HTTPS://Relay.Example:8443/x", UrlOrigin{"https", "relay.example", 8443}},
      {"http://[::1]:9/x", UrlOrigin{"http", "::1", 9}},
      {"http://127.0.0.1#top", UrlOrigin{"http", "127.0.0.1", 80}},
      // A third slash does not empty the host for libcurl: it connects to the name after it.
      {"https:///relay.example/x", UrlOrigin{"https", "relay.example", 443}},
      {"https://relay%2Eexample/x", UrlOrigin{"https", "relay.example", 443}},
      {"https://relay.example@evil.example/v1", UrlOrigin{"https", "evil.example", 443}, true},
      {"https://user:pw@relay.example/v1", UrlOrigin{"https", "relay.example", 443}, true},
      {"https://relay.example\\@evil.example/", UrlOrigin{"https", "evil.example", 443}, true},
      {"https://evil.example#@relay.example", UrlOrigin{"https", "evil.example", 443}},
      {"ftp://relay.example/x", std::nullopt},
      {"relay.example/v1", std::nullopt},
      {"//relay.example/v1", std::nullopt},
      {"https://a@b@relay.example/", std::nullopt},
      {"https://relay.example:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_origin(c.url), c.origin);
    EXPECT_EQ(url_has_user_information(c.url), c.user);
  }
}

}  // namespace
}  // namespace kestrune::net
