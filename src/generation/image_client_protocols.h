#pragma once
// Where the request formats plug into the image client. The client owns the
// route, the one-submission rule and the transports; a request format owns the
// body of one protocol or provider and the reading of its reply. Each is
// registered once at start, before any worker thread runs:
//
// - per route protocol ("openai_image", "rozuza_image", "ruruzode_async",
//   "ruruzode_tier_async", "midjourney_image"), the handler that
//   MultiProviderImageClient::call_openai hands an OpenAI-kind task to;
// - the Gemini and Volcengine request formats of generate_from_images and
//   generate_from_text;
// - the input preparation of the custom-name and print-transfer tasks.
//
// A handler sends through client.post_stable, reads results through
// client.get_stable and client.download_result_image, and after a failed
// attempt asks client.submission_terminal() before it tries anything else.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class MultiProviderImageClient;

// One OpenAI-kind task as call_openai hands it on.
struct ProtocolCall {
  const std::vector<std::filesystem::path>& image_paths;  // empty for text-to-image
  const std::string& prompt;
  std::string api_key;  // trimmed
  std::string model;    // trimmed
};

using ImageProtocolHandler = std::function<std::string(MultiProviderImageClient& client, const ProtocolCall& call)>;

// Replaces the handler of a protocol.
void register_image_protocol(std::string protocol, ImageProtocolHandler handler);
// The registered handler, else for "openai_image" basic_openai_image_request,
// else an empty function.
ImageProtocolHandler image_protocol_handler(std::string_view protocol);

// The handler "openai_image" has until its full request format is registered:
// one edit request (multipart: model, prompt, size, "image[]" files) with
// references or one generation request (JSON: model, prompt, size, n) without,
// with the route's key as a Bearer token and the model the relay's catalogue
// names; the image comes from "b64_json" or is downloaded from "url" of the
// first "data" entry. Throws "图片接口返回错误 HTTP-<status>：…" for a reply of
// 400 or above and "图片接口未返回图片数据。" for one without an image.
std::string basic_openai_image_request(MultiProviderImageClient& client, const ProtocolCall& call);

using ImagesRequestFormat =
    std::function<std::string(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                              const std::string& prompt)>;
using TextRequestFormat = std::function<std::string(MultiProviderImageClient& client, const std::string& prompt)>;

struct ProviderRequestFormats {
  ImagesRequestFormat gemini;       // "Gemini" with reference images
  TextRequestFormat gemini_text;    // "Gemini" from a prompt alone
  ImagesRequestFormat volcengine;   // "火山引擎", with or without references
};
void set_provider_request_formats(ProviderRequestFormats formats);
ProviderRequestFormats provider_request_formats();

// Upload copies of a workflow task's references in `folder`.
using InputPreparer = std::function<std::vector<std::filesystem::path>(
    const std::vector<std::filesystem::path>& image_paths, const std::filesystem::path& folder)>;

struct WorkflowInputPreparers {
  InputPreparer name_images;      // custom-name task; unset: prepare_name_images
  InputPreparer transfer_images;  // print-transfer task; unset: prepare_transfer_images
};
void set_workflow_input_preparers(WorkflowInputPreparers preparers);
WorkflowInputPreparers workflow_input_preparers();

// Exactly one image ("定制换名每条任务只能上传对应的一张SKU原图。" otherwise):
// "sku_original.png" in `folder`, upright, at most 4096 pixels on its longer side.
std::vector<std::filesystem::path> prepare_name_images(const std::vector<std::filesystem::path>& image_paths,
                                                       const std::filesystem::path& folder);
// Exactly two images, the base photo and the print artwork
// ("E-MOCKUP-INPUT：印花套图需要两张图片" otherwise): "01_base_photo.png" and
// "02_print_artwork.png" in `folder`, each upright and at most 4096 pixels on
// its longer side.
std::vector<std::filesystem::path> prepare_transfer_images(const std::vector<std::filesystem::path>& image_paths,
                                                           const std::filesystem::path& folder);

}  // namespace kestrune
