/*
 * Keeps a process-wide table of request handlers, provider formats and input preparers, and
 * supplies built-in fallbacks where none was set. Setters and getters share one mutex, and getters
 * hand out copies, so callers run what they got without holding the lock. The fallback image
 * request goes from recovery check to model discovery, one post and the reading of the reply. The
 * fallback preparers check the number of pictures, then write size-limited PNG copies into a
 * folder the caller names.
 */
#include "generation/image_client_protocols.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/atomic_json.h"
#include "core/base64_decode.h"
#include "core/json_truth.h"
#include "core/state_file_read.h"
#include "generation/image_bytes.h"
#include "generation/image_bytes_urls.h"
#include "generation/image_client.h"
#include "generation/image_client_endpoints.h"
#include "generation/result_verify.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The lock guards all three members. The map's transparent comparator lets a lookup take a
// string_view without building a string.
struct Registry {
  std::mutex lock;
  std::map<std::string, ImageProtocolHandler, std::less<>> protocols;
  ProviderRequestFormats formats;
  WorkflowInputPreparers preparers;

  static Registry& instance() {
    // Never destroyed: daemon threads may still ask while the process ends.
    static Registry* r = new Registry;
    return *r;
  }
};

constexpr std::string_view kOpenAiImageProtocol = "openai_image";
constexpr int kLongestInputSide = 4096;

// The image of the first "data" entry of a reply: its inline bytes, or the
// bytes behind its address.
std::optional<std::string> first_result(MultiProviderImageClient& client, const ojson& body,
                                        const std::string& base_url, const std::string& api_key) {
  // A reply of the wrong shape gives nullopt, not an exception, so each caller words its own
  // failure.
  if (!body.is_object()) return std::nullopt;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return std::nullopt;
  const ojson& entry = (*data)[0];
  // An empty or non-text "b64_json" falls through to "url". Text that is there but cannot be
  // decoded throws instead, even if the entry also has an address.
  if (auto b64 = entry.find("b64_json"); b64 != entry.end() && b64->is_string() && !b64->get<std::string>().empty()) {
    std::optional<std::string> bytes = base64_decode(b64->get<std::string>());
    if (!bytes) throw Error("图片接口返回的图片数据无法读取。", {.kinds = kinds_of(Kind::image_unidentified)});
    verify_result_image_bytes(*bytes);
    return bytes;
  }
  if (auto url = entry.find("url"); url != entry.end() && url->is_string() && !url->get<std::string>().empty())
    return client.download_result_image(url->get<std::string>(), base_url, api_key);
  return std::nullopt;
}

// Upright, at most kLongestInputSide on the longer side, as PNG.
fs::path upright_png_copy(const fs::path& source, const fs::path& target) {
  const std::optional<std::string> bytes = read_file_bytes(source);
  if (!bytes) throw Error("无法读取图片：" + source.filename().string(), {.kinds = kinds_of(Kind::file_not_found)});
  imaging::DecodedPicture picture = imaging::decode_image_bytes(*bytes);
  vips::VImage image = imaging::to_srgb8(picture.image);
  const int longest = std::max(image.width(), image.height());
  if (longest > kLongestInputSide) {
    // A 6000x3000 picture becomes 4096x2048. In a 10000x1 picture the short side would round to 0,
    // so the lower bound keeps it at 1.
    const double scale = static_cast<double>(kLongestInputSide) / longest;
    const int width = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
    image = imaging::resize_exact(image, width, height);
  }
  atomic_write_bytes(target, imaging::encode_png(image));
  return target;
}

}  // namespace

void register_image_protocol(std::string protocol, ImageProtocolHandler handler) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.protocols[std::move(protocol)] = std::move(handler);
}

ImageProtocolHandler image_protocol_handler(std::string_view protocol) {
  Registry& r = Registry::instance();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // An empty function stored for a protocol counts as not registered, so the fallback below
    // still applies.
    if (auto it = r.protocols.find(protocol); it != r.protocols.end() && it->second) return it->second;
  }
  if (protocol == kOpenAiImageProtocol) return basic_openai_image_request;
  return {};
}

