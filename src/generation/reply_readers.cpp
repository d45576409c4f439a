/*
 * Refuses every call: the three reply readers throw an Error at once, whatever they are given.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::optional<std::string> extract_any_image(OpenAiCall&, const ojson&) { throw Error("请求格式尚未就绪"); }
void raise_result_missing(const ojson&) { throw Error("请求格式尚未就绪"); }
std::string extract_result_url(const ojson&) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
