/*
 * Each function here throws Error with the same fixed message before it looks at its arguments, so
 * callers get an exception and never a result.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

const std::string_view RESPONSES_EXCLUDED_HOST = "";

net::Headers OpenAiCall::json_headers() const { throw Error("请求格式尚未就绪"); }
OpenAiCall prepare_openai_call(MultiProviderImageClient&, const std::vector<std::filesystem::path>&, const std::string&, std::optional<std::string>, std::optional<std::string>) { throw Error("请求格式尚未就绪"); }
void prepare_openai_attempt(OpenAiCall&) { throw Error("请求格式尚未就绪"); }
void prepare_openai_attempt_size(OpenAiCall&) { throw Error("请求格式尚未就绪"); }
std::string route_hint(std::string_view) { throw Error("请求格式尚未就绪"); }
// What leaves here is this Error, not the exception handed in.
void finish_failed_attempt(OpenAiCall&, std::exception_ptr) { throw Error("请求格式尚未就绪"); }
std::string run_openai_call(MultiProviderImageClient&, const std::vector<std::filesystem::path>&, const std::string&, std::optional<std::string>, std::optional<std::string>) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
