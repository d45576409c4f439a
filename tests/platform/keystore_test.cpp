/*
 * Checks which variable names count as keys, how the store takes them from the environment, and
 * that the environment built for child programs leaves them out. KeyStore::is_key_variable is
 * pinned down by the first test and applied to each child entry by the last. The store is shared
 * by the whole process, so the test that fills it clears it at both ends.
 */
#include "platform/keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"

namespace kestrune::platform {
namespace {

using testing::EnvGuard;

TEST(KeyStore, RecognisesKeyVariables) {
  struct Case {
    const char* name;
    bool is_key;
  };
  // A name counts if it starts with QVRN_ and ends with _API_KEY, or starts with QVRN_ROUTEKEY_,
  // in exact case. QVRN_API_KEY has 12 characters against 5 + 8 for the two parts, so they may
  // share the underscore.
  const Case cases[] = {
      {"QVRN_IMAGE_API_KEY", true},
      {"QVRN_ROZUZA_IMAGE_API_KEY", true},
      {"QVRN_IMAGE_ROUTE5_API_KEY", true},
      {"QVRN_ROUTEKEY_0A1B2C_API_KEY", true},
      {"QVRN_ROUTEKEY_", true},
      {"QVRN_API_KEY", true},
      {"QVRN_IMAGE_URL", false},
      {"QVRN_IMAGE_API_KEYS", false},
      {"QVRN_ROUTEKEY", false},
      {"XQVRN_IMAGE_API_KEY", false},
      {"qvrn_image_api_key", false},
      {"OPENAI_API_KEY", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyStore::is_key_variable(c.name), c.is_key);
  }
}

TEST(KeyStore, LoadsOnlyKeysFromTheEnvironment) {
  KeyStore& ks = KeyStore::instance();
  ks.clear();
  EnvGuard env;
  env.set("QVRN_IMAGE_API_KEY", "sk-image")
      .set("QVRN_ROUTEKEY_ABCDEF_API_KEY", "sk-route=with=equals")
      .set("QVRN_IMAGE_URL", "https://example.invalid")
      .set("KESTRUNE_UNRELATED", "x");
  // Loading must replace a value already in the store, so "stale" may not survive it.
  ks.set("QVRN_IMAGE_API_KEY", "stale");
  ks.load_from_environment();

  auto snap = ks.snapshot();
  EXPECT_EQ(snap["QVRN_IMAGE_API_KEY"], "sk-image");
  // An entry is split at its first equals sign, so later ones stay in the value.
  EXPECT_EQ(snap["QVRN_ROUTEKEY_ABCDEF_API_KEY"], "sk-route=with=equals");
  EXPECT_EQ(snap.count("QVRN_IMAGE_URL"), 0u);
  EXPECT_EQ(snap.count("KESTRUNE_UNRELATED"), 0u);

  // The fallback is only returned, not stored: find still reports nothing afterwards.
  EXPECT_EQ(ks.get("QVRN_ROZUZA_IMAGE_API_KEY", "fallback"), "fallback");
  EXPECT_EQ(ks.find("QVRN_ROZUZA_IMAGE_API_KEY"), std::nullopt);
  ks.set("QVRN_ROZUZA_IMAGE_API_KEY", "sk-new");
  EXPECT_EQ(ks.get("QVRN_ROZUZA_IMAGE_API_KEY"), "sk-new");
  ks.erase("QVRN_IMAGE_API_KEY");
  EXPECT_EQ(ks.find("QVRN_IMAGE_API_KEY"), std::nullopt);
  ks.clear();
  EXPECT_TRUE(ks.snapshot().empty());
}

TEST(KeyStore, ChildEnvironmentHasNoKeys) {
  EnvGuard env;
  env.set("QVRN_IMAGE_API_KEY", "sk-secret-1")
      .set("QVRN_ROUTEKEY_FF_API_KEY", "sk-secret-2")
      .set("QVRN_IMAGE_URL", "https://kept.invalid")
      .set("KESTRUNE_CHILD_VAR", "old");
  // A passed entry replaces the inherited variable of that name instead of standing beside it, so
  // "old" is gone and "new" appears once.
  const auto child = child_environment({"KESTRUNE_CHILD_VAR=new", "KESTRUNE_EXTRA=1"});
  auto count = [&](const std::string& entry) { return std::count(child.begin(), child.end(), entry); };
  for (const auto& entry : child) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(entry.find("sk-secret"), std::string::npos);
    EXPECT_FALSE(KeyStore::is_key_variable(entry.substr(0, entry.find('='))));
  }
  EXPECT_EQ(count("QVRN_IMAGE_URL=https://kept.invalid"), 1);
  EXPECT_EQ(count("KESTRUNE_CHILD_VAR=new"), 1);
  EXPECT_EQ(count("KESTRUNE_CHILD_VAR=old"), 0);
  EXPECT_EQ(count("KESTRUNE_EXTRA=1"), 1);
}

}  // namespace
}  // namespace kestrune::platform
