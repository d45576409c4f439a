/*
 * Throws an Error on each call and builds no request.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::string rozuza_image_request(OpenAiCall&) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
