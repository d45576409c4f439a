#include <gtest/gtest.h>

#include "net/url.h"

namespace kestrune::net {
namespace {

// The examples of RFC 3986, section 5.4, as libcurl resolves them, and the
// forms the template service uses. libcurl spells an empty path "/" and a
// scheme in lower case; a reference it cannot read comes back as it is.
TEST(ResolveReference, FollowsRfc3986) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},           {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},    {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},  {"..", "http://a/b/"},          {"../", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../..", "http://a/"},         {"../../", "http://a/"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"},  {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},   {"/../g", "http://a/g"},        {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},   {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(resolve_reference(base, reference), expected) << reference;

  // The service's base address with "/" appended: relative addresses land
  // under its path, "/..." at the host's root, absolute ones stay.
  const std::string service = "https://t.example.com/svc/";
  EXPECT_EQ(resolve_reference(service, "packages/a.zip"), "https://t.example.com/svc/packages/a.zip");
  EXPECT_EQ(resolve_reference(service, "/packages/a.zip"), "https://t.example.com/packages/a.zip");
  EXPECT_EQ(resolve_reference(service, "HTTPS://cdn.example.com/a"), "https://cdn.example.com/a");
  EXPECT_EQ(resolve_reference(service, "//cdn.example.com/a"), "https://cdn.example.com/a");
  EXPECT_EQ(resolve_reference("https://t.example.com", "a"), "https://t.example.com/a");
  EXPECT_EQ(resolve_reference("https://t.example.com/svc/", "?page=2"), "https://t.example.com/svc/?page=2");
  EXPECT_EQ(resolve_reference("http://127.0.0.1:8080/svc/", "../p/a.zip"), "http://127.0.0.1:8080/p/a.zip");
  // A base that cannot be read leaves a full address whole and a relative one as it is.
  EXPECT_EQ(resolve_reference("not an address/", "https://cdn.example.com/a"), "https://cdn.example.com/a");
  EXPECT_EQ(resolve_reference("not an address/", "p/a.zip"), "p/a.zip");
}

}  // namespace
}  // namespace kestrune::net
