#pragma once
// The request formats of the image client: how one task becomes provider
// traffic over an OpenAI-kind route (edits, generations, responses, the relay
// media endpoint, relay tasks with polling, ROZuza, Midjourney), over Gemini
// and over Volcengine Ark, and how every reply shape is read back.
//
// One call of MultiProviderImageClient::call_openai builds one OpenAiCall: the
// values fixed for the call (key, model, base address, protocol, output format)
// and for its one attempt (headers, endpoint addresses, size). Exactly one
// request format runs per attempt and every request goes through
// client.post_stable, so a task is submitted at most once; results of a task
// are only ever fetched by GET (polling, downloads).
//
// Everything here runs on the caller's worker thread and touches only that
// thread's request context; no lock is taken here.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "net/http.h"

namespace kestrune {

class MultiProviderImageClient;

// The values of one OpenAI-kind call and of its one attempt.
struct OpenAiCall {
  MultiProviderImageClient& client;
  const std::vector<std::filesystem::path>& image_paths;  // prepared upload copies; empty for text-to-image
  const std::string& prompt;

  // ---- Fixed for the call (prepare_openai_call) ------------------------------
  std::string api_format;  // "jpeg", "png", "webp", "gif", ...
  // "frame_count" (2..16) and "frame_duration_ms" (20..2000), each only when
  // the client sets it; empty unless api_format is "gif".
  std::vector<std::pair<std::string, long long>> gif_fields;
  std::string request_api_key;
  std::string request_model;
  std::string route_base_url;
  std::string request_protocol;
  // One note per failed endpoint try of the compatibility chain.
  std::vector<std::string> attempt_notes;

  // ---- Fixed for the attempt (prepare_openai_attempt) ------------------------
  net::Headers headers;  // "Authorization" = "Bearer <key>" only
  std::string edit_url;
  std::string gen_url;
  std::string resp_url;
  std::string media_url;
  std::string model_lower;
  std::string level;  // "1K", "2K" or "4K"
  std::string normalized_size;
  std::string base_lower;
  bool is_image_model = false;
  bool allow_responses = false;
  bool allow_media_generate = false;

  // `headers` plus "Content-Type: application/json".
  net::Headers json_headers() const;
};

// The relay host that has no responses endpoint (a substring of the lower-cased
// base address).
extern const std::string_view RESPONSES_EXCLUDED_HOST;

// ---- Spine (openai_call.cpp) ---------------------------------------------------
// The call set-up: output format and GIF fields (an unreadable GIF value fails
// here, before anything is sent), key, model, base address, protocol; the
// model catalogue of an "openai_image" route.
OpenAiCall prepare_openai_call(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                               const std::string& prompt, std::optional<std::string> api_key,
                               std::optional<std::string> model);
// Headers and endpoint addresses of the attempt.
void prepare_openai_attempt(OpenAiCall& call);
// Model, level, size and the endpoint permissions of the attempt (after the
// Midjourney rows of the dispatch).
void prepare_openai_attempt_size(OpenAiCall& call);
// The route hint of the final failure of a protocol.
std::string route_hint(std::string_view request_protocol);
// What a failure that left the attempt becomes: a pending result, or any
// failure once the request context shows a submission, passes unchanged;
// anything else becomes "OpenAI兼容模式全部尝试失败：<text>；<hint>" with the
// failure as its cause.
[[noreturn]] void finish_failed_attempt(OpenAiCall& call, std::exception_ptr failure);
// The whole call (MultiProviderImageClient::call_openai runs it).
std::string run_openai_call(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                            const std::string& prompt, std::optional<std::string> api_key,
                            std::optional<std::string> model);

// ---- Reply readers (reply_readers.cpp) ------------------------------------------
// The image of any reply shape: inline base64, data URL or a link downloaded
// with the call's base address and key; for the Midjourney family every image
// of the reply (kept in the request context's result_images), the first
// returned. Raises only the failures of the download and of the Midjourney
// reader.
std::optional<std::string> extract_any_image(OpenAiCall& call, const ojson& reply);
// "接口返回中没有图片数据: <reply>".
[[noreturn]] void raise_result_missing(const ojson& reply);
// The first result address of a finished task's reply, trimmed; "" for none.
std::string extract_result_url(const ojson& reply);

// ---- Task polling (task_polling.cpp) ---------------------------------------------
// Image bytes of a creation reply: the image it already holds, else those of
// its task, queried by GET under the query root until it ends. Never sends the
// creation request again. The run's stop and the poll deadline leave the task
// as a CompletedResultPending.
std::string poll_async_task(OpenAiCall& call, const ojson& created_payload, const std::string& create_url,
                            std::string_view context, const net::Headers& headers, std::string poll_root = {});

// ---- Branches of the attempt ----------------------------------------------------
std::string native_image_request(OpenAiCall& call);      // native_image_request.cpp
std::string compatibility_chain(OpenAiCall& call);       // compatibility_chain.cpp
std::string rozuza_image_request(OpenAiCall& call);      // rozuza_request.cpp
std::string midjourney_relay_task(OpenAiCall& call);     // midjourney_request.cpp
std::string midjourney_sync_request(OpenAiCall& call);   // midjourney_request.cpp
std::string earlier_submission_result(OpenAiCall& call); // earlier_result.cpp

// ---- Other providers ------------------------------------------------------------
// Gemini generateContent with reference images (gemini_request.cpp).
std::string call_gemini(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                        const std::string& prompt);
// Gemini Interactions text-to-image (gemini_request.cpp).
std::string call_gemini_text(MultiProviderImageClient& client, const std::string& prompt);
// Volcengine Ark image generation (volcengine_request.cpp).
std::string call_volcengine(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                            const std::string& prompt);

}  // namespace kestrune
