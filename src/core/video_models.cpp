/*
 * Holds the catalogue of video models and the limits that go with each id. The rules are chains of
 * tests on the matching form of the id, where the first test that applies decides, so the order of
 * some lines matters. The option lists serve two ends: they are what a model offers, and their
 * first entry is what the normalisers fall back to. Durations take two steps, first reading any
 * JSON value as a whole number, then fitting it to the model. The catalogue is swapped as a whole
 * and has no influence on the rules.
 */
#include "core/video_models.h"

#include "core/shared_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

#include "core/text.h"

namespace kestrune {

namespace {

using Ids = std::initializer_list<std::string_view>;

// Both lists start with "16:9", the value normalize_video_aspect falls back to; they differ only
// in the order of "3:4" and "4:3".
constexpr std::array<std::string_view, 6> WIDE_ASPECTS = {"16:9", "9:16", "1:1", "21:9", "3:4", "4:3"};
constexpr std::array<std::string_view, 6> SEEDANCE25_ASPECTS = {"16:9", "9:16", "1:1", "21:9", "4:3", "3:4"};

// The duration rules only compare and clamp within a few dozen seconds, so any
// read value is first brought into a range where the arithmetic cannot overflow.
constexpr long long READ_LIMIT = 1'000'000;

// Only `model` is brought into the matching form, so the ids passed in must already be lower-case
// and trimmed, or they would never match.
bool matches_any(std::string_view model, Ids ids) {
  const std::string m = video_model_matching_form(model);
  return std::find(ids.begin(), ids.end(), m) != ids.end();
}

bool is_model(std::string_view model, std::string_view id) { return video_model_matching_form(model) == id; }

std::vector<std::string> to_strings(Ids values) { return {values.begin(), values.end()}; }

template <std::size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

// Goes through the API id, so display id and API id give the same answer. Alone it is true for any
// id ending in "-480p"; callers test is_cang_seedance25_model first.
bool is_cang_seedance25_480p(std::string_view model) {
  return text::ends_with(cang_seedance25_api_model(model), "-480p");
}

// The limits are checked before the cast, since casting a floating value outside the range of long
// long is undefined. NaN would pass both comparisons, so callers must keep it out.
long long clamp_read(long double v) {
  if (v > READ_LIMIT) return READ_LIMIT;
  if (v < -READ_LIMIT) return -READ_LIMIT;
  return static_cast<long long>(v);
}

// Text holding a signed whole number. One too long for 64 bits still counts:
// past the read limit only its sign matters.
std::optional<long long> read_whole_text(std::string_view s) {
  if (auto v = text::parse_int(s)) return clamp_read(static_cast<long double>(*v));
  if (!text::parse_float(s)) return std::nullopt;  // rejects misplaced underscores and other text
  const std::u32string u = text::to_u32(text::strip(s));
  std::size_t i = 0;
  bool negative = false;
  if (!u.empty() && (u[0] == U'+' || u[0] == U'-')) {
    negative = u[0] == U'-';
    i = 1;
  }
  if (i == u.size()) return std::nullopt;
  // Only signs, digits and underscores may remain, which turns away what parse_float also accepts,
  // such as "1e5". A run of twenty nines ends up as 1'000'000, with a minus sign as -1'000'000.
  for (; i < u.size(); ++i)
    if (u[i] != U'_' && text::digit_value(u[i]) < 0) return std::nullopt;
  return negative ? -READ_LIMIT : READ_LIMIT;
}

long long read_duration(const ojson& duration) {
  switch (duration.type()) {
    case ojson::value_t::boolean:
      return duration.get<bool>() ? 1 : 0;
    case ojson::value_t::number_integer:
      return clamp_read(static_cast<long double>(duration.get<long long>()));
    case ojson::value_t::number_unsigned:
      // Read as unsigned, because a value above the signed range would otherwise turn negative and
      // be clamped to the shortest duration instead of the longest.
      return clamp_read(static_cast<long double>(duration.get<unsigned long long>()));
    case ojson::value_t::number_float: {
      const double v = duration.get<double>();
      if (!std::isfinite(v)) return DEFAULT_VIDEO_DURATION;
      // 7.9 gives 7 and -0.5 gives 0. The same 7.9 as text is no whole number and gives 8.
      return clamp_read(std::trunc(static_cast<long double>(v)));
    }
    case ojson::value_t::string:
      return read_whole_text(duration.get_ref<const std::string&>()).value_or(DEFAULT_VIDEO_DURATION);
    default:
      return DEFAULT_VIDEO_DURATION;
  }
}

// The allowed value nearest to v; on equal distance the smaller one.
int nearest_of(long long v, std::initializer_list<int> allowed) {
  // `allowed` must not be empty, as its first entry is read at once. For 12 and {10, 15} the
  // distances are 2 and 3, so 10 wins; 13 gives 15. The lists used here have gaps of 5 and 15,
  // where whole numbers cannot tie.
  int best = *allowed.begin();
  long long best_distance = std::numeric_limits<long long>::max();
  for (int a : allowed) {
    const long long d = v > a ? v - a : a - v;
    if (d < best_distance || (d == best_distance && a < best)) {
      best = a;
      best_distance = d;
    }
  }
  return best;
}

int clamp_to(long long v, int low, int high) { return static_cast<int>(std::clamp<long long>(v, low, high)); }

SharedSnapshot<std::vector<std::string>>& catalogue_slot() {
  // Created on first use with the built-in list, so readers need no earlier install. It is never
  // freed, so threads still running at exit can go on reading it.
  static auto* slot = new SharedSnapshot<std::vector<std::string>>(
      std::make_shared<const std::vector<std::string>>(build_video_models("")));
  return *slot;
}

}  // namespace

std::vector<std::string> build_video_models(std::string_view admin_video_model) {
  std::vector<std::string> models(BUILTIN_VIDEO_MODELS.begin(), BUILTIN_VIDEO_MODELS.end());
  const std::string admin = text::strip(admin_video_model);
  // Since case counts here, "Grok-Video" is put in front as an entry of its own, although the
  // rules treat it like "grok-video".
  if (!admin.empty() && std::find(models.begin(), models.end(), admin) == models.end())
    models.insert(models.begin(), admin);
  return models;
}

// A caller keeps the list it got for as long as it holds the pointer; a later install is seen only
// by calling again.
std::shared_ptr<const std::vector<std::string>> video_models() { return catalogue_slot().load(); }

void install_video_models(std::string_view admin_video_model) {
  // Built from the built-in list and not from the current one, so a second install replaces the
  // earlier default model instead of adding to it.
  catalogue_slot().store(std::make_shared<const std::vector<std::string>>(build_video_models(admin_video_model)));
}

std::string video_model_matching_form(std::string_view model) { return text::lower(text::strip(model)); }

// Whole ids are compared, not the "sd4-" prefix: "sd4-seedance-2.5-480p" is not matched here but
// by is_cang_seedance25_model.
bool is_sd4_video_model(std::string_view model) {
  return matches_any(model, {"sd4-seedance-2.0-mini", "sd4-seedance-2.0-fast"});
}

bool is_sd5_video_model(std::string_view model) { return matches_any(model, {"sd5-seedance-2.0", "sd5-seedance-2.0-fast"}); }

bool is_grok_video_model(std::string_view model) { return matches_any(model, {"grok-video", "grok-video-1.5"}); }

bool is_sd7_video_model(std::string_view model) {
  return matches_any(model, {"sd7-seedance-2.0-720p", "sd7-seedance-2.0-1080p"});
}

bool is_sd8_video_model(std::string_view model) { return is_model(model, "sd8-seedance-2.0-fast"); }

bool is_yman_video_model(std::string_view model) {
  const std::string m = video_model_matching_form(model);
  return list_contains(YMAN_VIDEO_MODELS, m) || m == YMAN_SVIP_900_720P_MODEL;
}

bool is_keik_video_model(std::string_view model) { return matches_any(model, {"sd2-720p-quan", "sd2-900"}); }

bool is_omni_v2v_model(std::string_view model) { return is_model(model, "omni-v2v-no-water"); }

bool is_cang_seedance25_model(std::string_view model) {
  const std::string m = video_model_matching_form(model);
  for (const auto& [display_id, api_id] : CANG_SEEDANCE25_MODEL_MAP)
    if (m == display_id || m == api_id) return true;
  return false;
}

// An API id comes back unchanged, so applying this twice does no harm.
std::string cang_seedance25_api_model(std::string_view model) {
  std::string m = video_model_matching_form(model);
  if (auto api_id = find_text_pair(CANG_SEEDANCE25_MODEL_MAP, m)) return std::string(*api_id);
  return m;
}

// Every branch returns at least one entry, which normalize_video_resolution relies on, and the
// first entry is the default. A new model needs a line here only if "480p" and "720p" do not suit
// it.
std::vector<std::string> video_resolution_options(std::string_view model) {
  const std::string m = video_model_matching_form(model);
  if (is_cang_seedance25_model(m)) return to_strings({is_cang_seedance25_480p(m) ? "480p" : "720p"});
  if (m == "minimax-h3-2k") return to_strings({"480p", "720p", "2K"});
  if (m == "grok-video-1.5") return to_strings({"480p", "720p", "1080p"});
  if (m == "sd7-seedance-2.0-720p") return to_strings({"720p"});
  if (m == "sd7-seedance-2.0-1080p") return to_strings({"1080p"});
  if (is_sd8_video_model(m)) return to_strings({VIDEO_RESOLUTION_MODEL_FIXED});
  // Has to stand before the yman test: this id is in YMAN_VIDEO_MODELS too and would otherwise
  // lose "1080p".
  if (m == "seedance2.5-9图") return to_strings({"720p", "1080p"});
  if (is_yman_video_model(m)) return to_strings({"720p"});
  if (is_keik_video_model(m) || is_omni_v2v_model(m)) return to_strings({VIDEO_RESOLUTION_MODEL_FIXED});
  return to_strings({"480p", "720p"});
}

std::string normalize_video_resolution(std::string_view model, std::string_view resolution) {
  auto options = video_resolution_options(model);
  for (auto& option : options)
    if (option == resolution) return std::move(option);
  // For "minimax-h3-2k", "2K" is kept, but "2k" differs in case and gives "480p".
  return std::move(options.front());
}

std::vector<std::string> video_aspect_options(std::string_view model) {
  const std::string m = video_model_matching_form(model);
  if (is_cang_seedance25_model(m)) return to_strings(SEEDANCE25_ASPECTS);
  if (is_omni_v2v_model(m)) return to_strings({"16:9", "9:16"});
  if (is_sd8_video_model(m)) return to_strings({"16:9", "9:16", "1:1"});
  if (is_yman_video_model(m)) return to_strings({"16:9", "9:16"});
  return to_strings(WIDE_ASPECTS);
}

std::string normalize_video_aspect(std::string_view model, std::string_view aspect_ratio) {
  auto options = video_aspect_options(model);
  for (auto& option : options)
    if (option == aspect_ratio) return std::move(option);
  // "4:3" asked of a yman model gives "16:9", as those offer only "16:9" and "9:16".
  return std::move(options.front());
}

int normalize_video_duration(std::string_view model, const ojson& duration) {
  const long long v = read_duration(duration);
  const std::string m = video_model_matching_form(model);
  // The upper limit depends on the resolution in the id: asking for 40 gives 30 for the 480p model
  // and 29 for the 720p one.
  if (is_cang_seedance25_model(m)) return clamp_to(v, 4, is_cang_seedance25_480p(m) ? 30 : 29);
  // The default of 8 seconds is fitted like any other value: it is 3 away from 5 and 2 from 10, so
  // a null duration gives 10 here.
  if (is_sd8_video_model(m)) return nearest_of(v, {5, 10, 15});
  // Display ids only: the svip API id of the 900-720p model takes the general rule.
  if (m == "seedance2.0-900-3" || m == "seedance2.0-900-720p" || m == "seedance2.0-fast720p" || m == "seedance2.0-me")
    return nearest_of(v, {10, 15});
  // Fixed length: whatever was asked, the answer is 30.
  if (m == "seedance2.5-9图") return 30;
  if (m == "seedance2.5-kl") return nearest_of(v, {15, 30});
  const int minimum = m == "minimax-h3-2k" ? 5 : is_grok_video_model(m) ? 1 : 4;
  // Asking for 3 gives 5 for "minimax-h3-2k", 3 for the grok models and 4 for the others; 20 gives
  // 15 for all of them.
  return clamp_to(v, minimum, 15);
}

int video_max_references(std::string_view model, std::string_view resolution) {
  const std::string m = video_model_matching_form(model);
  // Unlike normalize_video_resolution, this ignores case and surrounding blanks, so " 1080P " also
  // brings "grok-video-1.5" down from 7 references to 1. No other model looks at the resolution.
  const std::string r = text::lower(text::strip(resolution));
  if (is_cang_seedance25_model(m)) return 30;
  if (m == "grok-video") return 1;
  if (m == "grok-video-1.5") return r == "1080p" ? 1 : 7;
  if (is_sd7_video_model(m)) return 5;
  if (is_sd8_video_model(m)) return 9;
  if (is_yman_video_model(m)) return m == "seedance2.5-kl" ? 30 : 9;
  if (is_keik_video_model(m)) return 9;
  if (is_omni_v2v_model(m)) return 2;
  if (is_sd5_video_model(m)) return 9;
  // Ids that no test above knows, an administrator's own model included, get 4.
  return m == "minimax-h3-2k" ? 5 : 4;
}

}  // namespace kestrune
