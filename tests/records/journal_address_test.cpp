// An address read back from a journal goes out with a key only when the host
// libcurl would connect to is a route's: the check and the connection read
// the address alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/url.h"
#include "records/result_recovery.h"

namespace kestrune {
namespace {

TEST(JournalAddress, AllowedOnlyWhereLibcurlConnectsToARouteHost) {
  const std::vector<std::string> hosts = {"relay.example", "127.0.0.1"};
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https:///relay.example/v1/tasks/1", true},  // libcurl connects to relay.example
      {"https://relay%2Eexample/v1", true},
      {"https:///evil.example/relay.example", false},
      {"https://relay.example\\@evil.example/", false},
      {"https://evil.example#@relay.example", false},
      {"https://evil.example?@relay.example", false},
      {"https://relay.example./v1", false},  // another name to libcurl
      {"http:///127.0.0.1/x", true},
      {"http://127.0.0.1@evil.example/x", false},
      {"https://a@b@relay.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(journal_address_allowed(c.url, hosts), c.allowed);
    // Whatever is allowed goes to a route host.
    if (journal_address_allowed(c.url, hosts)) {
      const auto origin = net::url_origin(c.url);
      ASSERT_TRUE(origin.has_value());
      EXPECT_NE(std::find(hosts.begin(), hosts.end(), origin->host), hosts.end());
    }
  }
}

}  // namespace
}  // namespace kestrune
