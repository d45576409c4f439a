/*
 * Checks two ways of hiding secrets: by the name of a query parameter in an address, and by the
 * text of known keys wherever they stand. The key half writes to the shared KeyStore, lets
 * secret_keys gather the list, and hands that list to both masking calls. The store has to be
 * filled before the list is gathered, and its earlier values are put back at the end.
 */
#include "core/url_mask.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/keystore.h"

namespace kestrune {
namespace {

// Parameter names are compared whole and without case, so API_KEY is masked while monkey and keys
// are not. An empty value after = still becomes ***, a name without = stays, and whatever follows
// # is left alone.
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

TEST(KeyMask, EveryHeldAndStoredKeyIsMaskedWhereverItStands) {
  auto& store = platform::KeyStore::instance();
  const auto saved_route = store.find("QVRN_ROUTEKEY_MASKTEST_API_KEY");
  const auto saved_other = store.find("UNRELATED_SETTING");
  store.set("QVRN_ROUTEKEY_MASKTEST_API_KEY", "rk-route-0123456789");
  store.set("UNRELATED_SETTING", "not-a-key-value");  // not a key variable: left alone

  // Gathered after both set calls, so the stored route key can be in it.
  const std::vector<std::string> keys = secret_keys({"sk-user-abcdef", "short", "sk-user-abcdef-long", ""});
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"Incorrect API key provided: sk-user-abcdef.", "Incorrect API key provided: ***."},
      // The longer key is masked whole, not as the shorter key and a tail.
      {"key=sk-user-abcdef-long;", "key=***;"},
      {"Authorization: Bearer rk-route-0123456789\r\nAuthorization: Bearer rk-route-0123456789",
       "Authorization: Bearer ***\r\nAuthorization: Bearer ***"},
      {"sk-user-abcdefsk-user-abcdef", "******"},
      {"sk-user-abcdef", "***"},
      {"sk-user-abcdeX", "sk-user-abcdeX"},
      // At both ends of a long base64 text, as a reply with a picture has it.
      {"rk-route-0123456789" + std::string(100000, 'Q') + "sk-user-abcdef",
       "***" + std::string(100000, 'Q') + "***"},
      // Keys shorter than the limit would match ordinary words of a reply.
      {"a short reply", "a short reply"},
      {"not-a-key-value", "not-a-key-value"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_keys(c.text, keys), c.masked);
  }
  std::string in_place = "{\"error\": \"bad key rk-route-0123456789\"}";
  // The result tells whether anything was replaced; the second call finds only *** and gives
  // false.
  EXPECT_TRUE(mask_keys_in_place(in_place, keys));
  EXPECT_EQ(in_place, "{\"error\": \"bad key ***\"}");
  EXPECT_FALSE(mask_keys_in_place(in_place, keys));

  // An absent earlier value means the name is erased, not set to an empty text.
  auto put_back = [&](const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      store.set(name, *value);
    } else {
      store.erase(name);
    }
  };
  put_back("QVRN_ROUTEKEY_MASKTEST_API_KEY", saved_route);
  put_back("UNRELATED_SETTING", saved_other);
}

}  // namespace
}  // namespace kestrune
