/*
 * Pins the tables and rules that turn a video model id into its family, its offered options and
 * its limits, and that fit a requested resolution, aspect ratio and duration to them. Most tests
 * walk rows of ids with expected answers and need no set-up. The published catalogue is shared
 * state: one test replaces it and then restores the built-in list, which another test expects to
 * find. Family lookups trim and lower-case the id, whereas the catalogue check and the requested
 * resolution and aspect are compared exactly.
 */
#include "core/video_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"

namespace kestrune {
namespace {

// One string per list makes the order count as well as the content.
std::string joined(const std::vector<std::string>& list) { return text::join(list, ","); }

// Written out in full, so a reordered or renamed entry in the tested constant shows up as a
// difference. Its 24 entries are the source of the sizes 24 and 25 used further down.
const std::vector<std::string> kBuiltinCatalogue = {
    "seedance-2.0-mini",  "sd4-seedance-2.0-mini",  "seedance-2.0-fast",     "sd4-seedance-2.0-fast",
    "sd5-seedance-2.0-fast", "seedance-2.0",        "sd5-seedance-2.0",      "minimax-h3-2k",
    "grok-video",         "grok-video-1.5",         "sd7-seedance-2.0-720p", "sd7-seedance-2.0-1080p",
    "sd8-seedance-2.0-fast", "seedance2.0-900-3",   "seedance2.0-900-720p",  "seedance2.0-fast720p",
    "seedance2.0-me",     "seedance2.5-9图",        "seedance2.5-kl",        "sd2-720p-quan",
    "sd2-900",            "omni-v2v-no-water",      "苍seedance-2.5-480p",   "苍seedance-2.5-720p",
};

TEST(VideoCatalogue, BuiltinListInDisplayOrder) {
  EXPECT_EQ(std::vector<std::string>(BUILTIN_VIDEO_MODELS.begin(), BUILTIN_VIDEO_MODELS.end()), kBuiltinCatalogue);
  // Holds only while no extra default model is installed, so a test that installs one has to
  // restore the built-in list.
  EXPECT_EQ(*video_models(), kBuiltinCatalogue);
  // The svip id is missing here although is_yman_video_model accepts it, so this list and that
  // test do not cover the same ids.
  EXPECT_EQ(joined({YMAN_VIDEO_MODELS.begin(), YMAN_VIDEO_MODELS.end()}),
            "seedance2.0-900-3,seedance2.0-900-720p,seedance2.0-fast720p,seedance2.0-me,seedance2.5-9图,seedance2.5-kl");
  // The map leads from the listed id to the API id; CangApiModel checks the same pairs through the
  // function.
  EXPECT_EQ(find_text_pair(CANG_SEEDANCE25_MODEL_MAP, "苍seedance-2.5-480p"), "sd4-seedance-2.5-480p");
  EXPECT_EQ(find_text_pair(CANG_SEEDANCE25_MODEL_MAP, "苍seedance-2.5-720p"), "sd4-seedance-2.5-720p");
}

// The configured id is trimmed and then put in front of the built-in list, unless it is blank or
// already listed. "  veo-4\t" therefore gives 25 entries starting with "veo-4", while "grok-video"
// leaves 24 in their usual order.
TEST(VideoCatalogue, PublishedDefaultModel) {
  struct Case {
    const char* admin;
    size_t size;
    const char* first;
  };
  const std::vector<Case> cases = {
      {"", 24, "seedance-2.0-mini"},
      {"   ", 24, "seedance-2.0-mini"},
      {"veo-4", 25, "veo-4"},
      {"  veo-4\t", 25, "veo-4"},
      {"grok-video", 24, "seedance-2.0-mini"},       // already listed: keeps its place
      {"GROK-VIDEO", 25, "GROK-VIDEO"},              // the catalogue check is exact
      {"苍seedance-2.5-720p", 24, "seedance-2.0-mini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.admin);
    const auto models = build_video_models(c.admin);
    EXPECT_EQ(models.size(), c.size);
    EXPECT_EQ(models.front(), c.first);
    // Counted from the end, so the same check fits both sizes: with 25 entries it starts at the
    // second one and skips the added id.
    EXPECT_EQ(std::vector<std::string>(models.end() - 24, models.end()), kBuiltinCatalogue);
  }
}

TEST(VideoCatalogue, InstalledOnceReadersKeepWholeLists) {
  // Held across the install on purpose: installing must publish another list and leave this one as
  // its reader got it.
  const auto before = video_models();
  install_video_models("veo-4");
  const auto after = video_models();
  EXPECT_EQ(before->size(), 24u);  // a list taken earlier is not touched
  // Stops the test on a wrong size, so front() is not called on an empty list.
  ASSERT_EQ(after->size(), 25u);
  EXPECT_EQ(after->front(), "veo-4");
  // An empty id publishes the built-in entries alone, which puts the shared state back for tests
  // that run later in the same process.
  install_video_models("");
  EXPECT_EQ(*video_models(), kBuiltinCatalogue);
}

// NONE means that no family test said yes. It also covers listed models, such as "seedance-2.0",
// which follow the general rules or have limits of their own.
enum Family { NONE, SD4, SD5, GROK, SD7, SD8, YMAN, KEIK, OMNI, CANG };

// A second yes is reported as a failure but does not end the call; the first yes in the order
// below is then returned.
Family family_of(std::string_view id) {
  // Every test is asked; more than one yes would be a fault in the tables.
  std::vector<Family> yes;
  if (is_sd4_video_model(id)) yes.push_back(SD4);
  if (is_sd5_video_model(id)) yes.push_back(SD5);
  if (is_grok_video_model(id)) yes.push_back(GROK);
  if (is_sd7_video_model(id)) yes.push_back(SD7);
  if (is_sd8_video_model(id)) yes.push_back(SD8);
  if (is_yman_video_model(id)) yes.push_back(YMAN);
  if (is_keik_video_model(id)) yes.push_back(KEIK);
  if (is_omni_v2v_model(id)) yes.push_back(OMNI);
  if (is_cang_seedance25_model(id)) yes.push_back(CANG);
  EXPECT_LE(yes.size(), 1u) << id;
  return yes.empty() ? NONE : yes.front();
}

// Membership follows whole ids, not prefixes: "sd4-seedance-2.5-480p" belongs to CANG despite its
// sd4 start, and "sd8-seedance-2.0" without its ending belongs to no family. A new id therefore
// needs a row of its own here.
TEST(VideoFamilies, EachIdBelongsToItsFamilyOnly) {
  const std::vector<std::pair<const char*, Family>> cases = {
      {"seedance-2.0-mini", NONE},
      {"sd4-seedance-2.0-mini", SD4},
      {"seedance-2.0-fast", NONE},
      {"sd4-seedance-2.0-fast", SD4},
      {"sd5-seedance-2.0-fast", SD5},
      {"seedance-2.0", NONE},
      {"sd5-seedance-2.0", SD5},
      {"minimax-h3-2k", NONE},
      {"grok-video", GROK},
      {"grok-video-1.5", GROK},
      {"sd7-seedance-2.0-720p", SD7},
      {"sd7-seedance-2.0-1080p", SD7},
      {"sd8-seedance-2.0-fast", SD8},
      {"seedance2.0-900-3", YMAN},
      {"seedance2.0-900-720p", YMAN},
      {"seedance2.0-fast720p", YMAN},
      {"seedance2.0-me", YMAN},
      {"seedance2.5-9图", YMAN},
      {"seedance2.5-kl", YMAN},
      {"seedance2.0-svip-900-720p", YMAN},
      {"sd2-720p-quan", KEIK},
      {"sd2-900", KEIK},
      {"omni-v2v-no-water", OMNI},
      {"苍seedance-2.5-480p", CANG},
      {"苍seedance-2.5-720p", CANG},
      {"sd4-seedance-2.5-480p", CANG},
      {"sd4-seedance-2.5-720p", CANG},
      // Matching form: trimmed (Unicode blanks too) and lower-cased.
      {" SD8-Seedance-2.0-Fast ", SD8},
      {"Seedance2.5-KL", YMAN},
      {"\u3000grok-video\t", GROK},
      {"苍SEEDANCE-2.5-480P", CANG},
      {"SEEDANCE2.5-9图", YMAN},
      // Near misses and absent ids.
      {"", NONE},
      {"seedance-2.5-480p", NONE},
      {"grok-video-2", NONE},
      {"sd8-seedance-2.0", NONE},
      {"seedance2.0-900", NONE},
  };
  for (const auto& [id, family] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(family_of(id), family);
  }
}

// The id is first brought to its matching form and then looked up; an id without an entry comes
// back in that form. Since an API id maps to itself, applying the function twice changes nothing.
TEST(VideoFamilies, CangApiModel) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"苍seedance-2.5-480p", "sd4-seedance-2.5-480p"},
      {" 苍Seedance-2.5-720P ", "sd4-seedance-2.5-720p"},
      {"sd4-seedance-2.5-720p", "sd4-seedance-2.5-720p"},  // an API id comes back as itself
      {" Grok-Video ", "grok-video"},                       // others in their matching form
      {"", ""},
  };
  for (const auto& [id, api] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cang_seedance25_api_model(id), api);
  }
}

