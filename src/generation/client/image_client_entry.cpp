// The two generation operations: key check, input preparation, the request
// path of the provider, and the transparency the request paths do not do
// themselves, inside a task-history record per call.
#include <optional>
#include <utility>

#include "core/text.h"
#include "imaging/image_bytes_format.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_protocols.h"
#include "generation/formats/openai_call.h"
#include "imaging/transparent_png.h"
#include "imaging/upload_copy.h"
#include "records/task_tracking.h"

namespace kestrune {

namespace {

constexpr std::size_t kRouteReferenceLimit = 9;
constexpr std::size_t kMidjourneyReferenceLimit = 5;

[[noreturn]] void unsupported(const std::string& provider) { throw Error("不支持的接口类型：" + provider); }

// A format registered for the provider (tests, later formats) stands in for
// the built-in request of that provider.
ImagesRequestFormat images_format(ImagesRequestFormat registered, ImagesRequestFormat built_in) {
  return registered ? std::move(registered) : std::move(built_in);
}

TextRequestFormat text_format(TextRequestFormat registered, TextRequestFormat built_in) {
  return registered ? std::move(registered) : std::move(built_in);
}

}  // namespace

std::string MultiProviderImageClient::generate_from_images(const std::vector<std::filesystem::path>& image_paths,
                                                           const std::string& prompt) {
  return tracked(*this, [&]() -> std::string {
    const JournalSettledAtExit settle_at_end{request_context()};
    reset_submission();
    if (api_key_.empty() && !provider_uses_image_route(provider_)) throw Error("请先填写 API Key。");
    std::vector<std::filesystem::path> uploads = image_paths;
    if (provider_uses_image_route(provider_) && uploads.size() > kRouteReferenceLimit)
      uploads.resize(kRouteReferenceLimit);
    const bool midjourney = model_family() == MIDJOURNEY_FAMILY;
    if (midjourney && uploads.size() > kMidjourneyReferenceLimit) throw Error("Midjourney最多5张参考图。");

    // Workflow inputs are made for this request alone; ordinary references are
    // copied once for all the tasks of the run that send them. Either way a
    // file that is no picture refuses the task before anything is sent.
    std::optional<UploadFolder> folder;
    UploadCopyCache::Held copies;
    if (midjourney) require_pictures(uploads);
    if (!uploads.empty() && !midjourney) {
      const ImageRequestContext& context = request_context();
      if (context.custom_name || context.print_transfer) {
        folder.emplace();
        const WorkflowInputPreparers preparers = workflow_input_preparers();
        uploads = context.custom_name ? preparers.name_images(uploads, folder->path())
                                      : preparers.transfer_images(uploads, folder->path());
      } else {
        uploads = upload_copies_->prepare(uploads, copies);
      }
    }

    const bool transparent = background_ == BACKGROUND_TRANSPARENT && text::lower(output_format_) != "gif";
    const std::string request_prompt = transparent ? transparent_background_prompt(prompt) : prompt;
    std::string result;
    if (provider_uses_image_route(provider_)) {
      result = call_openai_with_failover(uploads, request_prompt);
    } else if (provider_ == "Gemini") {
      result = images_format(provider_request_formats().gemini, call_gemini)(*this, uploads, request_prompt);
    } else if (provider_ == "火山引擎") {
      result = images_format(provider_request_formats().volcengine, call_volcengine)(*this, uploads, request_prompt);
    } else {
      unsupported(provider_);
    }
    // Two returns, so the plain result is moved out rather than copied.
    if (transparent) return ensure_transparent_png_bytes(result);
    return result;
  });
}

std::string MultiProviderImageClient::generate_from_text(const std::string& prompt) {
  return tracked(*this, [&]() -> std::string {
    const JournalSettledAtExit settle_at_end{request_context()};
    reset_submission();
    if (api_key_.empty() && !provider_uses_image_route(provider_)) throw Error("请先填写 API Key。");
    const bool transparent = background_ == BACKGROUND_TRANSPARENT && text::lower(output_format_) != "gif";
    const std::string request_prompt = transparent ? transparent_background_prompt(prompt) : prompt;
    std::string result;
    if (provider_uses_image_route(provider_)) {
      result = call_openai_with_failover({}, request_prompt);
    } else if (provider_ == "Gemini") {
      result = text_format(provider_request_formats().gemini_text, call_gemini_text)(*this, request_prompt);
    } else if (provider_ == "火山引擎") {
      result = images_format(provider_request_formats().volcengine, call_volcengine)(*this, {}, request_prompt);
    } else {
      unsupported(provider_);
    }
    // Two returns, so the plain result is moved out rather than copied.
    if (transparent) return ensure_transparent_png_bytes(result);
    return result;
  });
}

}  // namespace kestrune
