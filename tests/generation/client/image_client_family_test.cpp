// The families the window offers, the request model of each, the route record
// of each family and the migration of the title writer's model list.
#include "generation/client/image_client_family.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/builtin_hosts.h"
#include "core/credential_env.h"
#include "core/error.h"
#include "support/json_literal.h"

namespace kestrune {
namespace {

using testing::J;

// Expected addresses are built from the same base constants as the built-in profiles, so only the
// path is spelled out in the checks.
std::string direct(const std::string& path) { return std::string(RURUZODE_DIRECT_BASE) + path; }
std::string public_relay(const std::string& path) { return std::string(RURUZODE_PUBLIC_BASE) + path; }

// The built-in profiles use one model for all three size levels.
ojson every_level(const std::string& model) { return ojson{{"1K", model}, {"2K", model}, {"4K", model}}; }

// Names must match exactly: other capitals or a blank at either end fall back to the first family.
// Normalizing and choosing a model are separate steps, as Midjourney shows: it normalizes to "gpt
// image2" and still has its own request model.
TEST(ImageClientFamily, OfferedFamiliesAndTheirModels) {
  std::vector<std::string> offered;
  for (auto f : client_model_families()) offered.emplace_back(f);
  EXPECT_EQ(offered, (std::vector<std::string>{"gpt image2", "gpt image2.6", "gpt image2-2", "gpt image2-3"}));

  struct Case {
    std::string family;
    std::string normalized;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"gpt image2", "gpt image2", "gpt-image-2"},
      {"gpt image2.6", "gpt image2.6", "gpt-image-2.6-sunburst"},
      {"gpt image2-2", "gpt image2-2", "gpt image2-2"},
      {"gpt image2-3", "gpt image2-3", "gpt image2-3"},
      // Not offered while the window hides it, but still a family of the client.
      {"midjourney", "gpt image2", "mj2-midjourney"},
      {"GPT IMAGE2-3", "gpt image2", "gpt-image-2"},
      {" gpt image2-3", "gpt image2", "gpt-image-2"},
      {"gpt image2-3 ", "gpt image2", "gpt-image-2"},
      {"", "gpt image2", "gpt-image-2"},
      // A model id is no family name.
      {"gpt-image-2.6", "gpt image2", "gpt-image-2"},
  };
  for (const auto& c : cases) {
    // An empty family name gives an empty trace, so that case shows up in a failure without a
    // label.
    SCOPED_TRACE(c.family);
    EXPECT_EQ(normalize_client_family(c.family), c.normalized);
    EXPECT_EQ(model_for_family(c.family), c.model);
  }
  // Every request model leads back to its own family.
  for (auto family : FAMILIES) EXPECT_EQ(model_family_for(model_for_family(family)), family) << family;
}

// The credential keys are compared as literal text because the names of the environment variables
// are derived from them. The loop at the end uses rfind with position 0, which is a test for the
// start of the string.
TEST(ImageClientFamily, TheFamilyKeysSelectRouteKeyVariables) {
  EXPECT_EQ(ROZUZA_KEY, "route_image2_2");
  EXPECT_EQ(SUNBURST_KEY, "route_image26");
  // The pairs are read by position, so their order is fixed here as well.
  EXPECT_EQ(EXTRA_KEYS[0].first, "gpt image2-3");
  EXPECT_EQ(EXTRA_KEYS[0].second, "route_image2_3");
  EXPECT_EQ(EXTRA_KEYS[1].first, "midjourney");
  EXPECT_EQ(EXTRA_KEYS[1].second, "route_midjourney");
  // A family key never names one of the fixed variables of the plain routes.
  for (auto key : {ROZUZA_KEY, SUNBURST_KEY, EXTRA_KEYS[0].second, EXTRA_KEYS[1].second})
    EXPECT_EQ(credential_env_name(key).rfind("QVRN_ROUTEKEY_", 0), 0u) << key;
}

// A route with its own overrides, tiers and a name, as the service publishes one.
const ojson& tier_route() {
  // Parsed once and shared by the tests as a constant; a test that needs changes works on a copy.
  // The 2K override replaces protocol, key, model and both addresses, while the 4K one changes the
  // model alone.
  static const ojson r = J(R"({
    "name": "线路2·苍原动态档位", "protocol": "ruruzode_tier_async", "credential_key": "image",
    "edit_url": "https://api.ruruzode.com/v1/images/edits",
    "generation_url": "https://api.ruruzode.com/v1/images/generations",
    "models": {"1K": "gpt-image-2-x", "2K": "gpt-image-2-x", "4K": "gpt-image-2-x"},
    "tiers": {"1K": "web", "2K": "2k", "4K": "4k"},
    "level_overrides": {"2K": {"protocol": "openai_image", "credential_key": "image_route5", "model": "o2",
                               "edit_url": "https://api.lumorelay.com/e", "generation_url": "https://api.lumorelay.com/g"},
                        "4K": {"model": "o4"}}
  })");
  return r;
}

