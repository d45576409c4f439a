// The families the window offers, the request model of each and the route
// record a run hands the image client for a family.
#include "generation/client/image_client_family.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/credential_env.h"

namespace kestrune {
namespace {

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
      {"GPT IMAGE2.6", "gpt image2", "gpt-image-2"},
      {" gpt image2.6", "gpt image2", "gpt-image-2"},
      {"", "gpt image2", "gpt-image-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(normalize_client_family(c.family), c.normalized);
    EXPECT_EQ(model_for_family(c.family), c.model);
  }
}

TEST(ImageClientFamily, FamilyRouteTakesTheFamilysCredentialEverywhere) {
  const ojson route = ojson::parse(R"({
    "protocol": "ruruzode_async", "credential_key": "image",
    "level_overrides": {"2K": {"model": "m2"}, "4K": {"credential_key": "image_route5"}, "8K": "odd"}
  })");
  const ojson before = route;

  // The first family and unknown names get a plain copy.
  EXPECT_EQ(family_route(route, "gpt image2"), route);
  EXPECT_EQ(family_route(route, "no family"), route);

  struct Case {
    std::string family;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{"gpt image2.6", "route_image26"},
                                         {"gpt image2-2", "route_image2_2"},
                                         {"gpt image2-3", "route_image2_3"},
                                         {"midjourney", "route_midjourney"}}) {
    SCOPED_TRACE(c.family);
    ojson record = family_route(route, c.family);
    EXPECT_EQ(record["credential_key"], c.key);
    EXPECT_EQ(record["protocol"], "ruruzode_async");
    EXPECT_EQ(record["level_overrides"]["2K"], (ojson{{"model", "m2"}, {"credential_key", c.key}}));
    EXPECT_EQ(record["level_overrides"]["4K"]["credential_key"], c.key);
    EXPECT_EQ(record["level_overrides"]["8K"], "odd");
    EXPECT_EQ(family_route_credential_key(c.family), c.key);
  }
  EXPECT_EQ(route, before);  // the shared record is never changed

  // A route that is no object counts as an empty one.
  EXPECT_EQ(family_route(nullptr, "gpt image2"), ojson::object());
  EXPECT_EQ(family_route("text", "gpt image2.6"), (ojson{{"credential_key", "route_image26"}}));
}

}  // namespace
}  // namespace kestrune
