/*
 * Builds the JSON requests of a batch from a prompt and its reference images. Encoding and
 * building are separate steps: encode_references turns files into data URLs, and both builders
 * take the finished references, so one encoding can serve many requests. The OpenAI-style body
 * carries the data URL whole, while the Gemini request carries the MIME type and the base64 part
 * cut back out of that URL. The overloads that take paths encode first and then forward, keeping
 * nothing between calls.
 */
#include "batch/provider_jobs/batch_requests.h"

#include <utility>

#include "generation/sizes/image_client_sizes.h"
#include "imaging/image_bytes_format.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune::batch {

namespace {

// Used both to build the data URL and to cut it apart, so the two stay in step.
constexpr std::string_view BASE64_MARK = ";base64,";

}  // namespace

// The view points into `data_url` and is valid only while that string lives unchanged. In
// "data:image/png;base64,AAAA" the mark stands at 14 and is 8 long, so the view starts at 22;
// without the mark it is empty.
std::string_view EncodedReference::base64() const {
  const std::string_view url = data_url;
  const std::size_t at = url.find(BASE64_MARK);
  return at == std::string_view::npos ? std::string_view() : url.substr(at + BASE64_MARK.size());
}

std::vector<EncodedReference> encode_references(const std::vector<fs::path>& image_paths) {
  std::vector<EncodedReference> encoded;
  encoded.reserve(image_paths.size());
  for (const fs::path& path : image_paths) {
    EncodedReference reference;
    reference.mime_type = get_mime_type(path);
    const std::string bytes = read_image_file(path);
    std::string base64 = base64_encode(bytes);
    // The 5 is the length of "data:". For image/png with 4 base64 characters this reserves 5 + 9 +
    // 8 + 4 = 26, the exact length, so a large image is not copied again while appending.
    reference.data_url.reserve(5 + reference.mime_type.size() + BASE64_MARK.size() + base64.size());
    reference.data_url.append("data:").append(reference.mime_type).append(BASE64_MARK).append(base64);
    encoded.push_back(std::move(reference));
  }
  return encoded;
}

ojson gemini_request_for_batch(const std::vector<EncodedReference>& references, std::string_view prompt) {
  ojson parts = ojson::array();
  parts.push_back(ojson{{"text", std::string(prompt)}});
  for (const EncodedReference& reference : references) {
    ojson inline_data = ojson::object();
    inline_data["mime_type"] = reference.mime_type;
    inline_data["data"] = std::string(reference.base64());
    parts.push_back(ojson{{"inline_data", std::move(inline_data)}});
  }
  ojson content = ojson::object();
  content["role"] = "user";
  content["parts"] = std::move(parts);
  ojson request = ojson::object();
  request["contents"] = ojson::array({std::move(content)});
  request["generationConfig"] = ojson{{"responseModalities", ojson::array({"TEXT", "IMAGE"})}};
  return request;
}

ojson gemini_request_for_batch(const std::vector<fs::path>& image_paths, std::string_view prompt) {
  return gemini_request_for_batch(encode_references(image_paths), prompt);
}

ojson openai_request_for_batch(const std::vector<EncodedReference>& references, std::string_view prompt,
                               std::string_view model, std::string_view size, std::string_view quality,
                               std::string_view output_format, std::string_view background) {
  const std::string mode = normalize_image_background(background);
  // Prompt, format and `background` all follow the normalized mode, so they cannot disagree within
  // one body.
  const bool transparent = mode == BACKGROUND_TRANSPARENT;
  ojson body = ojson::object();
  body["model"] = std::string(model);
  body["prompt"] = transparent ? transparent_background_prompt(prompt) : std::string(prompt);
  body["size"] = normalize_openai_image_size(size);
  body["quality"] = quality.empty() ? std::string("high") : std::string(quality);
  body["output_format"] = ui_format_to_api_and_ext(transparent ? std::string_view("png") : output_format).first;
  body["background"] = mode;
  body["n"] = 1;
  // The flag given to input_line has to match this test, since it picks the edits endpoint for
  // requests with references.
  if (!references.empty()) {
    ojson images = ojson::array();
    for (const EncodedReference& reference : references) images.push_back(ojson{{"image_url", reference.data_url}});
    body["images"] = std::move(images);
  }
  return body;
}

ojson openai_request_for_batch(const std::vector<fs::path>& image_paths, std::string_view prompt,
                               std::string_view model, std::string_view size, std::string_view quality,
                               std::string_view output_format, std::string_view background) {
  return openai_request_for_batch(encode_references(image_paths), prompt, model, size, quality, output_format,
                                  background);
}

}  // namespace kestrune::batch
