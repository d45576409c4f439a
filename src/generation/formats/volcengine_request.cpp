// Volcengine Ark image generation: one JSON request to the configured address
// with the key as a Bearer token; the image comes back as base64 text or as a
// link on the reply's first "data" entry.
//
// Reference images travel in the "image" member, as Ark's image-to-image
// models take them: one data URL as text, several as an array. A task whose
// references the model cannot take (a text-to-image-only model, or more
// references than the model accepts) is refused before anything is sent, so
// that a prompt-only request never spends the task's one submission.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "imaging/image_bytes_urls.h"
#include "generation/client/image_client.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/provider_request_common.h"

namespace kestrune {

namespace {

constexpr std::string_view kVolcengine = "火山引擎";
// Seedream takes up to fourteen references; SeedEdit ("i2i" models) one.
constexpr std::size_t kSeedreamReferenceLimit = 14;
constexpr std::size_t kSingleReferenceLimit = 1;

// The references of a task as the model takes them, or a refusal.
std::optional<ojson> reference_member(const std::string& model,
                                      const std::vector<std::filesystem::path>& image_paths) {
  if (image_paths.empty()) return std::nullopt;
  const std::string lowered = text::lower(model);
  if (text::contains(lowered, "t2i")) {
    throw Error(fmt::format("火山引擎模型 {} 只支持文生图，不能使用参考图。请换用支持参考图的模型（如 doubao-seedream "
                            "系列）或去掉参考图后再生成。",
                            model));
  }
  const std::size_t limit = text::contains(lowered, "i2i") ? kSingleReferenceLimit : kSeedreamReferenceLimit;
  if (image_paths.size() > limit) {
    throw Error(fmt::format("火山引擎模型 {} 最多支持{}张参考图，本任务有{}张。请减少参考图后再生成。", model, limit,
                            image_paths.size()));
  }
  if (image_paths.size() == 1) return ojson(image_to_data_url(image_paths.front()));
  ojson images = ojson::array();
  for (const std::filesystem::path& path : image_paths) images.push_back(image_to_data_url(path));
  return images;
}

ojson ark_body(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
               const std::string& prompt) {
  ojson body{{"model", client.model()}, {"prompt", prompt}};
  if (std::optional<ojson> images = reference_member(client.model(), image_paths)) body["image"] = std::move(*images);
  body["size"] = client.size();
  body["response_format"] = "b64_json";
  body["n"] = 1;
  body["quality"] = client.quality();
  return body;
}

[[noreturn]] void no_image(const ojson& reply) { throw Error("火山引擎返回中没有图片数据: " + reply_text(reply)); }

// A member that is there and not null.
const ojson* present(const ojson& entry, std::string_view name) {
  auto it = entry.find(name);
  return it == entry.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string call_volcengine(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                            const std::string& prompt) {
  return run_single_request(client, [&]() -> std::string {
    net::Request request;
    request.url = client.base_url();
    request.headers = {{"Authorization", "Bearer " + client.api_key()}, {"Content-Type", "application/json"}};
    request.timeout = client_request_timeouts(client);
    request.json(ark_body(client, image_paths, prompt));

    const ProviderResponse reply = client.post_stable(std::move(request));
    if (reply.http.status >= 400)
      throw Error(fmt::format("火山引擎接口错误 HTTP {}: {}", reply.http.status, http_error_detail(reply.http)));
    const ojson parsed = parse_response_json(reply, kVolcengine);
    if (!parsed.is_object()) no_image(parsed);

    // Only the first entry counts; a reply without "data" reads as one empty entry.
    ojson first = ojson::object();
    if (auto data = parsed.find("data"); data != parsed.end()) {
      if (!data->is_array() || data->empty() || !data->front().is_object()) no_image(parsed);
      first = data->front();
    }
    if (const ojson* b64 = present(first, "b64_json")) {
      if (!b64->is_string()) throw Error("火山引擎返回的图片数据不是有效的base64文本");
      std::string bytes = decode_inline_image(b64->get<std::string>(), kVolcengine);
      if (bytes.empty()) no_image(parsed);
      return bytes;
    }
    if (const ojson* url = present(first, "url")) {
      if (!url->is_string() || text::strip(url->get<std::string>()).empty()) no_image(parsed);
      return client.download_result_image(url->get<std::string>(), client.base_url(), client.api_key());
    }
    no_image(parsed);
  });
}

}  // namespace kestrune