TEST(VideoLimits, OptionsAndReferencesPerModel) {
  const std::string wide = "16:9,9:16,1:1,21:9,3:4,4:3";
  // The same six ratios as above with the last two swapped. The comparison includes order, so the
  // two lists cannot share one string.
  const std::string s25 = "16:9,9:16,1:1,21:9,4:3,3:4";
  struct Row {
    const char* id;
    std::string resolutions;
    std::string aspects;
    // Read by passing the id alone; ReferencesByResolution covers the calls that name a
    // resolution.
    int references;  // at the default resolution
  };
  // Unknown and empty ids get the general limits: "veo-4" and "" both yield 480p and 720p, six
  // ratios and four references. The last two rows show that these lookups use the trimmed,
  // lower-cased form as well.
  const std::vector<Row> rows = {
      {"seedance-2.0-mini", "480p,720p", wide, 4},
      {"seedance-2.0-fast", "480p,720p", wide, 4},
      {"seedance-2.0", "480p,720p", wide, 4},
      {"sd4-seedance-2.0-mini", "480p,720p", wide, 4},
      {"sd4-seedance-2.0-fast", "480p,720p", wide, 4},
      {"sd5-seedance-2.0-fast", "480p,720p", wide, 9},
      {"sd5-seedance-2.0", "480p,720p", wide, 9},
      {"minimax-h3-2k", "480p,720p,2K", wide, 5},
      {"grok-video", "480p,720p", wide, 1},
      {"grok-video-1.5", "480p,720p,1080p", wide, 7},
      {"sd7-seedance-2.0-720p", "720p", wide, 5},
      {"sd7-seedance-2.0-1080p", "1080p", wide, 5},
      {"sd8-seedance-2.0-fast", "模型固定", "16:9,9:16,1:1", 9},
      {"seedance2.0-900-3", "720p", "16:9,9:16", 9},
      {"seedance2.0-900-720p", "720p", "16:9,9:16", 9},
      {"seedance2.0-fast720p", "720p", "16:9,9:16", 9},
      {"seedance2.0-me", "720p", "16:9,9:16", 9},
      {"seedance2.5-9图", "720p,1080p", "16:9,9:16", 9},
      {"seedance2.5-kl", "720p", "16:9,9:16", 30},
      {"seedance2.0-svip-900-720p", "720p", "16:9,9:16", 9},
      {"sd2-720p-quan", "模型固定", wide, 9},
      {"sd2-900", "模型固定", wide, 9},
      {"omni-v2v-no-water", "模型固定", "16:9,9:16", 2},
      {"苍seedance-2.5-480p", "480p", s25, 30},
      {"sd4-seedance-2.5-480p", "480p", s25, 30},
      {"苍seedance-2.5-720p", "720p", s25, 30},
      {"sd4-seedance-2.5-720p", "720p", s25, 30},
      {"veo-4", "480p,720p", wide, 4},
      {"", "480p,720p", wide, 4},
      {" SD8-Seedance-2.0-Fast ", "模型固定", "16:9,9:16,1:1", 9},
      {"Seedance2.5-KL", "720p", "16:9,9:16", 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(joined(video_resolution_options(r.id)), r.resolutions);
    EXPECT_EQ(joined(video_aspect_options(r.id)), r.aspects);
    EXPECT_EQ(video_max_references(r.id), r.references);
    // NormalizeAspect expects 16:9 for a ratio that is not offered, so each list has to contain
    // it, here in first place.
    EXPECT_EQ(video_aspect_options(r.id).front(), "16:9");
  }
}

// Among these rows only "grok-video-1.5" changes with the resolution: 1080p lowers its limit from
// 7 to 1, and an empty resolution keeps 7. The resolution is trimmed and compared without case
// here, unlike in NormalizeResolution. Naming one that the model does not offer leaves its limit
// alone, as with 30 for the 720p id asked at 1080p.
TEST(VideoLimits, ReferencesByResolution) {
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"grok-video-1.5", " 1080P ", 1},
      {"grok-video-1.5", "1080p", 1},
      {"grok-video-1.5", "720p", 7},
      {"grok-video-1.5", "", 7},
      {"grok-video", "1080p", 1},
      {"苍seedance-2.5-720p", "1080p", 30},
      {"seedance2.5-9图", "1080p", 9},
  };
  for (const auto& [id, resolution, expected] : cases) {
    SCOPED_TRACE(std::string(id) + " @ " + resolution);
    EXPECT_EQ(video_max_references(id, resolution), expected);
  }
}

