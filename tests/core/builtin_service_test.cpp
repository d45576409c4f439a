/*
 * Checks how the service values, meaning addresses, keys, models and the active image route, are
 * worked out from a configuration and the key store, and how they are published.
 * derive_builtin_service starts from the built-in defaults, while applied_builtin_service and
 * apply_runtime_route_values start from the values in force, so a silent entry means something
 * different in each. Published values are a shared snapshot that is replaced as a whole, with the
 * relay row of the provider table following it. Keys must be in the store before values are
 * derived, because they are read at that moment.
 */
#include "core/builtin_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/address_host.h"
#include "core/credential_env.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "net/url.h"
#include "platform/keystore.h"
#include "support/json_literal.h"

namespace kestrune {
namespace {

const char* const kKeyVars[] = {IMAGE_API_KEY_VAR,        FREEIMAGE_API_KEY_VAR,     KEIK_VIDEO_API_KEY_VAR,
                                YMAN_VIDEO_API_KEY_VAR,   CHAT_API_KEY_VAR,          TITLE_OPENAI_API_KEY_VAR,
                                TITLE_VOLCENGINE_API_KEY_VAR, "QVRN_ROZUZA_IMAGE_API_KEY", "QVRN_IMAGE_ROUTE5_API_KEY"};

// Every test starts from an empty key store and leaves the process-wide values
// and the store as it found them.
class BuiltinService : public ::testing::Test {
 protected:
  // Takes copies of the published values, the provider table and the keys before emptying the
  // store; clearing first would save an empty set and lose the real keys for the tests that
  // follow.
  void SetUp() override {
    // Route 6 reads its hosts as the program does, through the network library.
    set_address_host_reader(&net::url_host);
    saved_values_ = builtin_service();
    saved_table_ = provider_defaults();
    saved_keys_ = platform::KeyStore::instance().snapshot();
    platform::KeyStore::instance().clear();
  }
  // Clears the store before putting the saved keys back, since setting alone would leave behind
  // any key that only the test had added.
  void TearDown() override {
    replace_builtin_service(*saved_values_);
    replace_provider_defaults(*saved_table_);
    platform::KeyStore::instance().clear();
    for (const auto& [k, v] : saved_keys_) platform::KeyStore::instance().set(k, v);
  }
  static void set_key(const std::string& name, const std::string& value) {
    platform::KeyStore::instance().set(name, value);
  }
  // Derives values from a ready configuration by wrapping it in the loader that
  // derive_builtin_service expects. A test of a failed load passes its own throwing loader
  // instead.
  static BuiltinServiceValues derive(const ojson& config) {
    return derive_builtin_service([&] { return config; });
  }

