#pragma once
// JSON request bodies of the two video relays whose bodies the tables fix: the
// yman relay (the models of YMAN_VIDEO_MODELS) and the relay behind the built-in
// video endpoint (the seedance 2.5 models). The builders send nothing and never
// fail: out-of-range options go through the model's normalisers. The caller
// tests the model's family first and picks the builder.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

// The id the yman relay knows the model by.
std::string yman_api_model(std::string_view model);
// Pixel size "WxH" the yman relay expects: 720 pixels on the long edge unless
// the resolution is 1080p; portrait only for "9:16".
std::string yman_video_size(std::string_view aspect_ratio, std::string_view resolution);

// Reference addresses as both bodies take them: trimmed, blanks dropped, order
// and repeats kept.
std::vector<std::string> clean_video_reference_urls(const std::vector<std::string>& reference_urls);

// `duration` takes what normalize_video_duration takes (a number, text or null).
ojson build_yman_video_payload(std::string_view model, std::string_view prompt, const ojson& duration,
                               std::string_view resolution, std::string_view aspect_ratio,
                               const std::vector<std::string>& reference_urls = {});

ojson build_cang_seedance25_payload(std::string_view model, std::string_view prompt, const ojson& duration,
                                    std::string_view aspect_ratio,
                                    const std::vector<std::string>& reference_urls = {});

// The body as posted: one line, ", " and ": " separators, non-ASCII escaped.
std::string video_request_text(const ojson& body);

}  // namespace kestrune
