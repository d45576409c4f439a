#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::string midjourney_relay_task(OpenAiCall&) { throw Error("请求格式尚未就绪"); }
std::string midjourney_sync_request(OpenAiCall&) { throw Error("请求格式尚未就绪"); }
void set_midjourney_formats(MidjourneyFormats) { throw Error("请求格式尚未就绪"); }
MidjourneyFormats midjourney_formats() { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
