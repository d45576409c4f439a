#pragma once
// Three small decisions of the video flow: whether a failed attempt failed for
// a final reason, whether the provider could not fetch the reference photos
// (so their links must be uploaded afresh before a new submission), and where
// a provider's reply names the finished video. Pure; any thread.
#include <exception>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

// True when the failure's message (lower-cased) holds a marker of a final
// failure: a content-policy refusal, bad request parameters, failed
// authentication or an account without credit. Everything else counts as an
// ambiguous upstream failure. Markers match as substrings, anywhere.
bool video_failure_is_non_retryable(const std::exception_ptr& failure);
bool video_failure_is_non_retryable(std::string_view message);

// True when the message holds a marker of reference photos the provider could
// not fetch by their public links.
bool video_failure_needs_reference_reupload(const std::exception_ptr& failure);
bool video_failure_needs_reference_reupload(std::string_view message);

// The address of the finished video in a reply, trimmed; "" when there is none
// or the reply is no object. Looks at the reply, its "data", "result" and
// "output" (each only when not empty-like), then at each object of a "data"
// list, and in each at "video_url", "url", "download_url" in that order: the
// first text that is not blank wins. Never throws.
std::string video_result_url(const ojson& payload);

}  // namespace kestrune