// A resolution that is not offered, or is spelled differently, becomes the first option of that
// model. "seedance2.5-9图" offers 720p and 1080p, so 480p turns into 720p. A model with a single
// option gives that one whatever was asked.
TEST(VideoLimits, NormalizeResolution) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"minimax-h3-2k", "2K", "2K"},
      {"minimax-h3-2k", "2k", "480p"},  // compared exactly
      {"seedance-2.0", "1080p", "480p"},
      {"seedance-2.0", "720p", "720p"},
      {"seedance-2.0", "720P", "480p"},
      {"seedance-2.0", " 720p", "480p"},
      {"seedance-2.0", "", "480p"},
      {"seedance2.5-9图", "1080p", "1080p"},
      {"seedance2.5-9图", "480p", "720p"},
      {"sd8-seedance-2.0-fast", "720p", "模型固定"},
      {"omni-v2v-no-water", "模型固定", "模型固定"},
      {"sd7-seedance-2.0-1080p", "720p", "1080p"},
      {"苍seedance-2.5-480p", "720p", "480p"},
      {"苍seedance-2.5-720p", "", "720p"},
      {"grok-video-1.5", "1080p", "1080p"},
  };
  for (const auto& [id, asked, expected] : cases) {
    SCOPED_TRACE(std::string(id) + " <- " + asked);
    EXPECT_EQ(normalize_video_resolution(id, asked), expected);
  }
}

