#pragma once
// The page as the template host shows it in this run. `adapt_html` rewrites a
// page once, when it is packaged; `runtime_html` runs every time a page is
// shown: one theme attribute on the html element, fresh copies of the theme
// stylesheet and of the embedded-view layout fixes, no browser-tab hint,
// lighter scene previews and the save reliability patch. Every block it adds
// is first removed wherever it stands, so running it over its own result
// changes nothing but the theme.
#include <string>
#include <string_view>

namespace kestrune::mockups {

// Layout fixes for the embedded view: `<style id="xw-runtime-fix">` ...
// `</style>`, no line break around it.
extern const std::string_view RUNTIME_CSS;

// The prepared page; "light" selects the light theme, anything else the dark
// one. Tool pages get only their own theme step. Fails (TemplateRejection)
// only where apply_reliability does.
std::string runtime_html(std::string_view html, std::string_view theme = "dark");

}  // namespace kestrune::mockups
