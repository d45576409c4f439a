// The compatibility chain: the request format of OpenAI-compatible services
// and relays whose image models have no dedicated format. It knows five ways to
// ask for an image (the relay media endpoint, a multipart edit, a JSON edit with
// data URLs, a plain generation and the responses API) and tries them in that
// order. A way that fails before anything was sent leaves a note and hands over
// to the next; once one request has gone out, the single-submission transport
// refuses every further send and its failure ends the chain, so a task reaches
// the provider at most once.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "generation/formats/compatibility_bodies.h"
#include "imaging/image_bytes_urls.h"
#include "generation/client/image_client.h"
#include "generation/formats/openai_call.h"
#include "generation/client/provider_errors.h"
#include "generation/formats/request_parts.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// One way of asking: the label its reply is read under and the prefix of its
// note.
struct Step {
  std::string_view label;
  std::string_view note_prefix;
};

constexpr Step MEDIA_STEP{"media/generate", "media/generate失败 -> "};
constexpr Step MULTIPART_EDIT_STEP{"multipart图片编辑", "multipart编辑失败 -> "};
constexpr Step JSON_EDIT_STEP{"JSON图片编辑", "JSON编辑失败 -> "};
constexpr Step GENERATION_STEP{"文生图", "文生图失败 -> "};
constexpr Step RESPONSES_STEP{"responses兼容", "responses兼容失败 -> "};

constexpr std::string_view RESPONSES_SKIPPED_NOTE =
    "已跳过responses：gpt-image系列请走/v1/images/edits或/v1/images/generations，不支持/v1/responses。";
// The media endpoint takes references only as public addresses. Without one
// for every reference it would make the image from the prompt alone and spend
// the task's one submission on it, so the references go to the edit instead.
constexpr std::string_view MEDIA_SKIPPED_NOTE =
    "已跳过media/generate：参考图没有公网可访问URL（未找到同名 .url/.txt 映射文件），改用图片编辑接口上传参考图。";

constexpr std::size_t KEPT_NOTES = 5;

// The members every JSON body of the chain starts with.
ojson base_body(const OpenAiCall& call, std::string_view prompt_key) {
  ojson body = ojson::object();
  body["model"] = call.client.model();
  body[std::string(prompt_key)] = call.prompt;
  body["size"] = call.normalized_size;
  body["quality"] = call.client.quality();
  body["output_format"] = call.api_format;
  body["n"] = 1;
  return body;
}

ojson data_url_images(const OpenAiCall& call) {
  ojson images = ojson::array();
  for (const fs::path& path : call.image_paths) images.push_back(ojson{{"image_url", image_to_data_url(path)}});
  return images;
}

}  // namespace

std::vector<ojson> media_generate_bodies(const OpenAiCall& call, const std::vector<std::string>& public_urls) {
  std::vector<ojson> bodies;
  if (!public_urls.empty()) {
    ojson a = base_body(call, "prompt");
    ojson images = ojson::array();
    for (const std::string& url : public_urls) images.push_back(ojson{{"image_url", url}});
    a["images"] = std::move(images);
    bodies.push_back(std::move(a));

    ojson b = base_body(call, "prompt");
    b["image_url"] = public_urls.front();
    bodies.push_back(std::move(b));

    ojson c = base_body(call, "input");
    c["images"] = public_urls;
    bodies.push_back(std::move(c));
  }
  bodies.push_back(base_body(call, "prompt"));
  // Members that would tell the media endpoint nothing are left out.
  for (ojson& body : bodies) {
    for (auto it = body.begin(); it != body.end();) {
      const ojson& v = it.value();
      const bool empty =
          v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
      it = empty ? body.erase(it) : std::next(it);
    }
  }
  return bodies;
}

std::vector<net::FormPart> compatibility_edit_fields(const OpenAiCall& call) {
  return {{"model", call.client.model(), std::nullopt, "", ""},
          {"prompt", call.prompt, std::nullopt, "", ""},
          {"n", "1", std::nullopt, "", ""},
          {"size", call.normalized_size, std::nullopt, "", ""},
          {"quality", call.client.quality(), std::nullopt, "", ""}};
}

ojson compatibility_json_edit_body(const OpenAiCall& call) {
  ojson body = base_body(call, "prompt");
  body["images"] = data_url_images(call);
  return body;
}

ojson compatibility_generation_body(const OpenAiCall& call) { return base_body(call, "prompt"); }

ojson compatibility_responses_body(const OpenAiCall& call) {
  ojson content = ojson::array();
  content.push_back(ojson{{"type", "input_text"}, {"text", call.prompt}});
  for (ojson& image : data_url_images(call))
    content.push_back(ojson{{"type", "input_image"}, {"image_url", std::move(image["image_url"])}});
  ojson input = ojson::array();
  input.push_back(ojson{{"role", "user"}, {"content", std::move(content)}});
  ojson body = ojson::object();
  body["model"] = call.client.model();
  body["input"] = std::move(input);
  body["tools"] = ojson::array({ojson{{"type", "image_generation"}}});
  return body;
}