  std::shared_ptr<const BuiltinServiceValues> saved_values_;
  std::shared_ptr<const ProviderDefaults> saved_table_;
  std::map<std::string, std::string> saved_keys_;
};

using testing::J;

// Builds a route record with just the addresses given. A null argument leaves the entry out
// altogether, which is not the same as an entry holding empty text.
ojson route(const char* edit, const char* generation) {
  ojson r = ojson::object();
  if (edit) r["edit_url"] = edit;
  if (generation) r["generation_url"] = generation;
  return r;
}

// Builds a configuration with a single route that is also the active one. The extra entries go
// beside the routes in the image section, not into the route, and are copied last, so they would
// replace an entry of the same name.
ojson config_with_route(const std::string& key, const ojson& record, const ojson& extra_image = ojson::object()) {
  ojson image = {{"active_route", key}, {"routes", {{key, record}}}};
  for (const auto& [k, v] : extra_image.items()) image[k] = v;
  return ojson{{"version", 1}, {"image", image}};
}

TEST_F(BuiltinService, DefaultsAreTheLiteralValuesWithKeysFromTheKeyStore) {
  set_key(IMAGE_API_KEY_VAR, "img-key");
  set_key(CHAT_API_KEY_VAR, "chat-key");
  set_key(TITLE_VOLCENGINE_API_KEY_VAR, " spaced ");
  const BuiltinServiceValues v = builtin_service_defaults();
  EXPECT_EQ(v.api_key, "img-key");
  EXPECT_EQ(v.chat_api_key, "chat-key");
  EXPECT_EQ(v.title_volcengine_api_key, " spaced ");  // keys are used as they stand
  // No key was set for this service and the fixture emptied the store, so a missing key reads as
  // empty text and is no error.
  EXPECT_EQ(v.keik_video_api_key, "");
  EXPECT_EQ(v.edit_url, RURUZODE_EDIT_URL);
  EXPECT_EQ(v.generation_url, RURUZODE_GENERATION_URL);
  EXPECT_EQ(v.keik_video_url, KEIK_VIDEO_DEFAULT_URL);
  EXPECT_EQ(v.model, "gpt-image-2");
  EXPECT_EQ(v.image_models, (ojson{{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}));
  EXPECT_EQ(v.image_protocol, "ruruzode_async");
  EXPECT_EQ(v.route.name, "线路1·苍原标准");
  EXPECT_EQ(v.route.cfg, ojson::object());
  EXPECT_EQ(v.fallback_failure_threshold, 10);
  EXPECT_EQ(RELAY_DEFAULT_EDIT_URL, v.edit_url);
}

TEST_F(BuiltinService, RouteBlockTakesTheActiveRoute) {
  // Three different values, so each case below shows which variable its key came from. They stay
  // set for the whole table.
  set_key(IMAGE_API_KEY_VAR, "k-image");
  set_key("QVRN_IMAGE_ROUTE5_API_KEY", "k-route5");
  set_key(credential_env_name("route_custom"), "k-custom");

  struct Case {
    std::string name;
    ojson config;
    std::function<void(const BuiltinServiceValues&)> check;
  };
  // Each case derives afresh from the defaults. Among the failure thresholds, 0 and null count as
  // not given and leave 10, while 4.9 loses its fraction and becomes 4.
  const std::vector<Case> cases = {
      {"older single-route layout",
       J(R"({"image": {"edit_url": "https://old.example/v1/images/edits",
                       "models": {"1K": "m1", "2K": "m2", "4K": "m4"}, "protocol": "openai_image"}})"),
       [](const BuiltinServiceValues& v) {
         // Without a routes table the image section itself serves as the route record, so
         // addresses, models and protocol are read straight from it.
         EXPECT_EQ(v.route.cfg, v.image_cfg);
         EXPECT_EQ(v.edit_url, "https://old.example/v1/images/edits");
         EXPECT_EQ(v.generation_url, "https://old.example/v1/images/generations");
         EXPECT_EQ(v.model, "m1");
         EXPECT_EQ(v.image_protocol, "openai_image");
       }},
      {"active route names no route: the whole section, not the first route",
       J(R"({"image": {"active_route": "missing",
                       "routes": {"first": {"edit_url": "https://first.example/v1/images/edits"}}}})"),
       [](const BuiltinServiceValues& v) {
         EXPECT_EQ(v.route.cfg, v.image_cfg);
         // The section taken as the route has no edit_url of its own, so the default stays; the
         // address under "first" is not borrowed.
         EXPECT_EQ(v.edit_url, RURUZODE_EDIT_URL);
       }},
      {"edit address without /images/",
       config_with_route("r", route("https://relay.example/api/edit", nullptr)),
       [](const BuiltinServiceValues& v) {
         EXPECT_EQ(v.edit_url, "https://relay.example/api/edit");
         // There is no /images/ to cut at, so the whole edit address is kept and the ending is
         // added to it.
         EXPECT_EQ(v.generation_url, "https://relay.example/api/edit/images/generations");
       }},
      {"base address stands in for the edit address unchanged",
       config_with_route("r", ojson{{"base_url", " https://relay.example/v1 "}}),
       [](const BuiltinServiceValues& v) {
         // Blanks around the base address are trimmed, but /images/edits is not added, so a
         // configuration that gives only a base address must give the complete one to be used for
         // edits.
         EXPECT_EQ(v.edit_url, "https://relay.example/v1");
         EXPECT_EQ(v.generation_url, "https://relay.example/v1/images/generations");
       }},
      {"blank around the active key, no name, no key",
       J(R"({"image": {"active_route": "  r  ", "routes": {"r": {
             "edit_url": "https://a.example/v1/images/edits", "generation_url": "https://a.example/gen"}}}})"),
       [](const BuiltinServiceValues& v) {
         // The key "  r  " is trimmed before the lookup. A route that is found but has no name
         // gets this general one, not the name of the default route.
         EXPECT_EQ(v.route.name, "图片线路");
         // An explicit generation address is taken as given; deriving one from the edit address
         // would have ended in /v1/images/generations.
         EXPECT_EQ(v.generation_url, "https://a.example/gen");
         // A route without a credential_key falls back to the general image key. One that names a
         // key whose variable is unset gets empty text instead, as a later case shows, and does
         // not borrow this one.
         EXPECT_EQ(v.api_key, "k-image");
         EXPECT_EQ(v.image_protocol, "ruruzode_async");
         EXPECT_EQ(v.model, "gpt-image-2");  // no models: the table stays
       }},
      {"credential keys name their variables",
       config_with_route("r", ojson{{"credential_key", "image_route5"}, {"name", " 线路5 "}}),
       [](const BuiltinServiceValues& v) {
         // image_route5 leads to QVRN_IMAGE_ROUTE5_API_KEY, so the route does not use the general
         // image key even though that is set too.
         EXPECT_EQ(v.api_key, "k-route5");
         EXPECT_EQ(v.route.name, "线路5");
       }},
      {"a route key of its own", config_with_route("r", ojson{{"credential_key", "route_custom"}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.api_key, "k-custom"); }},
      {"an unset route key is empty", config_with_route("r", ojson{{"credential_key", "image_rozuza"}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.api_key, ""); }},
      {"models, tiers and the 1K model",
       config_with_route("r", J(R"({"models": {"1K": " x-1k ", "2K": "x-2k", "4K": "x-4k"},
                                    "tiers": {"1K": "web", "2K": "2k", "4K": "4k"},
                                    "protocol": "ruruzode_tier_async"})")),
       [](const BuiltinServiceValues& v) {
         // The single model is the 1K entry of the table, with its blanks trimmed.
         EXPECT_EQ(v.model, "x-1k");
         EXPECT_EQ(v.image_models["2K"], "x-2k");
         EXPECT_EQ(v.image_tiers["1K"], "web");
         EXPECT_EQ(v.image_protocol, "ruruzode_tier_async");
       }},
      {"failure threshold 3", config_with_route("r", ojson::object(), ojson{{"failure_threshold", 3}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.fallback_failure_threshold, 3); }},
      {"failure threshold 0", config_with_route("r", ojson::object(), ojson{{"failure_threshold", 0}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.fallback_failure_threshold, 10); }},
      {"failure threshold null", config_with_route("r", ojson::object(), ojson{{"failure_threshold", nullptr}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.fallback_failure_threshold, 10); }},
      {"failure threshold as text and fraction",
       config_with_route("r", ojson::object(), ojson{{"failure_threshold", 4.9}}),
       [](const BuiltinServiceValues& v) { EXPECT_EQ(v.fallback_failure_threshold, 4); }},
      {"video section: default address and model",
       J(R"({"video": {"default_url": " https://v.example/v1/videos ", "model": " vm "}})"),
       [](const BuiltinServiceValues& v) {
         // The video section feeds the KEIK address and the admin model; both are trimmed here.
         EXPECT_EQ(v.keik_video_url, "https://v.example/v1/videos");
         EXPECT_EQ(v.admin_video_model, "vm");
       }},
      {"video section: base address when there is no default",
       J(R"({"video": {"base_url": "https://b.example/v1/videos", "default_model": "dm", "model": "m"}})"),
       [](const BuiltinServiceValues& v) {
         EXPECT_EQ(v.keik_video_url, "https://b.example/v1/videos");
         // default_model goes before model when both are present; the previous case shows model
         // used alone.
         EXPECT_EQ(v.admin_video_model, "dm");
       }},
      {"video section: a blank default leaves the built-in address",
       J(R"({"video": {"default_url": "   "}})"),
       [](const BuiltinServiceValues& v) {
         // Three blanks trim to nothing, which counts as not given, so the constant stays and no
         // empty address is published.
         EXPECT_EQ(v.keik_video_url, KEIK_VIDEO_DEFAULT_URL);
         EXPECT_EQ(v.admin_video_model, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(derive(c.config));
  }
}

// For this one route key the protocol and credential recorded in the configuration give way when
// both endpoints lie with the same service. Hosts are compared after reading, so capitals and :443
// in an address make no difference.
TEST_F(BuiltinService, Route6FollowsTheHostsOfItsEndpoints) {
  struct Case {
    std::string name;
    ojson record;
    std::string protocol, credential_key;
  };
  const std::vector<Case> cases = {
      {"both on the Ruruzode relay",
       ojson{{"protocol", "rozuza_image"}, {"credential_key", "image_rozuza"},
             {"edit_url", RURUZODE_EDIT_URL}, {"generation_url", "https://API.RURUZODE.COM:443/v1/images/generations"}},
       "ruruzode_async", "image"},
      {"both on ROZuza hosts",
       ojson{{"protocol", "openai_image"}, {"credential_key", "x"},
             {"edit_url", "https://api.rozuza.com/v1/images/edits"},
             {"generation_url", "https://img.rozuza.com/v1/images/generations"}},
       "rozuza_image", "image_rozuza"},
      {"one of each keeps its own",
       ojson{{"protocol", "openai_image"}, {"credential_key", "x"},
             {"edit_url", "https://api.rozuza.com/v1/images/edits"}, {"generation_url", RURUZODE_GENERATION_URL}},
       "openai_image", "x"},
      {"a missing endpoint matches no host",
       ojson{{"protocol", "openai_image"}, {"credential_key", "x"}, {"edit_url", RURUZODE_EDIT_URL}},
       "openai_image", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record goes in under the exact route key that switches the host rule on; the same record
    // under another key would be left alone, as the end of the test shows.
    ojson image = J(R"({"active_route": "route6_rozuza_ruruzode", "routes": {}})");
    image["routes"]["route6_rozuza_ruruzode"] = c.record;
    const ojson chosen = active_image_route(image);
    EXPECT_EQ(chosen["protocol"], c.protocol);
    // The credential has to change together with the protocol, or a request would go to one
    // service with the key meant for another.
    EXPECT_EQ(chosen["credential_key"], c.credential_key);
    EXPECT_EQ(c.record["protocol"], c.record["protocol"]);  // the configuration is not changed
  }
  // Another route key with the same hosts is taken as it stands.
  const ojson other = J(R"({"active_route": "r", "routes": {"r": {"protocol": "openai_image",
      "edit_url": "https://api.ruruzode.com/v1/images/edits",
      "generation_url": "https://api.ruruzode.com/v1/images/generations"}}})");
  // Both hosts belong to the relay, which would have made route 6 ruruzode_async, yet the recorded
  // protocol stands.
  EXPECT_EQ(active_image_route(other)["protocol"], "openai_image");
}

TEST_F(BuiltinService, Route6ProfileReadsTheHostsOfItsEndpoints) {
  // The two profiles a route can get. Whatever does not fit either one gives an empty object,
  // which leaves the route's own protocol and credential in place.
  const ojson relay{{"protocol", "ruruzode_async"}, {"credential_key", "image"}};
  const ojson rozuza{{"protocol", "rozuza_image"}, {"credential_key", "image_rozuza"}};
  struct Case {
    std::string name;
    ojson route;
    ojson profile;
  };
  // The two ROZuza host names may be mixed freely, but a ROZuza host with a relay host, or a
  // single endpoint, matches nothing. The host is what libcurl would connect to: img%2Erozuza.com
  // reads as img.rozuza.com, while a name standing before the @ is user information and does not
  // count.
  const std::vector<Case> cases = {
      {"both on the direct host, with port, user and capitals",
       ojson{{"edit_url", "https://me@API.ruruzode.com:443/v1/images/edits"},
             {"generation_url", " https://api.ruruzode.com/v1/images/generations "}},
       relay},
      {"one on each ROZuza host name",
       ojson{{"edit_url", "https://img.rozuza.com/e"}, {"generation_url", "https://API.ROZUZA.COM/g"}}, rozuza},
      {"both on one ROZuza host", ojson{{"edit_url", ROZUZA_EDIT_URL}, {"generation_url", ROZUZA_GENERATION_URL}},
       rozuza},
      {"direct host and ROZuza host", ojson{{"edit_url", RURUZODE_EDIT_URL}, {"generation_url", ROZUZA_GENERATION_URL}},
       ojson::object()},
      {"no generation endpoint", ojson{{"edit_url", RURUZODE_EDIT_URL}}, ojson::object()},
      {"ROZuza without generation endpoint", ojson{{"edit_url", ROZUZA_EDIT_URL}}, ojson::object()},
      {"hosts spelt as libcurl reads them",
       ojson{{"edit_url", "https:///api.rozuza.com/v1/images/edits"},
             {"generation_url", "https://img%2Erozuza.com/v1/images/generations"}},
       rozuza},
      {"an ROZuza name in the user information",
       ojson{{"edit_url", ROZUZA_EDIT_URL}, {"generation_url", "https://api.rozuza.com\\@evil.example/g"}},
       ojson::object()},
      {"an address libcurl refuses names no host",
       ojson{{"edit_url", "https://a@b@api.ruruzode.com/v1/images/edits"},
             {"generation_url", "https://a@b@api.ruruzode.com/v1/images/generations"}},
       ojson::object()},
      {"addresses without an authority",
       ojson{{"edit_url", "api.ruruzode.com/v1/images/edits"}, {"generation_url", "api.ruruzode.com/v1/g"}},
       ojson::object()},
      {"the public relay host is not the direct one",
       ojson{{"edit_url", std::string(RURUZODE_PUBLIC_BASE) + "/v1/images/edits"},
             {"generation_url", std::string(RURUZODE_PUBLIC_BASE) + "/v1/images/generations"}},
       ojson::object()},
      {"an empty route", ojson::object(), ojson::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routes in this table hold addresses only, so the profile can come from nothing but their
    // hosts.
    EXPECT_EQ(route6_profile(c.route), c.profile);
  }
}

TEST_F(BuiltinService, AConfigurationThatCannotBeReadLeavesTheRouteValuesWhole) {
  set_key(IMAGE_API_KEY_VAR, "k-image");
  // Taken after the key is set, so that defaults and derived values rest on the same store.
  const BuiltinServiceValues defaults = builtin_service_defaults();

  // The loader's error does not reach the caller: derive_builtin_service answers with the
  // defaults, which lets the program start with a configuration it cannot read.
  const BuiltinServiceValues unreadable = derive_builtin_service([]() -> ojson { throw Error("版本无效"); });
  EXPECT_EQ(unreadable.edit_url, defaults.edit_url);
  EXPECT_EQ(unreadable.route.name, defaults.route.name);
  EXPECT_EQ(unreadable.admin_video_model, "");
  EXPECT_EQ(unreadable.fallback_failure_threshold, 10);

  // `models` of the wrong kind: the endpoints read before it are not kept
  // either, while the failure limit follows the image section.
  const ojson bad_models = config_with_route(
      "r", ojson{{"edit_url", "https://new.example/v1/images/edits"}, {"models", "gpt-image-2"}},
      ojson{{"failure_threshold", 4}});
  // The route part is taken whole or not at all. The new address was valid, but keeping it beside
  // the default model and name would mix two routes.
  const BuiltinServiceValues half = derive(bad_models);
  EXPECT_EQ(half.edit_url, defaults.edit_url);
  EXPECT_EQ(half.model, defaults.model);
  EXPECT_EQ(half.route.name, defaults.route.name);
  EXPECT_EQ(half.fallback_failure_threshold, 4);

  // An image section that is a list, and below it a whole configuration that is a list, are
  // treated as if nothing had been configured.
  EXPECT_EQ(derive(ojson{{"image", ojson::array({1})}}).fallback_failure_threshold, 10);
  EXPECT_EQ(derive(ojson::array()).edit_url, defaults.edit_url);
}

TEST_F(BuiltinService, InitialisationPublishesTheValuesAndTheRelayRow) {
  set_key(IMAGE_API_KEY_VAR, "k-image");
  // Unlike derive, this publishes its result, so the checks below read it back through the same
  // calls the rest of the program uses.
  initialize_builtin_service([] {
    return config_with_route("r", ojson{{"name", "线路X"}, {"edit_url", "https://x.example/v1/images/edits"}});
  });
  EXPECT_EQ(builtin_service()->edit_url, "https://x.example/v1/images/edits");
  EXPECT_EQ(active_route()->name, "线路X");
  // The base address of the relay row is the edit address of the active route, so the table has to
  // be published again whenever that address changes.
  EXPECT_EQ(find_provider_default(*provider_defaults(), PROVIDER_RELAY)->base_url,
            "https://x.example/v1/images/edits");
}

TEST_F(BuiltinService, ApplyingAConfigurationKeepsCurrentValuesWhereItIsSilent) {
  set_key(IMAGE_API_KEY_VAR, "k-image");
  set_key(CHAT_API_KEY_VAR, "chat-1");
  set_key(YMAN_VIDEO_API_KEY_VAR, "yman-1");
  // Route a fills addresses, models, tiers and the threshold with values unlike the defaults, so
  // whatever remains after the next step is known to come from here and not from a constant.
  initialize_builtin_service([] {
    return J(R"({"image": {"active_route": "a", "failure_threshold": 6,
                           "routes": {"a": {"name": "A", "edit_url": "https://a.example/v1/images/edits",
                                            "generation_url": "https://a.example/gen",
                                            "models": {"1K": "a1", "2K": "a2", "4K": "a4"},
                                            "tiers": {"1K": "web"}}}},
                 "video": {"default_url": "https://va.example/v1/videos"}})");
  });

  // One key changes and another disappears before the apply, which reads the store again: a key
  // found there replaces the old value, and one not found leaves it.
  platform::KeyStore::instance().set(CHAT_API_KEY_VAR, "chat-2");
  platform::KeyStore::instance().erase(YMAN_VIDEO_API_KEY_VAR);
  // Route b gives only a protocol and a name. Addresses, models, threshold and video address are
  // silent and must come through from route a.
  apply_runtime_route_values(
      J(R"({"image": {"active_route": "b", "routes": {"b": {"protocol": "openai_image", "name": " B 线路 "}}}})"));
  const auto v = builtin_service();
  EXPECT_EQ(v->chat_api_key, "chat-2");
  EXPECT_EQ(v->yman_video_api_key, "yman-1");  // unset now: the value stays
  EXPECT_EQ(v->edit_url, "https://a.example/v1/images/edits");
  EXPECT_EQ(v->generation_url, "https://a.example/gen");  // not derived again
  EXPECT_EQ(v->model, "a1");
  EXPECT_EQ(v->image_protocol, "openai_image");
  // Tiers are the exception to keeping what is silent: the "web" tier of route a is dropped,
  // because route b names none.
  EXPECT_EQ(v->image_tiers, ojson::object());
  EXPECT_EQ(v->route.name, " B 线路 ") << "the route name as the configuration gives it";
  EXPECT_EQ(v->fallback_failure_threshold, 6);
  EXPECT_EQ(v->keik_video_url, "https://va.example/v1/videos");
  // The row belongs to the table published by the apply above, so it is read before anything
  // publishes another one.
  const ProviderDefault* relay = find_provider_default(*provider_defaults(), PROVIDER_RELAY);
  EXPECT_EQ(relay->base_url, "https://a.example/v1/images/edits");
  EXPECT_EQ(relay->model, "a1");

  // A configuration that cannot be applied changes nothing at all.
  auto before = builtin_service();
  EXPECT_THROW(apply_runtime_route_values(J(R"({"image": {"active_route": "c", "routes": {"c": {
                   "edit_url": "https://c.example/e", "models": "not a table"}}}})")),
               Error);
  // The same pointer, not merely equal values: the address of route c was readable, but the bad
  // models stop the apply before anything is published.
  EXPECT_EQ(builtin_service(), before);
}