std::string basic_openai_image_request(MultiProviderImageClient& client, const ProtocolCall& call) {
  const std::string base = client.route_base_url();
  ImageRequestContext& context = client.request_context();
  // This branch must stay ahead of discovery and posting: it ends in a return or a throw, so a
  // resumed task cannot reach post_stable.
  if (json_truthy(context.recovery)) {
    // Without a poller of its own this request form can only take a result
    // that the first submission's reply already held; it never sends again.
    auto payload = context.recovery.find("payload");
    if (payload != context.recovery.end()) {
      if (std::optional<std::string> bytes = first_result(client, *payload, base, call.api_key)) return *bytes;
    }
    throw Error("原任务结果暂不能取回，禁止重新提交生成");
  }

  const std::string model = client.discover_openai_image_model(base, call.api_key, call.model);
  net::Request request;
  request.headers = {{"Authorization", "Bearer " + call.api_key}};
  // The second value is the client's timeout but at least 180: a setting of 60 gives 180, one of
  // 600 stays 600.
  request.timeout = {30, static_cast<double>(std::max<long long>(client.timeout(), 180))};
  if (!call.image_paths.empty()) {
    request.url = choose_openai_edit_endpoint(base);
    request.form = {{"model", model, std::nullopt, "", ""},
                    {"prompt", call.prompt, std::nullopt, "", ""},
                    {"size", client.size(), std::nullopt, "", ""}};
    // The files repeat one field name, so their order in the form is the order of image_paths.
    for (const fs::path& path : call.image_paths)
      request.form.push_back({"image[]", "", path, path.filename().string(), get_mime_type(path)});
  } else {
    // An address in the thread's context wins over the one derived from the base; the edit branch
    // above does not consult it.
    request.url =
        context.generation_url.empty() ? choose_openai_generation_endpoint(base) : context.generation_url;
    request.json(ojson{{"model", model}, {"prompt", call.prompt}, {"size", client.size()}, {"n", 1}});
  }
  const ProviderResponse reply = client.post_stable(std::move(request));
  if (reply.http.status >= 400) {
    throw Error(fmt::format("图片接口返回错误 HTTP-{}：{}", reply.http.status, short_api_error(reply.http.body, 300)));
  }
  if (std::optional<std::string> bytes = first_result(client, parse_response_json(reply), base, call.api_key))
    return *bytes;
  // Reached with a status below 400 when the first entry holds neither usable inline text nor an
  // address.
  throw Error("图片接口未返回图片数据。");
}

// Replaces the whole set: a member left empty in the argument clears the one set before.
void set_provider_request_formats(ProviderRequestFormats formats) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.formats = std::move(formats);
}

ProviderRequestFormats provider_request_formats() {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.formats;
}

void set_workflow_input_preparers(WorkflowInputPreparers preparers) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.preparers = std::move(preparers);
}

WorkflowInputPreparers workflow_input_preparers() {
  Registry& r = Registry::instance();
  WorkflowInputPreparers out;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    out = r.preparers;
  }
  // Defaults go into the copy only, so the registry keeps its unset members.
  if (!out.name_images) out.name_images = prepare_name_images;
  if (!out.transfer_images) out.transfer_images = prepare_transfer_images;
  return out;
}

std::vector<fs::path> prepare_name_images(const std::vector<fs::path>& image_paths, const fs::path& folder) {
  if (image_paths.size() != 1) throw Error("定制换名每条任务只能上传对应的一张SKU原图。");
  return {upright_png_copy(image_paths[0], folder / "sku_original.png")};
}

// Position decides the role: the first path is the base photo, the second the artwork. The copies
// are made in that order, so a failure on the second leaves the first file in the folder.
std::vector<fs::path> prepare_transfer_images(const std::vector<fs::path>& image_paths, const fs::path& folder) {
  if (image_paths.size() != 2) throw Error("E-MOCKUP-INPUT：印花套图需要两张图片");
  return {upright_png_copy(image_paths[0], folder / "01_base_photo.png"),
          upright_png_copy(image_paths[1], folder / "02_print_artwork.png")};
}

}  // namespace kestrune
