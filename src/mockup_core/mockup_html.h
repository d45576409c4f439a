#pragma once
// Template pages: self-contained HTML pages of the "ZEZ" batch-mockup family
// that render the user's artwork onto the product photos of their inline pack
// in a background worker. `adapt_html` rewrites such a page once, so that its
// renderer runs unchanged while inputs come from the host bridge
// (host_bridge.h), every result is saved through it one at a time and in
// order, the page follows the host's theme and runs under a strict content
// security policy. Tool pages are handed to `adapt_tool`.
#include <string>
#include <string_view>

namespace kestrune::mockups {

inline constexpr const char* MSG_NOT_SELF_CONTAINED = "模板必须是自包含HTML，不支持外部脚本或iframe";
inline constexpr const char* MSG_PAGE_FORMAT = "模板页面不是当前支持的后台套图格式，请先适配该模板";
inline constexpr const char* MSG_SAVE_INTERFACE = "模板保存接口不兼容";

// The theme stylesheet: a line break, then `<style id="xw-theme">` ... `</style>`.
extern const std::string_view THEME_CSS;
// The host bridge script put into the page's own script, in this order:
// `xwFiles`, `xwSave`, the save chain and failure count, the ready handler.
// Begins and ends with a line break.
extern const std::string_view BRIDGE_JS;
// The content security policy element put right after the first "<head>".
extern const std::string_view CSP_META;

// The adapted page. `theme` is written verbatim into the html element of a
// template page. Refusals (TemplateRejection): MSG_NOT_SELF_CONTAINED,
// MSG_PAGE_FORMAT (also for a page adapted already), MSG_SAVE_INTERFACE, and
// the tool refusals of adapt_tool.
std::string adapt_html(std::string_view html, std::string_view theme = "dark");

}  // namespace kestrune::mockups
