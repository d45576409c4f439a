#include "core/url_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(UrlMask, SecretQueryValues) {
  struct Case {
    std::string url, masked;
  };
  const std::vector<Case> cases = {
      {"https://h/v1/x", "https://h/v1/x"},
      {"https://h/v1/x?key=abc", "https://h/v1/x?key=***"},
      {"https://h/v1/x?size=1&API_KEY=abc&token=t#frag", "https://h/v1/x?size=1&API_KEY=***&token=***#frag"},
      {"https://h/v1/x?monkey=1&keys=2&key", "https://h/v1/x?monkey=1&keys=2&key"},
      {"https://h/v1/x?key=&a=b", "https://h/v1/x?key=***&a=b"},
      {"https://h/p#key=abc", "https://h/p#key=abc"},
      {"https://h/p?", "https://h/p?"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_secrets(c.url), c.masked);
  }
}

}  // namespace
}  // namespace kestrune
