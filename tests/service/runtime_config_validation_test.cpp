#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/control_plane_fake.h"
#include "service/runtime_config.h"
#include "service/runtime_check_message.h"
#include "support/json_literal.h"

namespace kestrune::service {
namespace {

using testing::J;

TEST(RuntimeConfigValidation, RulesInTheirOrderWithTheirMessages) {
  struct Case {
    std::string name;
    std::function<void(ojson&)> change;
    std::string message;  // "" passes
  };
  auto route = [](ojson& c, const char* key) -> ojson& { return c["image"]["routes"][key]; };
  const std::string https_edit = "线路 rozuza 的edit_url必须使用HTTPS。";
  const std::string version = "运行配置版本必须大于0。";
  const std::string routes = "图片线路或当前启用线路无效。";

  const std::vector<Case> cases = {
      {"the built-in record", [](ojson&) {}, ""},
      {"not an object", [](ojson& c) { c = ojson::array({c}); }, "运行配置必须是JSON对象。"},
      // Version.
      {"version 0", [](ojson& c) { c["version"] = 0; }, version},
      {"version \"0\"", [](ojson& c) { c["version"] = "0"; }, version},
      {"version absent", [](ojson& c) { c.erase("version"); }, version},
      {"version null", [](ojson& c) { c["version"] = nullptr; }, version},
      {"version negative", [](ojson& c) { c["version"] = -2; }, version},
      {"version \"3\"", [](ojson& c) { c["version"] = "3"; }, ""},
      {"version with blanks", [](ojson& c) { c["version"] = " 4 "; }, ""},
      {"version 2.9", [](ojson& c) { c["version"] = 2.9; }, ""},
      {"version 0.5", [](ojson& c) { c["version"] = 0.5; }, version},
      {"version true", [](ojson& c) { c["version"] = true; }, ""},
      {"version \"1.5\"", [](ojson& c) { c["version"] = "1.5"; }, "运行配置版本必须是整数。"},
      {"version a list", [](ojson& c) { c["version"] = ojson::array({1}); }, "运行配置版本必须是整数。"},
      // Image section and active route.
      {"no image", [](ojson& c) { c.erase("image"); }, routes},
      {"image null", [](ojson& c) { c["image"] = nullptr; }, routes},
      {"image a text", [](ojson& c) { c["image"] = "routes"; }, "图片线路配置必须是JSON对象。"},
      {"empty routes", [](ojson& c) { c["image"]["routes"] = ojson::object(); }, routes},
      {"routes a list", [](ojson& c) { c["image"]["routes"] = ojson::array({1}); }, routes},
      {"active route unknown", [](ojson& c) { c["image"]["active_route"] = "nope"; }, routes},
      {"active route absent", [](ojson& c) { c["image"].erase("active_route"); }, routes},
      {"active route with blanks", [](ojson& c) { c["image"]["active_route"] = "  rozuza\t"; }, ""},
      {"active route only a family makes",
       [&](ojson& c) {
         route(c, "rozuza")["families"] = J(R"({"midjourney": {}})");
         c["image"]["active_route"] = "rozuza/midjourney";
       },
       routes},
      // Protocol and endpoints.
      {"route is a text", [&](ojson& c) { route(c, "rozuza") = "https://x"; }, "线路 rozuza 的协议无效。"},
      {"protocol unknown", [&](ojson& c) { route(c, "rozuza")["protocol"] = "sora_video"; }, "线路 rozuza 的协议无效。"},
      {"protocol in capitals", [&](ojson& c) { route(c, "rozuza")["protocol"] = "ROZUZA_IMAGE"; },
       "线路 rozuza 的协议无效。"},
      {"protocol with a blank", [&](ojson& c) { route(c, "rozuza")["protocol"] = "rozuza_image "; },
       "线路 rozuza 的协议无效。"},
      {"https in capitals", [&](ojson& c) { route(c, "rozuza")["edit_url"] = "HTTPS://API.ROZUZA.COM/v1/images/edits"; },
       ""},
      {"edit address with a leading blank",
       [&](ojson& c) { route(c, "rozuza")["edit_url"] = " https://api.rozuza.com/v1/images/edits"; }, https_edit},
      {"edit address over http", [&](ojson& c) { route(c, "rozuza")["edit_url"] = "http://api.rozuza.com/e"; },
       https_edit},
      {"edit address absent", [&](ojson& c) { route(c, "rozuza").erase("edit_url"); }, https_edit},
      {"both endpoints over http: the edit address is named",
       [&](ojson& c) {
         route(c, "rozuza")["edit_url"] = "http://a/e";
         route(c, "rozuza")["generation_url"] = "http://a/g";
       },
       https_edit},
      {"generation address over http", [&](ojson& c) { route(c, "rozuza")["generation_url"] = "http://a/g"; },
       "线路 rozuza 的generation_url必须使用HTTPS。"},
      // Models.
      {"no 4K model", [&](ojson& c) { route(c, "ruruzode_fixed")["models"].erase("4K"); },
       "线路 ruruzode_fixed 的1K/2K/4K模型映射必须完整。"},
      {"blank 4K model", [&](ojson& c) { route(c, "ruruzode_fixed")["models"]["4K"] = "  "; },
       "线路 ruruzode_fixed 的1K/2K/4K模型映射必须完整。"},
      {"models a text", [&](ojson& c) { route(c, "ruruzode_fixed")["models"] = "gpt-image-2"; },
       "线路 ruruzode_fixed 的1K/2K/4K模型映射必须完整。"},
      {"extra levels ignored", [&](ojson& c) { route(c, "ruruzode_fixed")["models"]["8K"] = ""; }, ""},
      // Families.
      {"family with only models",
       [&](ojson& c) { route(c, "ruruzode_standard")["families"] = J(R"({"gpt image2.6": {"models":
           {"1K": "a", "2K": "b", "4K": "c"}}})"); },
       ""},
      {"family with a sixth protocol",
       [&](ojson& c) { route(c, "ruruzode_standard")["families"] = J(R"({"midjourney": {"protocol": "mj"}})"); },
       "线路 ruruzode_standard/midjourney 的协议无效。"},
      {"family with an http endpoint",
       [&](ojson& c) {
         route(c, "rozuza")["families"] = J(R"({"gpt image2-2": {"generation_url": "http://g"}})");
       },
       "线路 rozuza/gpt image2-2 的generation_url必须使用HTTPS。"},
      {"family does not inherit the route's overrides",
       [&](ojson& c) {
         route(c, "route5_mixed")["level_overrides"]["2K"]["protocol"] = "bad";
         route(c, "route5_mixed")["families"] = J(R"({"gpt image2-3": {}})");
       },
       "线路 route5_mixed 的2K覆盖协议无效。"},
      {"family with its own bad override",
       [&](ojson& c) {
         route(c, "rozuza")["families"] = J(R"({"midjourney": {"level_overrides": {"4K": {"protocol": "x"}}}})");
       },
       "线路 rozuza/midjourney 的4K覆盖协议无效。"},
      {"families a list", [&](ojson& c) { route(c, "rozuza")["families"] = ojson::array({1}); },
       "线路 rozuza 的模型系列配置无效。"},
      {"family entry a text", [&](ojson& c) { route(c, "rozuza")["families"] = J(R"({"midjourney": "mj"})"); },
       "线路 rozuza/midjourney 的模型系列配置无效。"},
      // Level overrides.
      {"override at 8K", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"]["8K"] = ojson::object(); },
       "线路 route5_mixed 的分辨率覆盖配置无效。"},
      {"override not an object", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"]["2K"] = "x"; },
       "线路 route5_mixed 的分辨率覆盖配置无效。"},
      {"overrides a list", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"] = ojson::array({1}); },
       "线路 route5_mixed 的分辨率覆盖配置无效。"},
      {"overrides empty", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"] = ojson::object(); }, ""},
      {"override without protocol", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"]["2K"].erase("protocol"); },
       "线路 route5_mixed 的2K覆盖协议无效。"},
      {"override over http",
       [&](ojson& c) { route(c, "route6_rozuza_ruruzode")["level_overrides"]["4K"]["edit_url"] = "http://e"; },
       "线路 route6_rozuza_ruruzode 的4K覆盖edit_url必须使用HTTPS。"},
      {"override without model", [&](ojson& c) { route(c, "route5_mixed")["level_overrides"]["4K"]["model"] = " "; },
       "线路 route5_mixed 的4K覆盖模型不能为空。"},
      {"override without a key is fine",
       [&](ojson& c) { route(c, "route5_mixed")["level_overrides"]["4K"].erase("credential_key"); }, ""},
      // Tiers.
      {"tier route without tiers", [&](ojson& c) { route(c, "ruruzode_tier").erase("tiers"); },
       "苍原动态线路的web/2k/4k档位必须填写完整。"},
      {"tier route with two tiers", [&](ojson& c) { route(c, "ruruzode_tier")["tiers"].erase("4K"); },
       "苍原动态线路的web/2k/4k档位必须填写完整。"},
      {"plain async route needs no tiers", [&](ojson& c) { route(c, "ruruzode_standard").erase("tiers"); }, ""},
      // Members no rule names.
      {"anything in name, key, document and title",
       [&](ojson& c) {
         route(c, "rozuza")["name"] = 5;
         route(c, "rozuza").erase("credential_key");
         c["image"]["failure_threshold"] = "many";
         c["title_config"] = "x";
       },
       ""},
      // The published video endpoint.
      {"video endpoint over http", [](ojson& c) { c["video"]["default_url"] = "http://v.example/v1/videos"; },
       "视频线路的default_url必须使用HTTPS。"},
      {"video base address over http", [](ojson& c) { c["video"]["base_url"] = "http://v.example"; },
       "视频线路的base_url必须使用HTTPS。"},
      {"video endpoint empty", [](ojson& c) { c["video"]["default_url"] = ""; }, ""},
      {"no video section", [](ojson& c) { c.erase("video"); }, ""},
      {"video a text", [](ojson& c) { c["video"] = "https://v"; }, "视频配置必须是JSON对象。"},
      // The outside services' addresses.
      {"endpoints over https and loopback",
       [](ojson& c) {
         c["endpoints"] = {{"video_url", "https://v.example/v1/videos"}, {"yman_video_url", "http://127.0.0.1:8080/v1/videos"},
                           {"chat_url", "http://localhost/v1/chat/completions"}, {"image_host_url", ""}};
       },
       ""},
      {"an endpoint over http", [](ojson& c) { c["endpoints"] = {{"chat_url", "http://chat.example/v1/chat/completions"}}; },
       "外部服务地址chat_url必须使用HTTPS或本机回环地址。"},
      {"a loopback look-alike", [](ojson& c) { c["endpoints"] = {{"image_host_url", "http://127.0.0.2"}}; },
       "外部服务地址image_host_url必须使用HTTPS或本机回环地址。"},
      {"an endpoint not a text", [](ojson& c) { c["endpoints"] = {{"video_url", ojson::array({"https://v"})}}; },
       "外部服务地址video_url必须使用HTTPS或本机回环地址。"},
      {"endpoints a list", [](ojson& c) { c["endpoints"] = ojson::array({1}); }, "外部服务地址配置必须是JSON对象。"},
      {"endpoints null", [](ojson& c) { c["endpoints"] = nullptr; }, ""},
      // Only the first failure is reported.
      {"version and routes both wrong",
       [](ojson& c) {
         c["version"] = 0;
         c["image"]["routes"] = ojson::object();
       },
       version},
      {"route order decides",
       [&](ojson& c) {
         route(c, "route6_rozuza_ruruzode")["protocol"] = "x";
         route(c, "ruruzode_tier").erase("tiers");
       },
       "苍原动态线路的web/2k/4k档位必须填写完整。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson config = DEFAULT_RUNTIME_CONFIG();
    c.change(config);
    const ojson before = config;
    EXPECT_EQ(validation_message(config), c.message);
    EXPECT_EQ(config, before);  // nothing is changed
  }
}

TEST(RuntimeConfigValidation, TheBuiltInRecord) {
  const ojson& c = DEFAULT_RUNTIME_CONFIG();
  EXPECT_EQ(c["version"], 1);
  EXPECT_EQ(c["image"]["active_route"], "ruruzode_standard");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c["image"]["routes"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ruruzode_standard", "ruruzode_tier", "rozuza", "ruruzode_fixed",
                                            "route5_mixed", "route6_rozuza_ruruzode"}));
  EXPECT_EQ(c["image"]["failure_threshold"], 10);
  EXPECT_EQ(c["image"]["routes"]["ruruzode_tier"]["tiers"], J(R"({"1K": "web", "2K": "2k", "4K": "4k"})"));
  EXPECT_EQ(c["image"]["routes"]["route5_mixed"]["level_overrides"],
            c["image"]["routes"]["route6_rozuza_ruruzode"]["level_overrides"]);
  EXPECT_EQ(c["image"]["routes"]["route5_mixed"]["level_overrides"]["4K"]["model"], "gpt-image-2-4k");
  EXPECT_EQ(c["video"]["default_model"], "seedance-2.0-fast");
  EXPECT_FALSE(c.contains("title_config"));
  EXPECT_EQ(validation_message(c), "");
}

// The loopback service's replies are what the other service tests rely on.
TEST(RuntimeConfigValidation, TheFakeServicesSamples) {
  EXPECT_EQ(validation_message(testing::sample_runtime_config(3)), "");
  EXPECT_EQ(validation_message(testing::invalid_runtime_config()), "线路 fake_route 的edit_url必须使用HTTPS。");
}

}  // namespace
}  // namespace kestrune::service
