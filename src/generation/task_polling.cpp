/*
 * Ends every poll at once with an Error, without reading its arguments.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::string poll_async_task(OpenAiCall&, const ojson&, const std::string&, std::string_view, const net::Headers&, std::string) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
