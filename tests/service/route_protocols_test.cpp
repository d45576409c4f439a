// Every record of the image route protocol table as each of its readers sees
// it: the runtime configuration's check, the request dispatch, the task
// polling (through an earlier task recovered from the loopback provider), the
// journal recovery, the failure hint, the built-in routes and the model
// families' routes. A name the check accepts has all of them; one it refuses
// is refused in words and requests like the plain relay.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/image_routes.h"
#include "core/route_protocols.h"
#include "generation/client/image_client_family.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_format_fixture.h"
#include "generation/formats/route_protocols.h"
#include "service/runtime_check_message.h"
#include "service/runtime_config.h"

namespace kestrune::service {
namespace {

// The built-in record with the "rozuza" route on `protocol` (and tiers when
// asked), or with route 5's 4K override on it.
ojson config_with_route_protocol(const ojson& protocol, bool with_tiers) {
  ojson config = DEFAULT_RUNTIME_CONFIG();
  ojson& route = config["image"]["routes"]["rozuza"];
  route["protocol"] = protocol;
  if (with_tiers) route["tiers"] = ojson{{"1K", "web"}, {"2K", "2k"}, {"4K", "4k"}};
  return config;
}

ojson config_with_override_protocol(const ojson& protocol) {
  ojson config = DEFAULT_RUNTIME_CONFIG();
  config["image"]["routes"]["route5_mixed"]["level_overrides"]["4K"]["protocol"] = protocol;
  return config;
}

// An earlier edit task of `protocol`, recovered through the route call
// against the loopback provider: the path its task was queried at, or the
// failure's text.
struct RecoveredTask {
  std::string result;
  std::string failure;
  std::string protocol_after;
  std::size_t posts = 0;
  std::size_t gets_at_generations = 0;
  std::size_t gets_at_edits = 0;
};

RecoveredTask recover_edit_task(std::string_view protocol) {
  testing::RequestFormatSetup t;
  const ojson succeeded{{"task_id", "t-7"},
                        {"status", "succeeded"},
                        {"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}};
  const std::string at_generations = std::string(testing::PROVIDER_GENERATIONS_PATH) + "/t-7";
  const std::string at_edits = std::string(testing::PROVIDER_EDITS_PATH) + "/t-7";
  t.fake.script(at_generations, {testing::ProviderReply::json(succeeded)});
  t.fake.script(at_edits, {testing::ProviderReply::json(succeeded)});
  t.client->request_context().recovery = ojson{{"protocol", protocol},
                                               {"model_family", "gpt image2"},
                                               {"history_id", ""},
                                               {"create_url", t.fake.edit_url()},
                                               {"payload", {{"task_id", "t-7"}, {"status", "queued"}}},
                                               {"base_url", t.fake.base_url()},
                                               {"model", "gpt-image-2"},
                                               {"credential_key", "image"}};
  RecoveredTask out;
  out.failure = testing::failure_message([&] { out.result = t.call({}, ""); });
  out.protocol_after = t.client->request_context().protocol;
  out.posts = t.fake.post_count();
  out.gets_at_generations = t.fake.get_count(at_generations);
  out.gets_at_edits = t.fake.get_count(at_edits);
  return out;
}

TEST(RouteProtocolTable, EveryRecordIsKnownToEveryReader) {
  std::set<std::string_view> names;
  for (const RouteProtocol& p : ROUTE_PROTOCOLS) {
    SCOPED_TRACE(std::string(p.name));
    ASSERT_FALSE(p.name.empty());
    EXPECT_TRUE(names.insert(p.name).second) << "one record per name";
    EXPECT_EQ(find_route_protocol(p.name), &p);

    // The runtime check: a route and a level override of this protocol pass;
    // a tiered route only with its tiers, refused in words without them.
    EXPECT_EQ(validation_message(config_with_route_protocol(std::string(p.name), p.tiered)), "");
    EXPECT_EQ(validation_message(config_with_override_protocol(std::string(p.name))), "");
    EXPECT_EQ(validation_message(config_with_route_protocol(std::string(p.name), false)),
              p.tiered ? "苍原动态线路的web/2k/4k档位必须填写完整。" : "");

    // A request for every model family; the Midjourney rows where the record
    // names them.
    for (std::string_view family : FAMILIES) EXPECT_NE(route_request_of(p, family), nullptr) << family;
    if (p.request == RouteRequestKind::midjourney_sync) {
      EXPECT_EQ(route_request_of(p, DEFAULT_MODEL_FAMILY), &midjourney_sync_request);
      EXPECT_EQ(route_request_of(p, MIDJOURNEY_FAMILY), &midjourney_sync_request);
    }
    EXPECT_EQ(route_request_of(p, MIDJOURNEY_FAMILY) == &midjourney_relay_task, p.midjourney_relay_task);
    EXPECT_NE(route_request_of(p, DEFAULT_MODEL_FAMILY), &midjourney_relay_task);

    // The hint of a failed attempt.
    EXPECT_FALSE(p.hint.empty());
    EXPECT_EQ(route_hint(p.name), p.hint);

    // The poll: an earlier edit task of this protocol is recovered by GET
    // alone, under the root the record's poll rule names, and the call keeps
    // the journal's protocol.
    const bool under_generations = p.poll == RoutePollRule::edits_under_generations;
    const RecoveredTask recovered = recover_edit_task(p.name);
    EXPECT_EQ(recovered.failure, "");
    EXPECT_EQ(recovered.result, testing::tiny_png_bytes());
    EXPECT_EQ(recovered.protocol_after, p.name);
    EXPECT_EQ(recovered.posts, 0u) << "nothing is submitted again";
    EXPECT_EQ(recovered.gets_at_generations, under_generations ? 1u : 0u);
    EXPECT_EQ(recovered.gets_at_edits, under_generations ? 0u : 1u);

    // A journal that names no protocol but this record's model or family is
    // read as this protocol.
    if (!p.journal_model.empty()) {
      EXPECT_EQ(journal_protocol(p.journal_model, DEFAULT_MODEL_FAMILY), p.name);
    }
    if (!p.journal_family.empty()) {
      EXPECT_EQ(journal_protocol("gpt-image-2", p.journal_family), p.name);
    }
  }
  EXPECT_EQ(journal_protocol("gpt-image-2", DEFAULT_MODEL_FAMILY), "") << "the route's own protocol then";
}

TEST(RouteProtocolTable, EveryBuiltInRouteAndFamilyNamesARecord) {
  auto expect_known = [](const ojson& record, const std::string& where) {
    const ojson* protocol = record.is_object() && record.contains("protocol") ? &record["protocol"] : nullptr;
    ASSERT_NE(protocol, nullptr) << where;
    ASSERT_TRUE(protocol->is_string()) << where;
    EXPECT_NE(find_route_protocol(protocol->get<std::string>()), nullptr) << where << ": " << *protocol;
  };
  const ojson routes = builtin_image_routes();
  EXPECT_EQ(routes, DEFAULT_RUNTIME_CONFIG()["image"]["routes"]);
  ASSERT_TRUE(routes.contains(std::string(DEFAULT_ACTIVE_ROUTE)));
  EXPECT_EQ(routes[std::string(DEFAULT_ACTIVE_ROUTE)]["name"], DEFAULT_IMAGE_ROUTE_NAME);
  EXPECT_EQ(routes[std::string(DEFAULT_ACTIVE_ROUTE)]["protocol"], DEFAULT_IMAGE_PROTOCOL);
  ASSERT_TRUE(routes.contains(std::string(ROUTE6_KEY)));
  EXPECT_NE(find_route_protocol(DEFAULT_IMAGE_PROTOCOL), nullptr);

  for (const auto& [key, route] : routes.items()) {
    expect_known(route, key);
    if (route.contains("level_overrides"))
      for (const auto& [level, o] : route["level_overrides"].items()) expect_known(o, key + "/" + level);
    for (std::string_view family : FAMILIES) {
      const ojson family_record = family_route(route, family);
      const std::string where = key + " as " + std::string(family);
      expect_known(family_record, where);
      if (family_record.contains("level_overrides"))
        for (const auto& [level, o] : family_record["level_overrides"].items()) expect_known(o, where + "/" + level);
    }
  }
  // Route 6's host rule picks a protocol of the table for each host it knows.
  for (const ojson& hosts : {routes[std::string(ROUTE6_KEY)],
                             ojson{{"edit_url", RURUZODE_EDIT_URL}, {"generation_url", RURUZODE_GENERATION_URL}}})
    expect_known(route6_profile(hosts), "route 6 profile");
}

TEST(RouteProtocolTable, UnknownNamesAreRefusedInWordsAndRequestLikeThePlainRelay) {
  const std::vector<ojson> unknown = {"",
                                      "sora_video",
                                      "OPENAI_IMAGE",
                                      " ruruzode_async",
                                      "ruruzode_async ",
                                      "midjourney",
                                      ojson(42),
                                      ojson(nullptr),
                                      ojson::array({"openai_image"})};
  for (const ojson& name : unknown) {
    SCOPED_TRACE(name.dump());
    EXPECT_EQ(validation_message(config_with_route_protocol(name, true)), "线路 rozuza 的协议无效。");
    EXPECT_EQ(validation_message(config_with_override_protocol(name)), "线路 route5_mixed 的4K覆盖协议无效。");
    if (!name.is_string()) continue;
    const std::string text = name.get<std::string>();
    EXPECT_EQ(find_route_protocol(text), nullptr);
    const RouteProtocol& fallback = route_protocol_or_fallback(text);
    EXPECT_EQ(&fallback, &FALLBACK_ROUTE_PROTOCOL);
    EXPECT_EQ(route_hint(text), STANDARD_ROUTE_HINT);
    EXPECT_EQ(route_request_of(fallback, MIDJOURNEY_FAMILY), route_request_of(fallback, DEFAULT_MODEL_FAMILY))
        << "no Midjourney row for a name the table does not hold";
    EXPECT_EQ(task_query_root(fallback, DEFAULT_MODEL_FAMILY, "https://relay.example/v1/images/edits", ""),
              "https://relay.example/v1/images/edits");
  }
}

}  // namespace
}  // namespace kestrune::service
