#pragma once
// The video models that the image-to-video and text-to-video modes offer, the
// provider family behind each id, and each model's limits: resolutions, aspect
// ratios, clip durations and the number of reference images. Every rule first
// brings the id into its matching form (trimmed, lower-cased), so an id typed
// with capitals and blanks around it still matches. Nothing here fails on a bad
// value: a normaliser always returns an allowed one.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/text_map.h"

namespace kestrune {

// The built-in catalogue, in display order.
inline constexpr std::array<std::string_view, 24> BUILTIN_VIDEO_MODELS = {
    "seedance-2.0-mini",
    "sd4-seedance-2.0-mini",
    "seedance-2.0-fast",
    "sd4-seedance-2.0-fast",
    "sd5-seedance-2.0-fast",
    "seedance-2.0",
    "sd5-seedance-2.0",
    "minimax-h3-2k",
    "grok-video",
    "grok-video-1.5",
    "sd7-seedance-2.0-720p",
    "sd7-seedance-2.0-1080p",
    "sd8-seedance-2.0-fast",
    "seedance2.0-900-3",
    "seedance2.0-900-720p",
    "seedance2.0-fast720p",
    "seedance2.0-me",
    "seedance2.5-9图",
    "seedance2.5-kl",
    "sd2-720p-quan",
    "sd2-900",
    "omni-v2v-no-water",
    "苍seedance-2.5-480p",
    "苍seedance-2.5-720p",
};

inline constexpr std::array<std::string_view, 6> YMAN_VIDEO_MODELS = {
    "seedance2.0-900-3", "seedance2.0-900-720p", "seedance2.0-fast720p",
    "seedance2.0-me",    "seedance2.5-9图",      "seedance2.5-kl",
};
// The id the yman relay knows "seedance2.0-900-720p" by. No catalogue lists it,
// but a finished request body carries it, so the yman test accepts it.
inline constexpr std::string_view YMAN_SVIP_900_720P_MODEL = "seedance2.0-svip-900-720p";

// Display id to API id of the seedance 2.5 models.
inline constexpr std::array<TextPair, 2> CANG_SEEDANCE25_MODEL_MAP = {{
    {"苍seedance-2.5-480p", "sd4-seedance-2.5-480p"},
    {"苍seedance-2.5-720p", "sd4-seedance-2.5-720p"},
}};

// The resolution of the models that fix their own output size.
inline constexpr std::string_view VIDEO_RESOLUTION_MODEL_FIXED = "模型固定";
// Read when an asked duration is not a whole number.
inline constexpr int DEFAULT_VIDEO_DURATION = 8;

// The catalogue with the service's published default video model in front when
// that model is set and not listed yet (exact, case-sensitive comparison).
std::vector<std::string> build_video_models(std::string_view admin_video_model);

// VIDEO_MODELS: the process-wide catalogue. It holds the built-in list until the
// start-up code installs the published default model, once, after reading the
// runtime configuration; readers always see a whole list.
std::shared_ptr<const std::vector<std::string>> video_models();
void install_video_models(std::string_view admin_video_model);

// The text every rule compares: trimmed of Unicode white space, lower-cased.
std::string video_model_matching_form(std::string_view model);

bool is_sd4_video_model(std::string_view model);
bool is_sd5_video_model(std::string_view model);
bool is_grok_video_model(std::string_view model);
bool is_sd7_video_model(std::string_view model);
bool is_sd8_video_model(std::string_view model);
bool is_yman_video_model(std::string_view model);
bool is_keik_video_model(std::string_view model);
bool is_omni_v2v_model(std::string_view model);
bool is_cang_seedance25_model(std::string_view model);

// The API id of a seedance 2.5 display id; any other id in its matching form.
std::string cang_seedance25_api_model(std::string_view model);

std::vector<std::string> video_resolution_options(std::string_view model);
// The asked resolution when it is exactly one of the model's (no trimming, no
// case folding), else the model's first.
std::string normalize_video_resolution(std::string_view model, std::string_view resolution);

std::vector<std::string> video_aspect_options(std::string_view model);
std::string normalize_video_aspect(std::string_view model, std::string_view aspect_ratio);

// The asked duration may be a whole number, a fractional number (cut toward
// zero), text holding a signed whole number in any script's digits, or anything
// else (null, a fraction or a unit in the text, a non-finite number), which
// reads as 8 seconds before the model's rule applies.
int normalize_video_duration(std::string_view model, const ojson& duration);

// The most reference images one request for the model may carry.
int video_max_references(std::string_view model, std::string_view resolution = "480p");

}  // namespace kestrune
