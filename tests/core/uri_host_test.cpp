// The host of an address as route checks and family records compare it.
#include "core/uri_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/builtin_hosts.h"

namespace kestrune {
namespace {

// The table keeps "no host" apart from an empty host: an authority made of user information alone
// or a port alone gives nullopt, just as a text without an authority does. In the row with two @
// signs, a@b goes as user information, then :1 as the port, which leaves the bare name.
TEST(UriHost, TheAuthorityHostWithoutUserPortOrCase) {
  struct Case {
    std::string name, url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"plain https address", "https://api.rozuza.com/v1/images/edits", "api.rozuza.com"},
      {"capitals lower-cased", "HTTPS://API.RoZuza.COM/v1", "api.rozuza.com"},
      {"port dropped", "https://api.ruruzode.com:8443/v1", "api.ruruzode.com"},
      {"user information dropped", "https://user:pw@img.rozuza.com/x", "img.rozuza.com"},
      {"last @ ends the user information", "https://a@b@api.rozuza.com:1/x", "api.rozuza.com"},
      {"query right after the host", "https://api.rozuza.com?x=1", "api.rozuza.com"},
      {"fragment right after the host", "http://127.0.0.1#top", "127.0.0.1"},
      {"IP literal without brackets", "http://[::1]:8080/v1", "::1"},
      {"surrounding blanks ignored", "  https://api.rozuza.com/v1 \n", "api.rozuza.com"},
      {"scheme-relative reference", "//img.rozuza.com/v1", "img.rozuza.com"},
      {"no scheme, no authority", "api.rozuza.com/v1/images", std::nullopt},
      {"a dotted name before a colon is a scheme", "api.rozuza.com:443/v1", std::nullopt},
      {"path only", "/v1/images/edits", std::nullopt},
      {"empty authority", "https:///v1", std::nullopt},
      {"only user information", "https://user@/v1", std::nullopt},
      {"only a port", "https://:443/v1", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uri_host(c.url), c.host);
  }
}

TEST(UriHost, TheBuiltInBasesNameTheirHosts) {
  // An optional equals a plain string only when it holds that value, so a base whose host could
  // not be read fails here too.
  EXPECT_EQ(uri_host(RURUZODE_DIRECT_BASE), std::string(RURUZODE_HOST));
  EXPECT_EQ(uri_host(RURUZODE_PUBLIC_BASE), std::string(RURUZODE_PUBLIC_HOST));
  // Only the first entry of ROZUZA_HOSTS is compared, so that entry has to stay the host of
  // ROZUZA_URL.
  EXPECT_EQ(uri_host(ROZUZA_URL), std::string(ROZUZA_HOSTS[0]));
  // The path brings its own slash, so the base must not end in one.
  EXPECT_EQ(std::string(ROZUZA_URL) + "/edits", ROZUZA_EDIT_URL);
  EXPECT_EQ(std::string(ROZUZA_URL) + "/generations", ROZUZA_GENERATION_URL);
  // This base stops before /v1, unlike ROZUZA_URL, which needs just the last segment.
  EXPECT_EQ(std::string(RURUZODE_DIRECT_BASE) + "/v1/images/edits", RURUZODE_EDIT_URL);
}

}  // namespace
}  // namespace kestrune
