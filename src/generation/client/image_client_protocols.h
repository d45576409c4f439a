#pragma once
// Where the request formats of other providers and the workflow inputs plug
// into the image client. The client owns the route, the one-submission rule and
// the transports; a request format owns the body of one provider and the
// reading of its reply. Each is registered once at start, before any worker
// thread runs:
//
// - the Gemini and Volcengine request formats of generate_from_images and
//   generate_from_text;
// - the input preparation of the custom-name and print-transfer tasks.
//
// OpenAI-kind routes have one fixed set of request formats
// (generation/openai_call.h), chosen by protocol, model family and model name.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class MultiProviderImageClient;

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
