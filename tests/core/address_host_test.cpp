// The hosts core's key rules decide on: the network library's reading, which
// the built-in endpoints give without opening it.
#include "core/address_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/builtin_hosts.h"
#include "net/url.h"

namespace kestrune {
namespace {

TEST(AddressHost, TheBuiltInEndpointsAnswerAsTheReaderReads) {
  for (const std::string& url : {std::string(RURUZODE_EDIT_URL), std::string(RURUZODE_GENERATION_URL),
                                std::string(ROZUZA_EDIT_URL), std::string(ROZUZA_GENERATION_URL),
                                " " + std::string(ROZUZA_EDIT_URL) + "\n"}) {
    SCOPED_TRACE(url);
    set_address_host_reader(nullptr);
    const std::optional<std::string> without_reader = address_host(url);
    set_address_host_reader(&net::url_host);
    EXPECT_TRUE(without_reader.has_value());
    EXPECT_EQ(without_reader, net::url_host(url));
    EXPECT_EQ(address_host(url), net::url_host(url));
  }
  // Any other address is the reader's to read, and names no host without it.
  const std::string other = "https://API.rozuza.com:443/v1/images/edits";
  set_address_host_reader(nullptr);
  EXPECT_EQ(address_host(other), std::nullopt);
  set_address_host_reader(&net::url_host);
  EXPECT_EQ(address_host(other), std::string(ROZUZA_HOSTS[0]));
}

}  // namespace
}  // namespace kestrune