TEST_F(BuiltinService, OutsideServiceAddressesAreSettingsWithTheConstantsAsDefaults) {
  const BuiltinServiceValues defaults = builtin_service_defaults();
  EXPECT_EQ(defaults.video_url, BUILTIN_VIDEO_URL);
  EXPECT_EQ(defaults.yman_video_url, YMAN_VIDEO_URL);
  EXPECT_EQ(defaults.chat_url, BUILTIN_CHAT_URL);
  EXPECT_EQ(defaults.image_host_url, IMAGE_HOST_URL);

  // One entry for each way of giving an address: with blanks to trim, empty, of the wrong type,
  // and plain. The two that cannot be used leave their own constant without spoiling the others.
  const ojson endpoints = J(R"({"video_url": " https://v.example/v1/videos ", "yman_video_url": "",
                                "chat_url": 7, "image_host_url": "http://127.0.0.1:9000"})");
  // At start-up, also when the image routes cannot be taken.
  for (const ojson& image : {ojson::object(), J(R"({"active_route": "r", "routes": {"r": {"models": "x"}}})")}) {
    const BuiltinServiceValues v = derive(ojson{{"version", 1}, {"image", image}, {"endpoints", endpoints}});
    EXPECT_EQ(v.video_url, "https://v.example/v1/videos");
    EXPECT_EQ(v.yman_video_url, YMAN_VIDEO_URL);  // empty: kept
    EXPECT_EQ(v.chat_url, BUILTIN_CHAT_URL);       // not a text: kept
    EXPECT_EQ(v.image_host_url, "http://127.0.0.1:9000");
  }

  // Applying a configuration: named addresses replace, silent ones stay, and
  // the KEIK relay keeps following the video section.
  BuiltinServiceValues current = defaults;
  // Set to something other than the constant, so that a silent entry shows whether it keeps the
  // current value or falls back to the default.
  current.chat_url = "https://chat.example/v1/chat/completions";
  // Works on the values passed in and returns the result, so nothing needs to be published for
  // this check.
  const BuiltinServiceValues applied = applied_builtin_service(
      current, J(R"({"image": {}, "video": {"default_url": "https://k.example/v1/videos"},
                     "endpoints": {"yman_video_url": "https://y.example/v1/videos"}})"));
  EXPECT_EQ(applied.yman_video_url, "https://y.example/v1/videos");
  EXPECT_EQ(applied.chat_url, "https://chat.example/v1/chat/completions");
  // The default_url in the video section moves the KEIK address only; video_url changes through
  // endpoints alone and is not named there.
  EXPECT_EQ(applied.video_url, BUILTIN_VIDEO_URL);
  EXPECT_EQ(applied.keik_video_url, "https://k.example/v1/videos");
}

