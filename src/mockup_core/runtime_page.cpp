/*
 * Turns a stored template page into the text shown in the host. Tool pages branch off at once to
 * `runtime_tool`; other pages are copied into one string that the steps edit in turn. Style blocks
 * left by an earlier run are taken out first, then come the theme attribute, the tab hints, the
 * preview swaps in the script and the reliability patch. Fresh styles go in last, since the
 * removal would otherwise take them out again.
 */
#include "mockup_core/runtime_page.h"

#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_reliability.h"
#include "mockup_core/page_text.h"
#include "core/text.h"

namespace kestrune::mockups {

// The id in the first tag must stay the one `runtime_html` removes by, or copies with older text
// would pile up in the page. The !important marks let these rules win over the page's own ordinary
// ones wherever those stand, and a second value in var() serves when the theme sets no such
// variable.
const std::string_view RUNTIME_CSS =
    "<style id=\"xw-runtime-fix\">"
    "html,body{margin:0!important;width:100%!important;min-width:0!important;overflow-x:hidden!important;"
    "overscroll-behavior:none}"
    "*{box-sizing:border-box;-webkit-app-region:no-drag!important}"
    "main{width:100%!important;max-width:100%!important;margin:12px 0!important;"
    "grid-template-columns:minmax(220px,300px) minmax(0,1fr)!important}"
    "body>header{display:none!important}"
    "main>*{min-width:0!important}"
    ".scenes{display:grid!important;grid-template-columns:repeat(3,minmax(0,1fr))!important;gap:16px!important;"
    "overflow:visible!important;max-width:100%}"
    ".scene{min-width:0!important}"
    ".scene img{display:block;width:100%!important;aspect-ratio:1;object-fit:contain}"
    ":root[data-xw-theme=dark] .drop,:root[data-xw-theme=dark] .dropzone,:root[data-xw-theme=dark] .inputPicker,"
    ":root[data-xw-theme=dark] .how,:root[data-xw-theme=dark] .tag,:root[data-xw-theme=dark] .pick,"
    ":root[data-xw-theme=dark] textarea,:root[data-xw-theme=dark] pre{"
    "background:var(--xw-field,#232323)!important;color:var(--xw-text,#eee)!important;"
    "border-color:var(--xw-border,#444)!important}"
    ":root[data-xw-theme=dark] select option{background:#232323;color:#eee}"
    ".scene span,.group span{color:var(--xw-muted)!important}"
    ".scene img,.group img{background:var(--xw-field)!important}"
    "::placeholder{color:var(--xw-muted,#aaa)!important}"
    "@media (max-width:760px){main{grid-template-columns:1fr!important}}"
    "</style>";

namespace {


// Removes every paragraph "<p\b[^>]*>\s*后台任务期间(?:请)?保持本工具标签页打开[^<]*</p>":
// inside the host the page need not stay in an open browser tab.
void remove_tab_hints(std::string& page) {
  static constexpr std::string_view lead = "后台任务期间";
  static constexpr std::string_view keep = "保持本工具标签页打开";
  static constexpr std::string_view please = "请";
  std::string out;
  // Input before `copied` is dealt with: either in `out` or removed. A `continue` in the loop
  // therefore leaves its hint in the page, because the next copy starts from the same place.
  size_t copied = 0;
  for (size_t hint = page.find(lead); hint != std::string::npos; hint = page.find(lead, hint + 1)) {
    // The paragraph's start tag ends at the last ">" before the hint, with
    // only blanks between; it began at the first "<p" word since the ">"
    // before that one.
    size_t k = hint;
    while (k > copied && text::is_ascii_space(page[k - 1])) --k;
    // The hint must be the first text after a tag; the walk back stops at `copied`, so it never
    // enters a paragraph already removed.
    if (k <= copied || page[k - 1] != '>') continue;
    const size_t tag_close = k - 1;
    const size_t previous = page.rfind('>', tag_close == 0 ? 0 : tag_close - 1);
    size_t from = previous == std::string::npos || tag_close == 0 ? 0 : previous + 1;
    if (from < copied) from = copied;
    size_t start = std::string::npos;
    for (size_t p = page.find("<p", from); p != std::string::npos && p < tag_close; p = page.find("<p", p + 1)) {
      // In range: `p` lies before the ">" at `tag_close` and page[p + 1] is "p", so p + 2 is at
      // most `tag_close`.
      const char next = page[p + 2];
      const auto u = static_cast<unsigned char>(next);
      const bool word = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                        u == '_';
      // "<p>" and "<p class=x>" pass; "<pre>" and "<path>" go on with a word character and do not.
      if (!word) {
        start = p;
        break;
      }
    }
    if (start == std::string::npos) continue;
    size_t body = hint + lead.size();
    if (page.compare(body, please.size(), please) == 0) body += please.size();
    // `body` is at most the page's length, so `compare` does not throw even when the page ends
    // right after the lead.
    if (page.compare(body, keep.size(), keep) != 0) continue;
    const size_t lt = page.find('<', body + keep.size());
    // The first "<" after the phrase must open "</p>"; a paragraph with another tag there, such as
    // "<br>", is kept.
    if (lt == std::string::npos || page.compare(lt, 4, "</p>") != 0) continue;
    out.append(page, copied, start - copied);
    copied = lt + 4;
    // The loop searches from hint + 1, which is now exactly `copied`, the first character after
    // "</p>".
    hint = copied - 1;
  }
  // A removal sets `copied` to 4 or more, so 0 means that nothing was found and the page stays as
  // it is.
  if (copied == 0) return;
  out.append(page, copied);
  page = std::move(out);
}

}  // namespace

std::string runtime_html(std::string_view html, std::string_view theme) {
  if (html.find(download_tool_bridge::MARKER) != std::string_view::npos) return runtime_tool(html, theme);
  // Room for every addition up front, so each step moves the page in place
  // instead of copying it into a grown buffer.
  std::string page;
  page.reserve(html.size() + html.size() / 256 + 65536);
  page.assign(html);
  // Exact copies go first; the calls by id below then take blocks whose text differs from today's.
  page_text::replace_every(page, THEME_CSS, "");
  page_text::replace_every(page, RUNTIME_CSS, "");
  page_text::remove_blocks(page, R"(<style id="xw-theme">)", "</style>");
  page_text::remove_blocks(page, R"(<style id="xw-runtime-fix">)", "</style>");
  page_text::set_theme_attribute(page, theme);
  remove_tab_hints(page);
  // None of these three replacements contains a text searched for here, so a second run finds
  // nothing more to change.
  page_text::replace_every(page, "img.src=s.thumbnail;",
                           "img.loading='lazy';img.decoding='async';img.src=s.previewHD||s.thumbnail;");
  // Previews take the HD preview or the thumbnail, so that the list does not load each scene's
  // full background.
  page_text::replace_every(page, "img.src=s.xwBackgroundUrl||s.background||s.thumbnail;",
                           "img.src=s.previewHD||s.thumbnail;");
  page_text::replace_every(page, "const url=URL.createObjectURL(m.thumb),img=$('preview_'+m.sceneId)",
                           "const url=URL.createObjectURL(m.blob||m.thumb),img=$('preview_'+m.sceneId)");
  page = apply_reliability(page);
  // The patch returned a string of its own, so the room reserved above no longer counts.
  page.reserve(page.size() + THEME_CSS.size() + RUNTIME_CSS.size());
  // RUNTIME_CSS stands second, so where both sheets have rules of equal weight, its rules win.
  page_text::insert_before_first(page, "</head>", std::string(THEME_CSS) + std::string(RUNTIME_CSS));
  return page;
}

}  // namespace kestrune::mockups
