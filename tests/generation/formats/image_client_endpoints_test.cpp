/*
 * Feeds fourteen forms of a configured base address to the five functions that derive a root and
 * four endpoints from it, and compares all five strings. Each row passes through endpoints_of,
 * which makes the calls with the same argument, so a row shows how the results relate. A form
 * ending exactly in the edit path is kept for edits, while the other addresses are rebuilt on a
 * root ending in "/v1". No request is sent and no state is shared, so rows can be added or
 * reordered freely.
 */
#include "generation/formats/image_client_endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// The members are filled by position, here and in each row's `want`. All are strings, so a swapped
// order would still compile and show up as wrong addresses.
struct Endpoints {
  std::string root, edit, generation, responses, media;
};

Endpoints endpoints_of(std::optional<std::string_view> base) {
  return {openai_batch_root(base), choose_openai_edit_endpoint(base), choose_openai_generation_endpoint(base),
          choose_openai_responses_endpoint(base), choose_openai_media_generate_endpoint(base)};
}

TEST(EndpointUrls, EveryFormOfBaseAddressGivesTheFourEndpoints) {
  struct Case {
    std::optional<std::string_view> base;
    Endpoints want;
  };
  const std::string openai = "https://api.openai.com/v1";
  // The "/v1" segment is matched whole and by case: "/v1beta" and "/V1" are not taken for it, so
  // both gain a further "/v1". A known endpoint after "/v1" is cut off, and so are
  // "/images/variations" and "/chat/completions". Surrounding blanks are trimmed first, which
  // makes " \t " equal to "" and to nullopt: all three give the public OpenAI root.
  const std::vector<Case> cases = {
      {"https://relay.test/v1/images/edits",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      // A trailing "/" fails the edit test: rebuilt through the root, without it.
      {"https://relay.test/v1/images/edits/",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      // No "/v1" before the endpoint: every other endpoint gains one.
      {"https://relay.test/api/images/edits",
       {"https://relay.test/api/v1", "https://relay.test/api/images/edits",
        "https://relay.test/api/v1/images/generations", "https://relay.test/api/v1/responses",
        "https://relay.test/api/v1/media/generate"}},
      {"https://relay.test",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {"https://relay.test/v1/chat/completions",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {"https://g.test/v1beta",
       {"https://g.test/v1beta/v1", "https://g.test/v1beta/v1/images/edits",
        "https://g.test/v1beta/v1/images/generations", "https://g.test/v1beta/v1/responses",
        "https://g.test/v1beta/v1/media/generate"}},
      {"https://relay.test/V1",
       {"https://relay.test/V1/v1", "https://relay.test/V1/v1/images/edits",
        "https://relay.test/V1/v1/images/generations", "https://relay.test/V1/v1/responses",
        "https://relay.test/V1/v1/media/generate"}},
      {"https://relay.test/v1/images/variations",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {"https://relay.test/v1/responses",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {"https://relay.test/v1/media/generate/",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {"  https://relay.test/v1/images/generations \n",
       {"https://relay.test/v1", "https://relay.test/v1/images/edits", "https://relay.test/v1/images/generations",
        "https://relay.test/v1/responses", "https://relay.test/v1/media/generate"}},
      {std::nullopt,
       {openai, openai + "/images/edits", openai + "/images/generations", openai + "/responses",
        openai + "/media/generate"}},
      {"",
       {openai, openai + "/images/edits", openai + "/images/generations", openai + "/responses",
        openai + "/media/generate"}},
      {" \t ",
       {openai, openai + "/images/edits", openai + "/images/generations", openai + "/responses",
        openai + "/media/generate"}},
  };
  for (const Case& c : cases) {
    // The trace names the row by its input. "<null>" keeps the nullopt row apart from the empty
    // one, whose trace is blank.
    SCOPED_TRACE(std::string(c.base.value_or("<null>")));
    const Endpoints got = endpoints_of(c.base);
    // EXPECT rather than ASSERT, so one run shows which of the five addresses of a row differ, and
    // the later rows still run.
    EXPECT_EQ(got.root, c.want.root);
    EXPECT_EQ(got.edit, c.want.edit);
    EXPECT_EQ(got.generation, c.want.generation);
    EXPECT_EQ(got.responses, c.want.responses);
    EXPECT_EQ(got.media, c.want.media);
  }
}

}  // namespace
}  // namespace kestrune
