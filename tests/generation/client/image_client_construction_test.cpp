/*
 * Checks what the image client makes of its settings and of the process-wide active route: its
 * address, models, family, size level and log lines, and the addresses its key may go to. Each
 * test sets the route through a guard before building a client, because a client keeps the route
 * it found when it was built. Most tests run a table of cases against one shared route whose
 * endpoints lie on different hosts, so a wrong choice of address shows in the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/builtin_hosts.h"
#include "core/error.h"
#include "generation/client/image_client.h"
#include "generation/image_client_test_support.h"
#include "records/client_messages.h"

namespace kestrune {
namespace {

using testing::ActiveRouteGuard;
using testing::relay_settings;

// Gives the message of the exception, or "" when the client was built, so a table can hold
// expected refusals and successes in one column.
std::string failure_of_construction(const ImageClientSettings& settings) {
  try {
    MultiProviderImageClient client(settings);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The edit, generation and 4K endpoints have three different hosts, so the key tests can tell
// which field an allowed address came from. There is no model for 2K, which makes that level fall
// back.
const ojson kRoute = ojson::parse(R"({
  "name": "线路甲",
  "protocol": "openai_image",
  "credential_key": "image",
  "edit_url": "https://route.example.test/v1/images/edits",
  "generation_url": "https://gen.example.test/v1/images/generations",
  "models": {"1K": "route-1k", "4K": "route-4k"},
  "tiers": {"2K": "pro"},
  "level_overrides": {"4K": {"edit_url": "https://big.example.test/v1/images/edits"}}
})");

// The guard also sets a process-wide protocol and models that differ from the route's, and the
// route's must win. Surrounding blanks and the line break after the key are trimmed, the timeout
// text becomes a number, and the Chinese background name becomes "auto".
TEST(ImageClientConstruction, ArgumentsAreNormalisedAndTheRouteIsTaken) {
  ActiveRouteGuard guard;
  guard.use(kRoute, "ruruzode_async", ojson{{"1K", "builtin-1k"}, {"2K", "builtin-2k"}}, 7);

  ImageClientSettings s = relay_settings();
  s.provider = "  中转站 ";
  s.api_key = " sk-test-key\n";
  s.model = " gpt-image-2 ";
  s.size = " 1536x1024 ";
  s.timeout = "300";
  s.retries = 3;
  s.background = "自动";
  MultiProviderImageClient client(s);

  EXPECT_EQ(client.provider(), "中转站");
  EXPECT_EQ(client.api_key(), "sk-test-key");
  EXPECT_EQ(client.model(), "gpt-image-2");
  EXPECT_EQ(client.default_size(), "1536x1024");
  EXPECT_EQ(client.timeout(), 300);
  // Three retries were asked for, but the client reports none.
  EXPECT_EQ(client.retries(), 0);
  EXPECT_EQ(client.background(), "auto");
  EXPECT_EQ(client.model_family(), "gpt image2");
  EXPECT_EQ(client.route_protocol(), "openai_image");
  // The route's edit address replaces the base address from the settings.
  EXPECT_EQ(client.base_url(), "https://route.example.test/v1/images/edits");
  // The route's models are taken as a whole: the process-wide 2K entry is not merged in.
  EXPECT_EQ(client.route_models(), kRoute["models"]);
  EXPECT_EQ(client.route_tiers(), kRoute["tiers"]);
  EXPECT_EQ(client.route_config(), kRoute);
  EXPECT_EQ(client.route_failure_threshold(), 7);
}

// A missing protocol and an empty one differ. Missing, it comes from the process-wide value, and
// from "ruruzode_async" if that is empty too; present but empty, it stays empty. For the edit
// address both cases fall back to the settings' base address. A threshold of 0 becomes 10, while 3
// is kept.
TEST(ImageClientConstruction, EmptyRouteValuesFallBack) {
  struct Case {
    std::string name;
    ojson route;
    std::string protocol;  // the process-wide protocol
    ojson models;          // the process-wide models
    long long threshold;
    std::string want_protocol;
    std::string want_base_url;
    ojson want_models;
    long long want_threshold;
  };
  const std::string given = relay_settings().base_url;
  const ojson builtin = {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}};
  const std::vector<Case> cases = {
      {"no route at all", ojson::object(), "", builtin, 0, "ruruzode_async", given, builtin, 10},
      {"protocol present but empty", ojson{{"protocol", ""}}, "openai_image", builtin, 10, "", given, builtin, 10},
      {"no edit_url, empty models", ojson{{"models", ojson::object()}}, "rozuza_image", ojson::object(), 3,
       "rozuza_image", given, ojson::object(), 3},
      {"empty edit_url", ojson{{"edit_url", ""}}, "ruruzode_async", builtin, 10, "ruruzode_async", given, builtin, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveRouteGuard guard;
    guard.use(c.route, c.protocol, c.models, c.threshold);
    MultiProviderImageClient client(relay_settings());
    EXPECT_EQ(client.route_protocol(), c.want_protocol);
    EXPECT_EQ(client.base_url(), c.want_base_url);
    EXPECT_EQ(client.route_models(), c.want_models);
    EXPECT_EQ(client.route_failure_threshold(), c.want_threshold);
    // None of these routes has tiers, and the client then gives an empty object, not null.
    EXPECT_EQ(client.route_tiers(), ojson::object());
  }
}

// A normal or empty background gives "opaque". Midjourney refuses transparency and sizes above 1K
// but accepts "auto", while a GIF turns a transparent background opaque without refusing it.
TEST(ImageClientConstruction, RefusalsFamiliesAndBackgrounds) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  struct Case {
    std::string name;
    std::string model;
    std::string size;
    std::string format;
    std::string background;
    std::string refusal;  // "" when the client is built
    std::string family;
    std::string want_background;
  };
  const std::string gif_refusal = "GIF生成请选择gpt image2.6模型。";
  // The two refusal texts differ and are compared whole, so the Midjourney GIF case shows which
  // rule is applied first.
  const std::string mj_refusal = "Midjourney当前仅支持标准1K、不透明静态图片。";
  const std::vector<Case> cases = {
      {"GIF needs the 2.6 model", "gpt-image-2", "1024x1024", "GIF", "正常", gif_refusal, "", ""},
      // Letter case is ignored by the GIF rule but kept by the family rule.
      {"GIF with 2.6 in capitals", "GPT-IMAGE-2.6-SUNBURST", "1024x1024", "gif", "透明背景", "", "gpt image2",
       "opaque"},
      {"GIF is always opaque", "gpt-image-2.6-sunburst", "1024x1024", "gif", "透明背景", "", "gpt image2.6", "opaque"},
      {"Midjourney id in capitals", "MJ2-Midjourney", "1024x1024", "png", "正常", "", "midjourney", "opaque"},
      {"Midjourney above 1K", "midjourney", "2048x2048", "png", "正常", mj_refusal, "", ""},
      {"Midjourney with auto background", "mj2-midjourney", "1024x1024", "png", "自动", "", "midjourney", "auto"},
      {"Midjourney transparent", "gpt-image-mj", "1024x1024", "png", "透明背景", mj_refusal, "", ""},
      {"Midjourney GIF: the GIF rule speaks first", "midjourney-全系列", "1024x1024", "gif", "正常", gif_refusal, "",
       ""},
      {"a family name itself", "gpt image2-3", "1024x1024", "png", "transparent", "", "gpt image2-3", "transparent"},
      {"family names keep their case", "GPT image2-3", "1024x1024", "png", "", "", "gpt image2", "opaque"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageClientSettings s = relay_settings(c.model, c.size);
    s.output_format = c.format;
    s.background = c.background;
    EXPECT_EQ(failure_of_construction(s), c.refusal);
    // A refused case has to stop here, since building the client again outside the helper would
    // throw.
    if (!c.refusal.empty()) continue;
    MultiProviderImageClient client(s);
    EXPECT_EQ(client.model_family(), c.family);
    EXPECT_EQ(client.background(), c.want_background);
  }

  ImageClientSettings bad_timeout = relay_settings();
  // The text starts with a valid number, so this shows that the whole text must be one. The
  // wording of the error is left open.
  bad_timeout.timeout = "3 minutes";
  EXPECT_NE(failure_of_construction(bad_timeout), "");
}

// The route gives entries of their own to two families. "gpt image2" uses the route's top level,
// and the families without an entry, "gpt image2-3" and Midjourney, get built-in addresses instead
// of the route's.
TEST(ImageClientConstruction, EveryClientKeepsTheRecordOfItsFamily) {
  ActiveRouteGuard guard;
  ojson route = kRoute;
  // The "gpt image2-2" entry has no models, and its 1K model must then be "gpt-image-2"; taking
  // "route-1k" from the top level would mix two families.
  route["families"] = ojson::parse(R"({
    "gpt image2.6": {"edit_url": "https://sun.example.test/v1/images/edits",
                     "generation_url": "https://sun.example.test/v1/images/generations",
                     "models": {"1K": "sun-1k", "2K": "sun-2k", "4K": "sun-4k"}},
    "gpt image2-2": {"edit_url": "https://rz.example.test/v1/images/edits"}
  })");
  guard.use(route);
  struct Case {
    std::string model;
    std::string family;
    std::string credential_key;
    std::string base_url;
    std::string model_1k;
  };
  const std::vector<Case> cases = {
      {"gpt-image-2", "gpt image2", "image", "https://route.example.test/v1/images/edits", "route-1k"},
      {"gpt-image-2.6-sunburst", "gpt image2.6", "route_image26", "https://sun.example.test/v1/images/edits",
       "sun-1k"},
      {"gpt image2-2", "gpt image2-2", "route_image2_2", "https://rz.example.test/v1/images/edits", "gpt-image-2"},
      {"gpt image2-3", "gpt image2-3", "route_image2_3", std::string(RURUZODE_PUBLIC_BASE) + "/v1/images/edits",
       "gpt-image-2"},
      {"mj2-midjourney", "midjourney", "route_midjourney", std::string(RURUZODE_DIRECT_BASE) + "/v1/images/edits",
       "mj2-midjourney"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    MultiProviderImageClient client(relay_settings(c.model));
    EXPECT_EQ(client.model_family(), c.family);
    // Ties the client to family_route for the same input, while the columns of the table pin the
    // actual values, so a mistake shared by both still shows.
    EXPECT_EQ(client.route_config(), family_route(route, c.family));
    EXPECT_EQ(client.route_config()["credential_key"], c.credential_key);
    EXPECT_EQ(client.base_url(), c.base_url);
    EXPECT_EQ(client.model_for_size(), c.model_1k);
    // The family's key may go to the family's endpoints; a family that has
    // endpoints of its own never sends it to the active route's.
    const auto& owners = client.credential_origins();
    EXPECT_TRUE(net::credential_destination_allowed(c.base_url, owners));
    EXPECT_EQ(net::credential_destination_allowed("https://gen.example.test/v1/images/generations", owners),
              c.family == "gpt image2");
  }

  // Built once: a configuration applied later reaches new clients only.
  MultiProviderImageClient sunburst(relay_settings("gpt-image-2.6-sunburst"));
  // The new route has a protocol and no families. The client built before keeps "openai_image" and
  // its old record, while one built afterwards for the same model takes "rozuza_image".
  guard.use(ojson{{"protocol", "rozuza_image"}});
  EXPECT_EQ(sunburst.route_config(), family_route(route, "gpt image2.6"));
  EXPECT_EQ(sunburst.route_protocol(), "openai_image");
  EXPECT_EQ(MultiProviderImageClient(relay_settings("gpt-image-2.6-sunburst")).route_protocol(), "rozuza_image");
}

// The boundary lies at 2048: 2048x2048 is still 2K, and one more pixel in width makes it 4K.
// Blanks and the separators "x", "X", "×" and "*" are accepted, and an empty size or "auto" counts
// as 1K.
TEST(ImageClientSizes, EachThreadHasItsOwnSizeLevelAndModel) {
  ActiveRouteGuard guard;
  guard.use(kRoute);  // models for 1K and 4K, none for 2K
  MultiProviderImageClient client(relay_settings("gpt-image-2", "1024x1024"));
  struct Case {
    std::string size;
    std::string level;
    std::string model;
  };
  const std::vector<Case> cases = {
      {" 1024 × 1024 ", "1K", "route-1k"},
      {"1536x1024", "2K", "gpt-image-2-2k"},
      {"2048X2048", "2K", "gpt-image-2-2k"},
      {"2049x2048", "4K", "route-4k"},
      {"", "1K", "route-1k"},
      {"auto", "1K", "route-1k"},
      {"1024*1024", "1K", "route-1k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    client.set_size(c.size);
    // The size comes back exactly as it was set, blanks included; it is tidied just for working
    // out the level.
    EXPECT_EQ(client.size(), c.size);
    EXPECT_EQ(client.request_level(), c.level);
    EXPECT_EQ(client.is_1k_request(), c.level == "1K");
    EXPECT_EQ(client.model_for_size(), c.model);
  }

  // Another thread reads the constructor's size, not this thread's.
  client.set_size("4096x4096");
  std::string other_size, other_level;
  // The new thread never sets a size, so it must see the 1024x1024 given to the constructor.
  // Joining it at once makes the two strings, written through references, ready to read below.
  std::thread([&] {
    other_size = client.size();
    other_level = client.request_level();
  }).join();
  EXPECT_EQ(other_size, "1024x1024");
  EXPECT_EQ(other_level, "1K");
  EXPECT_EQ(client.request_level(), "4K");

  // Without a route entry for 1K the constructor's model serves 1K.
  guard.use(ojson{{"models", {{"2K", "route-2k"}}}}, "ruruzode_async", ojson::object());
  MultiProviderImageClient plain(relay_settings("my-model"));
  EXPECT_EQ(plain.model_for_size(), "my-model");
  plain.set_size("2048x2048");
  EXPECT_EQ(plain.model_for_size(), "route-2k");
}

// The base address and the model in the request context override the client's own when they are
// set. Both are trimmed, and the model is lower-cased as well.
TEST(ImageClientRequest, BaseAddressModelAndLogLines) {
  ActiveRouteGuard guard;
  guard.use(kRoute);
  testing::LogLines log;
  ImageClientSettings s = relay_settings();
  s.log_callback = log.callback();
  MultiProviderImageClient client(s);

  EXPECT_EQ(client.route_base_url(), "https://route.example.test/v1/images/edits");
  client.request_context().base_url = "  https://other.example.test/v1 ";
  EXPECT_EQ(client.route_base_url(), "https://other.example.test/v1");
  client.request_context().model = "  GPT-Image-2-2K ";
  EXPECT_EQ(client.last_request_model(), "gpt-image-2-2k");

  client.log_route("诊断：开始");
  // The label is put before later lines with a full-width colon; the line logged earlier must come
  // without one.
  client.request_context().task_label = "杯子 第 2 张";
  client.log_route("诊断：结束");
  // The expected lines go through public_display_text because the callback receives text already
  // put in that form.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{public_display_text("诊断：开始"),
                                                   public_display_text("杯子 第 2 张：诊断：结束")}));

  ImageClientSettings throwing = relay_settings();
  // A failing log must not end an image request, so log_route has to swallow what its callback
  // throws.
  throwing.log_callback = [](const std::string&) { throw Error("日志写不进去"); };
  MultiProviderImageClient quiet(throwing);
  EXPECT_NO_THROW(quiet.log_route("任何一行"));
  MultiProviderImageClient silent(relay_settings());  // no callback at all
  EXPECT_NO_THROW(silent.log_route("任何一行"));
}

// An address is matched by scheme, host and port, not by path: the route names an edits path on
// its first host, and a generations path there is allowed too.
TEST(ImageClientRequest, KeysGoOnlyToTheAddressesOfTheClientsRoute) {
  ActiveRouteGuard guard;
  guard.use(kRoute);
  MultiProviderImageClient client(relay_settings());
  // A journal may put another base address into the context; it never widens
  // where the key may go.
  client.request_context().base_url = "https://elsewhere.example.test/v1";
  // Taken after the context was changed, so the other address would show up among the session's
  // owners if it could widen them.
  const net::Session session = client.stable_session();

  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://route.example.test/v1/images/generations", true},
      {"https://gen.example.test/v1/images/generations", true},
      {"https://big.example.test/v1/images/edits", true},    // a level override's endpoint
      {"https://relay.example.test/v1/images/edits", true},  // the base address as given
      {"https://elsewhere.example.test/v1/images/edits", false},
      {"http://route.example.test/v1/images/edits", false},  // same host, another scheme
      {"https://route.example.test:8443/v1/images/edits", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::credential_destination_allowed(c.url, session.credential_owners()), c.allowed);
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Gemini and Volcengine Ark are the user's own services: an active image route
// must neither redirect them nor become a place their key may go.
TEST(ImageClientConstruction, OwnServiceProvidersKeepTheirAddressUnderAnActiveRoute) {
  testing::ActiveRouteGuard guard;
  guard.use(kRoute);
  struct Case {
    std::string provider;
    std::string base_url;
    std::string expected_base;
    bool route_hosts_allowed;
  };
  // Gemini and Volcengine Ark must keep the address from their settings. The relay and OpenAI take
  // the active route's edit address instead, and their key may then go to the route's hosts.
  const std::vector<Case> cases = {
      {"Gemini", "https://gemini.example.test/v1beta", "https://gemini.example.test/v1beta", false},
      {"火山引擎", "https://ark.example.test/api/v3/images/generations",
       "https://ark.example.test/api/v3/images/generations", false},
      {"中转站", "https://relay.example.test/v1", "https://route.example.test/v1/images/edits", true},
      {"OpenAI", "https://relay.example.test/v1", "https://route.example.test/v1/images/edits", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    ImageClientSettings s = testing::relay_settings();
    s.provider = c.provider;
    s.base_url = c.base_url;
    MultiProviderImageClient client(s);
    EXPECT_EQ(client.base_url(), c.expected_base);
    const auto& owners = client.credential_origins();
    // Holds for all four providers: the address the user gave stays allowed even where the route
    // has replaced it as the base. The added "/x" shows that a path below it is covered too.
    EXPECT_TRUE(net::credential_destination_allowed(c.base_url + "/x", owners));
    EXPECT_EQ(net::credential_destination_allowed("https://route.example.test/v1/images/edits", owners),
              c.route_hosts_allowed);
    // The generation host is checked separately because base_url shows just the edit address; a
    // key leaking there would otherwise go unnoticed.
    EXPECT_EQ(net::credential_destination_allowed("https://gen.example.test/v1/images/generations", owners),
              c.route_hosts_allowed);
  }
}

}  // namespace
}  // namespace kestrune