// Builds the record of a family from a route and compares it with what the family's entry, the
// route and the built-in profile should each contribute. How much of the route survives differs by
// family and by whether an entry exists.
TEST(ImageClientFamily, FamilyRouteRecordsByRouteShapeAndFamily) {
  // Mixes what the Midjourney rules must tell apart: a host to be moved, one to be kept, model
  // names in and out of the family, a full and a partial override, and an override that is no
  // object.
  const ojson mj_entry = J(R"({
    "protocol": "midjourney_image", "credential_key": "image",
    "generation_url": "https://img.rozuza.com/mj/submit",
    "edit_url": "https://third.example.com/mj/edit",
    "models": {"1K": "Midjourney-全系列", "2K": "flux-pro", "4K": "MJ2-MIDJOURNEY"},
    "level_overrides": {"2K": {"model": "flux-2k", "protocol": "openai_image", "credential_key": "image",
                               "generation_url": "https://open.ruruzode.com/x/g", "edit_url": "https://third.example.com/e"},
                        "4K": {"model": "flux-4k"},
                        "1K": "not an override"}
  })");
  ojson with_families = tier_route();
  // The route gets a fresh families object, and each entry added below belongs to one case of the
  // table.
  with_families["families"] = ojson::object();
  with_families["families"]["midjourney"] = mj_entry;
  // The first family is the route itself, so this entry must have no effect on its record.
  with_families["families"]["gpt image2"] = J(R"({"protocol": "rozuza_image"})");
  // The override names the plain "image" key, which has to give way to the family's own key.
  with_families["families"]["gpt image2.6"] = J(R"({
    "edit_url": "https://sun.example.com/e", "generation_url": "https://sun.example.com/g",
    "models": {"1K": "sun-1k", "2K": "sun-2k", "4K": "sun-4k"},
    "level_overrides": {"4K": {"model": "sun-4k-o", "credential_key": "image"}}})");
  // The blanks and the tab must be trimmed from the address, and the protocol must not be taken
  // over.
  with_families["families"]["gpt image2-2"] = J(R"({"edit_url": "  https://rz.example.com/edits\t", "protocol": "x"})");
  with_families["families"]["gpt image2-3"] = J(R"({"generation_url": "https://i23.example.com/g"})");

  // Declared ahead of the table because several checks hold a reference to it.
  const ojson rozuza_builtin{{"protocol", "rozuza_image"},
                             {"credential_key", "route_image2_2"},
                             {"edit_url", ROZUZA_EDIT_URL},
                             {"generation_url", ROZUZA_GENERATION_URL},
                             {"models", every_level("gpt-image-2")}};

  struct Case {
    std::string name;
    ojson route;
    std::string family;
    // Receives the route as well, so a check can say that a field was carried over without
    // repeating its value.
    std::function<void(const ojson& record, const ojson& route)> check;
  };
  const std::vector<Case> cases = {
      {"first family: the route as it is, its own families entry ignored", with_families, "gpt image2",
       [](const ojson& r, const ojson& route) { EXPECT_EQ(r, route); }},
      {"unknown family: the route as it is", tier_route(), "gpt image2.7",
       [](const ojson& r, const ojson& route) { EXPECT_EQ(r, route); }},
      {"first family of an empty route", ojson::object(), "gpt image2",
       [](const ojson& r, const ojson&) { EXPECT_EQ(r, ojson::object()); }},
      {"empty route, sunburst: the built-in profile", ojson::object(), "gpt image2.6",
       [](const ojson& r, const ojson&) {
         // Compares the whole record, so a field too many fails just as a missing one does.
         EXPECT_EQ(r, (ojson{{"protocol", "ruruzode_async"},
                             {"credential_key", "route_image26"},
                             {"edit_url", direct("/v1/images/edits")},
                             {"generation_url", direct("/v1/images/generations")},
                             {"models", every_level("gpt-image-2.6-sunburst")},
                             {"level_overrides", ojson::object()}}));
       }},
      {"tier route, sunburst: plain relay protocol, route endpoints, tiers kept, overrides dropped", tier_route(),
       "gpt image2.6",
       [](const ojson& r, const ojson& route) {
         // The route's own protocol is the tier variant, which the built-in profile turns into the
         // plain one. The tiers themselves stay in the record.
         EXPECT_EQ(r["protocol"], "ruruzode_async");
         EXPECT_EQ(r["edit_url"], route["edit_url"]);
         EXPECT_EQ(r["generation_url"], route["generation_url"]);
         EXPECT_EQ(r["models"], every_level("gpt-image-2.6-sunburst"));
         EXPECT_EQ(r["tiers"], route["tiers"]);
         EXPECT_EQ(r["name"], route["name"]);
         EXPECT_EQ(r["credential_key"], "route_image26");
         EXPECT_EQ(r["level_overrides"], ojson::object());
       }},
      {"plain route, sunburst: its own protocol stays", J(R"({"protocol": "openai_image"})"), "gpt image2.6",
       [](const ojson& r, const ojson&) {
         // Only the tier protocol is exchanged; another one is kept. The route has no edit
         // address, so the direct one fills in.
         EXPECT_EQ(r["protocol"], "openai_image");
         EXPECT_EQ(r["edit_url"], direct("/v1/images/edits"));
       }},
      {"sunburst entry: whole fields replace, its overrides take the family key", with_families, "gpt image2.6",
       [](const ojson& r, const ojson& route) {
         EXPECT_EQ(r["protocol"], "ruruzode_tier_async");  // the entry has none: the route's stays
         EXPECT_EQ(r["edit_url"], "https://sun.example.com/e");
         // The entry's model map replaces the route's as a whole; the maps are not merged level by
         // level.
         EXPECT_EQ(r["models"], J(R"({"1K": "sun-1k", "2K": "sun-2k", "4K": "sun-4k"})"));
         EXPECT_EQ(r["tiers"], route["tiers"]);
         EXPECT_EQ(r["credential_key"], "route_image26");
         // Only the entry's 4K override is left, with its model kept and its key changed. The
         // route's own 2K and 4K overrides do not come through.
         EXPECT_EQ(r["level_overrides"],
                   J(R"({"4K": {"model": "sun-4k-o", "credential_key": "route_image26"}})"));
       }},
      {"empty sunburst entry: route protocol, endpoints and models under the family key",
       J(R"({"protocol": "openai_image", "edit_url": "https://r.example.com/e", "models": {"1K": "m1"},
             "level_overrides": {"2K": {"model": "o"}}, "families": {"gpt image2.6": {}}})"),
       "gpt image2.6",
       [](const ojson& r, const ojson& route) {
         // Starts from the full route, so its models and even its families field are expected in
         // the record. An empty object still counts as an entry for this family; with no entry,
         // the built-in models would have replaced "m1".
         ojson want = route;
         want["credential_key"] = "route_image26";
         want["level_overrides"] = ojson::object();
         EXPECT_EQ(r, want);
       }},
      {"families null, sunburst: the built-in profile",
       J(R"({"protocol": "openai_image", "edit_url": "https://r.example.com/e", "families": null})"), "gpt image2.6",
       [](const ojson& r, const ojson&) {
         // The route's models are missing and its families field is null, so models and generation
         // address both come from the built-in profile.
         EXPECT_EQ(r["models"], every_level("gpt-image-2.6-sunburst"));
         EXPECT_EQ(r["generation_url"], direct("/v1/images/generations"));
       }},
      {"sunburst entry that is no object counts as absent",
       J(R"({"protocol": "openai_image", "families": {"gpt image2.6": "sun"}})"), "gpt image2.6",
       [](const ojson& r, const ojson&) { EXPECT_EQ(r["models"], every_level("gpt-image-2.6-sunburst")); }},
      {"sunburst override map and override that are no objects count as absent",
       J(R"({"families": {"gpt image2.6": {"level_overrides": {"2K": [1], "4K": {"model": "x"}}}},
             "level_overrides": "odd"})"),
       "gpt image2.6",
       [](const ojson& r, const ojson&) {
         // The list under 2K is dropped, and 4K gains the family key it did not have. The route's
         // malformed override value is of no consequence.
         EXPECT_EQ(r["level_overrides"], J(R"({"4K": {"model": "x", "credential_key": "route_image26"}})"));
       }},
      {"ROZuza family carries nothing of a named tier route", tier_route(), "gpt image2-2",
       [&](const ojson& r, const ojson&) { EXPECT_EQ(r, rozuza_builtin); }},
      {"ROZuza family of an empty route", ojson::object(), "gpt image2-2",
       [&](const ojson& r, const ojson&) { EXPECT_EQ(r, rozuza_builtin); }},
      {"ROZuza entry: trimmed edit endpoint, default generation endpoint, nothing else taken", with_families,
       "gpt image2-2",
       [&](const ojson& r, const ojson&) {
         // Only the edit address differs from the built-in record. The entry's protocol "x" and
         // the route's name and tiers stay out.
         ojson want = rozuza_builtin;
         want["edit_url"] = "https://rz.example.com/edits";
         EXPECT_EQ(r, want);
       }},
      {"extra family without entry: the public relay profile, route overrides dropped", tier_route(),
       "gpt image2-3",
       [](const ojson& r, const ojson& route) {
         // Without an entry the route's addresses and protocol give way to the public relay
         // profile, but its tiers are still carried over.
         EXPECT_EQ(r["protocol"], "ruruzode_async");
         EXPECT_EQ(r["credential_key"], "route_image2_3");
         EXPECT_EQ(r["generation_url"], public_relay("/v1/images/generations"));
         EXPECT_EQ(r["edit_url"], public_relay("/v1/images/edits"));
         EXPECT_EQ(r["models"], every_level("gpt-image-2"));
         EXPECT_EQ(r["level_overrides"], ojson::object());
         EXPECT_EQ(r["tiers"], route["tiers"]);
       }},
      {"empty extra-family entry: the built-in profile",
       J(R"({"protocol": "openai_image", "edit_url": "https://r.example.com/e", "families": {"gpt image2-3": {}}})"),
       "gpt image2-3",
       [](const ojson& r, const ojson&) {
         // Here an empty entry counts as none, unlike the sunburst family, where it keeps the
         // route's protocol, addresses and models.
         EXPECT_EQ(r["protocol"], "ruruzode_async");
         EXPECT_EQ(r["edit_url"], public_relay("/v1/images/edits"));
       }},
      {"extra-family entry: its fields over the route, the route's where it has none", with_families,
       "gpt image2-3",
       [](const ojson& r, const ojson& route) {
         // The entry has only a generation address. Edit address and protocol therefore come from
         // the route, so the tier protocol stays, although the same route without an entry would
         // get the plain one.
         EXPECT_EQ(r["generation_url"], "https://i23.example.com/g");
         EXPECT_EQ(r["edit_url"], route["edit_url"]);
         EXPECT_EQ(r["protocol"], route["protocol"]);
         EXPECT_EQ(r["credential_key"], "route_image2_3");
         EXPECT_EQ(r["level_overrides"], ojson::object());
       }},
      {"Midjourney without entry: the direct host profile", tier_route(), "midjourney",
       [](const ojson& r, const ojson&) {
         // Uses the same protocol as the other extra family but the direct host in place of the
         // public relay.
         EXPECT_EQ(r["protocol"], "ruruzode_async");
         EXPECT_EQ(r["credential_key"], "route_midjourney");
         EXPECT_EQ(r["generation_url"], direct("/v1/images/generations"));
         EXPECT_EQ(r["edit_url"], direct("/v1/images/edits"));
         EXPECT_EQ(r["models"], every_level("mj2-midjourney"));
         EXPECT_EQ(r["level_overrides"], ojson::object());
       }},
      {"Midjourney entry: ROZuza host moved, third host kept, models and overrides rewritten", with_families,
       "midjourney",
       [](const ojson& r, const ojson&) {
         // The entry's protocol is replaced whatever it says, and so is its key.
         EXPECT_EQ(r["protocol"], "ruruzode_async");
         EXPECT_EQ(r["credential_key"], "route_midjourney");
         EXPECT_EQ(r["generation_url"], direct("/v1/images/generations"));
         EXPECT_EQ(r["edit_url"], "https://third.example.com/mj/edit");
         // The two Midjourney names, in different spellings, become the one request model, while
         // "flux-pro" is kept because it belongs to no such name.
         EXPECT_EQ(r["models"], J(R"({"1K": "mj2-midjourney", "2K": "flux-pro", "4K": "mj2-midjourney"})"));
         // Overrides are treated more strictly than the model map: "flux-2k" and "flux-4k" both
         // become the family model. The 4K override had only a model and gains protocol and key,
         // but no addresses. The text under 1K is no object and is dropped.
         EXPECT_EQ(r["level_overrides"], J(R"({
           "2K": {"model": "mj2-midjourney", "protocol": "ruruzode_async", "credential_key": "route_midjourney",
                  "generation_url": "https://api.ruruzode.com/v1/images/generations",
                  "edit_url": "https://third.example.com/e"},
           "4K": {"model": "mj2-midjourney", "credential_key": "route_midjourney", "protocol": "ruruzode_async"}})"));
       }},
      {"Midjourney entry on the public relay host, no edit endpoint: the route's survives untested",
       J(R"({"edit_url": "https://img.rozuza.com/route-edit",
             "families": {"midjourney": {"generation_url": "https://OPEN.ruruzode.com:443/mj"}}})"),
       "midjourney",
       [](const ojson& r, const ojson&) {
         // The host is recognized in spite of its capitals and the port number.
         EXPECT_EQ(r["generation_url"], direct("/v1/images/generations"));
         // This host would be moved if the entry named it, as in the case before. The address
         // comes from the route, so it is left as it stands.
         EXPECT_EQ(r["edit_url"], "https://img.rozuza.com/route-edit");
         EXPECT_EQ(r["models"], ojson::object());  // an entry without models empties the route's
       }},
      {"Midjourney entry address without a host stays",
       J(R"({"families": {"midjourney": {"generation_url": "img.rozuza.com/mj", "models": {"1K": "x"}}}})"),
       "midjourney",
       [](const ojson& r, const ojson&) { EXPECT_EQ(r["generation_url"], "img.rozuza.com/mj"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full copy to compare with afterwards, since the record is built from the case's own route.
    const ojson before = c.route;
    const ojson record = family_route(c.route, c.family);
    c.check(record, c.route);
    EXPECT_EQ(c.route, before);  // the route it was built from is never changed
  }
}

// The record of the first family equals its route, which makes it the one where a shared nested
// object would show most easily. Changes are made below the top level for that reason.
TEST(ImageClientFamily, TheRecordSharesNothingWithItsRoute) {
  ojson route = tier_route();
  ojson record = family_route(route, "gpt image2");
  record["models"]["1K"] = "changed";
  record["tiers"].erase("2K");
  EXPECT_EQ(route, tier_route());
  // And the other way: a configuration changed later does not reach a record.
  const ojson sunburst = family_route(route, "gpt image2.6");
  // The route is changed after the record was built. The old values below show that the record
  // holds its own tiers and addresses.
  route["tiers"]["1K"] = "other";
  route["edit_url"] = "https://moved.example.com/e";
  EXPECT_EQ(sunburst["tiers"]["1K"], "web");
  EXPECT_EQ(sunburst["edit_url"], tier_route()["edit_url"]);
}

TEST(ImageClientFamily, ARouteThatIsNoObjectCountsAsEmpty) {
  // Null, text and a list must give the same record as an empty object for each family, so a
  // damaged route entry ends in the built-in defaults and not in a failure.
  for (const ojson& odd : {ojson(nullptr), ojson("text"), ojson::array({1, 2})}) {
    SCOPED_TRACE(odd.dump());
    for (auto family : FAMILIES) EXPECT_EQ(family_route(odd, family), family_route(ojson::object(), family));
  }
}

TEST(ImageClientFamily, TheBuiltInProfiles) {
  // An empty route is enough, since the models come from the profile itself.
  EXPECT_EQ(default_extra_family("gpt image2-3", ojson::object())["models"], every_level("gpt-image-2"));
  EXPECT_EQ(default_extra_family("midjourney", tier_route())["credential_key"], "route_midjourney");
  // The bare profile has no override field at all; the empty object seen in the records above is
  // added by family_route.
  EXPECT_EQ(default_extra_family("midjourney", tier_route()).count("level_overrides"), 0u);
  // The first three are known families but have no profile of this kind, so they are refused just
  // like an unknown name.
  for (std::string family : {"gpt image2", "gpt image2.6", "gpt image2-2", "other"}) {
    SCOPED_TRACE(family);
    EXPECT_THROW(default_extra_family(family, ojson::object()), Error);
  }
  EXPECT_EQ(default_sunburst(tier_route())["protocol"], "ruruzode_async");
  EXPECT_EQ(default_sunburst(tier_route()).count("level_overrides"), 0u);
  // A route that names a protocol without value keeps it as given.
  EXPECT_EQ(default_sunburst(J(R"({"protocol": null})"))["protocol"], nullptr);
  // A null entry counts as no entry and gives the default address.
  EXPECT_EQ(rozuza_family_profile(tier_route(), nullptr)["edit_url"], ROZUZA_EDIT_URL);
  // An address that is present but empty is replaced by the default too, so an entry cannot blank
  // it out.
  EXPECT_EQ(rozuza_family_profile(ojson::object(), J(R"({"generation_url": ""})"))["generation_url"],
            ROZUZA_GENERATION_URL);
}

TEST(ImageClientFamily, TitleModelMigration) {
  struct Case {
    std::string name;
    ojson models;
    ojson want;
  };
  // The provider has to be exactly "openai", while the model is compared without outer blanks and
  // without regard to case. It must match in full, so "gpt-6.1-sol-mini" stays. A migrated record
  // gets a new model and name and keeps its other fields, such as "vision". Entries that are no
  // objects are dropped, and a value that is no list gives an empty one.
  const std::vector<Case> cases = {
      {"empty list", ojson::array(), ojson::array()},
      {"retired model in capitals with blanks",
       J(R"([{"provider": "openai", "model": "  GPT-6.1-SOL ", "name": "old", "vision": true}])"),
       J(R"([{"provider": "openai", "model": "gpt-5.6-sol", "name": "OpenAI · GPT-5.6 Sol", "vision": true}])")},
      {"provider in other case stays", J(R"([{"provider": "OpenAI", "model": "gpt-6.1-sol"}])"),
       J(R"([{"provider": "OpenAI", "model": "gpt-6.1-sol"}])")},
      {"provider with blanks stays", J(R"([{"provider": "openai ", "model": "gpt-6.1-sol"}])"),
       J(R"([{"provider": "openai ", "model": "gpt-6.1-sol"}])")},
      {"no model stays", J(R"([{"provider": "openai", "name": "x"}])"), J(R"([{"provider": "openai", "name": "x"}])")},
      {"no provider stays", J(R"([{"model": "gpt-6.1-sol"}])"), J(R"([{"model": "gpt-6.1-sol"}])")},
      {"other model stays", J(R"([{"provider": "openai", "model": "gpt-6.1-sol-mini"}])"),
       J(R"([{"provider": "openai", "model": "gpt-6.1-sol-mini"}])")},
      {"non-records dropped, order kept", J(R"(["text", 3, {"a": 1}, null, [1], {"b": 2}])"),
       J(R"([{"a": 1}, {"b": 2}])")},
      {"a value that is no list", J(R"({"provider": "openai"})"), ojson::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call to show that the migration works on its own records and leaves the
    // caller's list as it was.
    const ojson before = c.models;
    EXPECT_EQ(migrate_title_models(c.models), c.want);
    EXPECT_EQ(c.models, before);  // the input and its records keep their values
  }
}

}  // namespace
}  // namespace kestrune
