/*
 * Ends every call by throwing an Error with fixed text, reading no argument.
 */
#include "generation/openai_call.h"

#include "core/error.h"

namespace kestrune {

std::string call_volcengine(MultiProviderImageClient&, const std::vector<std::filesystem::path>&, const std::string&) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