// The same rule as for resolutions, with 16:9 as the fallback. The answer depends on the model:
// 1:1 is kept for the sd8 id but replaced for the omni id, whose list lacks it.
TEST(VideoLimits, NormalizeAspect) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"omni-v2v-no-water", "1:1", "16:9"},
      {"omni-v2v-no-water", "9:16", "9:16"},
      {"seedance-2.0", " 9:16", "16:9"},  // no trimming
      {"seedance-2.0", "21:9", "21:9"},
      {"seedance-2.0", "", "16:9"},
      {"sd8-seedance-2.0-fast", "1:1", "1:1"},
      {"sd8-seedance-2.0-fast", "4:3", "16:9"},
      {"seedance2.0-me", "1:1", "16:9"},
      {"苍seedance-2.5-720p", "3:4", "3:4"},
      {"苍seedance-2.5-720p", "2:3", "16:9"},
  };
  for (const auto& [id, asked, expected] : cases) {
    SCOPED_TRACE(std::string(id) + " <- " + asked);
    EXPECT_EQ(normalize_video_aspect(id, asked), expected);
  }
}

// Two steps are checked together: the asked value is read as a whole number, with 8 when it cannot
// be read, and the number is then fitted to the model. Fitting means either the nearest of a few
// fixed lengths or a clamp to a range. For the sd8 id "abc" reads as 8, which is 3 away from 5 and
// 2 away from 10, so 10 results.
TEST(VideoLimits, NormalizeDuration) {
  struct Case {
    const char* id;
    // A JSON value, so that rows can hold numbers, text, a boolean, null, arrays and objects as a
    // request might.
    ojson asked;
    int expected;
  };
  // Infinity is unreadable and gives 8, whereas a huge finite number such as 1e300 is clamped to
  // the maximum.
  const double inf = std::numeric_limits<double>::infinity();
  // For "seedance2.5-kl" the choice turns between 22 and 23: 22 is 7 from 15 and 8 from 30, while
  // 23 is the reverse. A number's fraction is cut off, so 7.9 gives 7, but the text "7.9" is
  // unreadable and gives 8. Digits too many for an integer still count as a very large or very
  // small number, so they end at a limit instead of at 8. True reads as 1.
  const std::vector<Case> cases = {
      // sd8: nearest of 5, 10, 15.
      {"sd8-seedance-2.0-fast", 12, 10},
      {"sd8-seedance-2.0-fast", 13, 15},
      {"sd8-seedance-2.0-fast", 7, 5},
      {"sd8-seedance-2.0-fast", "abc", 10},  // 8 is read, 10 is nearest
      {" SD8-Seedance-2.0-Fast ", 100, 15},
      // yman display ids: nearest of 10, 15; the svip API id takes the general rule.
      {"seedance2.0-me", 8, 10},
      {"seedance2.0-me", 13, 15},
      {"seedance2.0-me", 12, 10},
      {"seedance2.0-900-720p", 4, 10},
      {"seedance2.0-svip-900-720p", 8, 8},
      {"seedance2.0-svip-900-720p", 20, 15},
      // seedance 2.5 yman models.
      {"seedance2.5-kl", 22, 15},
      {"seedance2.5-kl", 23, 30},
      {"seedance2.5-kl", "unreadable", 15},
      {"seedance2.5-9图", 5, 30},
      {"seedance2.5-9图", ojson(), 30},
      // Relay seedance 2.5: 4..30 at 480p, 4..29 at 720p, display or API id.
      {"苍seedance-2.5-480p", 30, 30},
      {"苍seedance-2.5-720p", 30, 29},
      {"sd4-seedance-2.5-720p", 35, 29},
      {"苍seedance-2.5-480p", 35, 30},
      {"苍seedance-2.5-480p", 2, 4},
      {"苍seedance-2.5-720p", "x", 8},
      // Ranges with their minimum.
      {"grok-video", 0, 1},
      {"grok-video-1.5", true, 1},
      {"minimax-h3-2k", 3, 5},
      {"seedance-2.0", 20, 15},
      {"seedance-2.0", "", 8},
      {"seedance-2.0", 7.9, 7},
      {"seedance-2.0", -0.5, 4},
      {"veo-4", 3, 4},
      {"veo-4", 16, 15},
      // Reading text: signed whole numbers in any script's digits, blanks around.
      {"seedance-2.0", "１０", 10},
      {"seedance-2.0", "١٠", 10},
      {"seedance-2.0", "१२", 12},
      {"seedance2.5-kl", "３０", 30},
      {"苍seedance-2.5-480p", "٢٥", 25},
      {"seedance-2.0", " 12\n", 12},
      {"seedance-2.0", "\u300012\u3000", 12},
      {"seedance-2.0", "+5", 5},
      {"seedance-2.0", "-3", 4},
      {"seedance-2.0", "1_0", 10},
      {"seedance-2.0", "7.9", 8},   // a fraction in the text is unreadable
      {"seedance-2.0", "10s", 8},   // so is a unit
      {"seedance-2.0", "10 秒", 8},
      {"seedance-2.0", "1e1", 8},
      {"seedance-2.0", "0x0A", 8},
      {"seedance-2.0", "99999999999999999999999999", 15},
      {"seedance-2.0", "-99999999999999999999999999", 4},
      {"seedance2.5-kl", "99999999999999999999999999", 30},
      // Numbers of every kind; non-finite and other JSON kinds read as 8.
      {"seedance-2.0", 1e300, 15},
      {"seedance-2.0", -1e300, 4},
      {"seedance-2.0", std::numeric_limits<unsigned long long>::max(), 15},
      {"seedance-2.0", std::numeric_limits<long long>::min(), 4},
      {"seedance-2.0", inf, 8},
      {"seedance-2.0", std::nan(""), 8},
      {"seedance-2.0", ojson(), 8},
      {"seedance-2.0", ojson::array({10}), 8},
      {"seedance-2.0", ojson::object(), 8},
  };
  for (const auto& c : cases) {
    // The JSON form keeps the quotes of a text, so a failure shows whether the number 12 or the
    // text "12" was asked.
    SCOPED_TRACE(std::string(c.id) + " <- " + c.asked.dump());
    EXPECT_EQ(normalize_video_duration(c.id, c.asked), c.expected);
  }
}

}  // namespace
}  // namespace kestrune
