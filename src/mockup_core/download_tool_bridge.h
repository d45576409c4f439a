#pragma once
// Offline tool pages: single HTML pages that convert the user's images
// without any network. Only the single-line conversion tool "singleline-v1"
// is supported; its page is rewritten to read inputs and save every produced
// file through the host bridge (host_bridge.h) and to follow the host's theme.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::mockups {

namespace download_tool_bridge {

// A page is a tool page exactly when it carries this element.
inline constexpr std::string_view MARKER = R"(<meta name="qvrn-download-tool" content="singleline-v1">)";
// The tool theme stylesheet, `<style id="xw-tool-theme">` ... `</style>`.
extern const std::string_view CSS;
// The tool bridge script element, inserted before every "</html>".
extern const std::string_view BRIDGE;

}  // namespace download_tool_bridge

// Set by the tool bridge; its presence marks a page adapted already.
inline constexpr std::string_view TOOL_READY_FLAG = "XWDownloadToolReady";

inline constexpr const char* MSG_TOOL_OFFLINE = "工具必须离线自包含";
inline constexpr const char* MSG_TOOL_FORMAT = "单线工具格式不兼容";

// Nothing when the page is no tool page; otherwise the page adapted once:
// `download` rerouted to the host bridge, the bridge script in, then the
// theme of `runtime_tool`. Adapting an adapted page changes only its theme.
// Refusals are TemplateRejection with MSG_TOOL_OFFLINE or MSG_TOOL_FORMAT.
std::optional<std::string> adapt_tool(std::string_view html, std::string_view theme = "dark");

// The per-run theme step: a fresh tool stylesheet before the first "</head>"
// and the html element's theme attribute ("light" only for exactly "light").
// Running it over its own result changes nothing.
std::string runtime_tool(std::string_view html, std::string_view theme);

}  // namespace kestrune::mockups
