/*
 * Throws an Error on every call, without reading the OpenAiCall.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::string earlier_submission_result(OpenAiCall&) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