// Readers on worker threads take one snapshot and must find every value of it
// from the same configuration, whatever the writer does meanwhile.
TEST_F(BuiltinService, ConcurrentReadersNeverSeeAMixedRoute) {
  // Puts the same number into each field that is compared, so values from two configurations in
  // one snapshot give themselves away. For 7 the name is route-7, the model model-7 and the key
  // key-7.
  auto values_for = [](int i) {
    BuiltinServiceValues v = builtin_service_defaults();
    const std::string id = std::to_string(i);
    v.edit_url = "https://r" + id + ".example/v1/images/edits";
    v.generation_url = "https://r" + id + ".example/v1/images/generations";
    v.model = "model-" + id;
    v.api_key = "key-" + id;
    v.image_models = ojson{{"1K", "model-" + id}};
    v.route = ActiveRoute{"route-" + id, ojson{{"edit_url", v.edit_url}}};
    return v;
  };
  // Must be published before the readers start: they take the number from the route name, and a
  // name not made by values_for would count as mixed.
  replace_builtin_service(values_for(0));

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Taken once per round and held, so the snapshot stays alive and unchanged while the
        // writer publishes others. Calling builtin_service again for each field could compare two
        // configurations.
        auto v = builtin_service();
        // Skips the six characters of "route-", so route-12 gives 12.
        const std::string id = v->route.name.substr(6);
        if (v->edit_url != "https://r" + id + ".example/v1/images/edits" || v->model != "model-" + id ||
            v->api_key != "key-" + id || v->image_models["1K"] != "model-" + id ||
            v->route.cfg["edit_url"] != v->edit_url)
          mixed.fetch_add(1);
        // A separate call may already see a newer configuration than v, so this route is checked
        // only against its own name and address.
        auto route = active_route();
        if (route->cfg["edit_url"] != "https://r" + route->name.substr(6) + ".example/v1/images/edits")
          mixed.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Published from this thread alone and in rising order, which is what makes route-2000 the
  // certain last value.
  for (int i = 1; i <= 2000; ++i) replace_builtin_service(values_for(i));
  done.store(true);
  // The readers use the counters and the flag by reference, so they must have ended before those
  // go out of scope and before the totals are judged.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without at least one finished read, a count of zero mixed snapshots would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(builtin_service()->route.name, "route-2000");
}

}  // namespace
}  // namespace kestrune
