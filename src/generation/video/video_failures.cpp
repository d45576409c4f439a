/*
 * Reads meaning out of a video provider's error messages and replies. The two failure questions
 * share one substring search over different marker tables, and their exception overloads first
 * turn the exception into text. The result lookup gathers the places where an address may stand,
 * in order of preference, and returns the first usable one.
 */
#include "generation/video/video_failures.h"

#include <array>
#include <vector>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/text.h"

namespace kestrune {

namespace {

// Markers must be lower case, since only the message is lowered. The size must match the list: a
// spare slot would be an empty view, which is found in every message and would make every failure
// final.
constexpr std::array<std::string_view, 21> kFinalMarkers = {
    // content policy
    "content_policy_violation", "moderation_blocked", "safety_blocked", "因内容政策拒绝", "明确违反内容政策",
    "敏感内容被拒绝",
    // request parameters
    "http 400", "invalid_request", "unsupported", "not supported", "invalid image", "invalid_image",
    "invalid duration", "invalid resolution", "invalid aspect",
    // authentication
    "http 401", "http 403", "invalid token", "unauthorized",
    // an account without credit
    "insufficient", "余额不足"};

constexpr std::array<std::string_view, 10> kReuploadMarkers = {
    "参考图上传失败", "参考图片上传失败", "参考图下载失败", "参考图片下载失败", "reference image upload failed",
    "failed to fetch reference image", "failed to download reference image",
    "reference image is not publicly accessible", "链接须 https 公网可访问", "公网不可访问"};

template <std::size_t N>
bool holds_marker(std::string_view message, const std::array<std::string_view, N>& markers) {
  const std::string lowered = text::lower(message);
  for (std::string_view marker : markers)
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

// A member that counts as given (present and not empty-like), else null.
const ojson* given_member(const ojson& payload, const char* key) {
  // The returned pointer refers into the payload, so it is valid only while the payload lives
  // unchanged.
  auto it = payload.find(key);
  return it != payload.end() && json_truthy(*it) ? &*it : nullptr;
}

}  // namespace

bool video_failure_is_non_retryable(std::string_view message) { return holds_marker(message, kFinalMarkers); }

bool video_failure_is_non_retryable(const std::exception_ptr& failure) {
  return video_failure_is_non_retryable(failure_text(failure));
}

bool video_failure_needs_reference_reupload(std::string_view message) {
  return holds_marker(message, kReuploadMarkers);
}

bool video_failure_needs_reference_reupload(const std::exception_ptr& failure) {
  return video_failure_needs_reference_reupload(failure_text(failure));
}

std::string video_result_url(const ojson& payload) {
  if (!payload.is_object()) return {};
  // Order decides which address wins: an address on the reply itself beats one nested in it.
  std::vector<const ojson*> candidates{&payload};
  const ojson* data = given_member(payload, "data");
  for (const ojson* level : {data, given_member(payload, "result"), given_member(payload, "output")})
    if (level) candidates.push_back(level);
  // A list under "data" is also a candidate itself, but the object test below skips it; its
  // elements come after "result" and "output".
  if (data && data->is_array())
    for (const ojson& element : *data) candidates.push_back(&element);
  for (const ojson* candidate : candidates) {
    if (!candidate->is_object()) continue;
    for (const char* key : {"video_url", "url", "download_url"}) {
      auto it = candidate->find(key);
      // A null or a number under one key does not end the search; the next key is tried.
      if (it == candidate->end() || !it->is_string()) continue;
      std::string address = text::strip(it->get_ref<const std::string&>());
      if (!address.empty()) return address;
    }
  }
  return {};
}

}  // namespace kestrune