namespace {

using Image = std::optional<std::string>;

ProviderResponse post_json(OpenAiCall& call, const std::string& url, const ojson& body) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = call.json_headers();
  request.timeout = client_request_timeouts(call.client);
  request.json(body);
  return call.client.post_stable(std::move(request));
}

// The image of a reply below 400 (a reply without one fails); a note and no
// image for a reply of 400 and above.
Image read_reply(OpenAiCall& call, const ProviderResponse& resp, const Step& step) {
  if (resp.http.status < 400) {
    const ojson parsed = parse_response_json(resp, step.label);
    Image image = extract_any_image(call, parsed);
    if (image && !image->empty()) return image;
    raise_result_missing(parsed);
  }
  call.attempt_notes.push_back(std::string(step.note_prefix) + short_api_error(resp.http.body));
  return std::nullopt;
}

// Runs one step. A failure once the task counts as submitted (or a pending
// result) leaves the chain unchanged; any other failure becomes the step's
// note and the chain goes on.
template <class Body>
Image guarded(OpenAiCall& call, const Step& step, Body&& body) {
  try {
    return body();
  } catch (const CompletedResultPending&) {
    throw;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (call.client.submission_terminal()) std::rethrow_exception(failure);
    call.attempt_notes.push_back(std::string(step.note_prefix) + short_api_error(failure));
    return std::nullopt;
  }
}

bool every_reference_has_public_url(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths)
    if (read_public_url_for_image(path).empty()) return false;
  return true;
}

Image media_step(OpenAiCall& call) {
  // A body answered 400 or above leaves a note and the next body goes; after
  // the first answered body the transport refuses every further send, which
  // ends the chain.
  return guarded(call, MEDIA_STEP, [&]() -> Image {
    if (!call.image_paths.empty() && !every_reference_has_public_url(call.image_paths)) {
      call.client.log_route(MEDIA_SKIPPED_NOTE);
      call.attempt_notes.emplace_back(MEDIA_SKIPPED_NOTE);
      return std::nullopt;
    }
    for (const ojson& payload : media_generate_bodies(call, public_urls_for_images(call.image_paths))) {
      if (Image image = read_reply(call, post_json(call, call.media_url, payload), MEDIA_STEP)) return image;
    }
    return std::nullopt;
  });
}

Image multipart_edit_step(OpenAiCall& call) {
  return guarded(call, MULTIPART_EDIT_STEP, [&]() -> Image {
    OpenedReferences opened(call.image_paths, "image");
    net::Request request;
    request.method = "POST";
    request.url = call.edit_url;
    request.headers = call.headers;
    request.timeout = client_request_timeouts(call.client);
    request.form = compatibility_edit_fields(call);
    request.form.insert(request.form.end(), opened.parts().begin(), opened.parts().end());
    const ProviderResponse resp = call.client.post_stable(std::move(request));
    opened.close();
    return read_reply(call, resp, MULTIPART_EDIT_STEP);
  });
}

Image json_edit_step(OpenAiCall& call) {
  return guarded(call, JSON_EDIT_STEP, [&]() -> Image {
    return read_reply(call, post_json(call, call.edit_url, compatibility_json_edit_body(call)), JSON_EDIT_STEP);
  });
}

Image generation_step(OpenAiCall& call) {
  return guarded(call, GENERATION_STEP, [&]() -> Image {
    return read_reply(call, post_json(call, call.gen_url, compatibility_generation_body(call)), GENERATION_STEP);
  });
}

Image responses_step(OpenAiCall& call) {
  if (!call.allow_responses) {
    call.attempt_notes.emplace_back(RESPONSES_SKIPPED_NOTE);
    return std::nullopt;
  }
  return guarded(call, RESPONSES_STEP, [&]() -> Image {
    return read_reply(call, post_json(call, call.resp_url, compatibility_responses_body(call)), RESPONSES_STEP);
  });
}

std::string last_notes(const std::vector<std::string>& notes) {
  const std::size_t first = notes.size() > KEPT_NOTES ? notes.size() - KEPT_NOTES : 0;
  return text::join(std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(first), notes.end()), "；");
}

}  // namespace

std::string compatibility_chain(OpenAiCall& call) {
  if (call.allow_media_generate) {
    if (Image image = media_step(call)) return std::move(*image);
  }
  if (!call.image_paths.empty()) {
    if (Image image = multipart_edit_step(call)) return std::move(*image);
    if (Image image = json_edit_step(call)) return std::move(*image);
  }
  if (Image image = generation_step(call)) return std::move(*image);
  if (Image image = responses_step(call)) return std::move(*image);
  throw Error(last_notes(call.attempt_notes));
}

}  // namespace kestrune
