#pragma once
// Text operations on whole HTML pages (template and tool pages), which are
// changed at fixed anchors and never parsed. Every replacement is literal:
// "$&", "$1" and backslashes in a page or a replacement stay as they are.
// Pages run to hundreds of megabytes of inline base64, so nothing here uses a
// backtracking matcher over a whole page except the one case-insensitive test.
#include <string>
#include <string_view>

namespace kestrune::mockups::page_text {

// Replaces the first `from`; false (text unchanged) when there is none.
bool replace_first(std::string& text, std::string_view from, std::string_view to);
// Replaces every `from`, left to right, without rescanning a replacement.
void replace_every(std::string& text, std::string_view from, std::string_view to);
// Puts `piece` right before, or right after, the first `anchor`; false when
// there is none.
bool insert_before_first(std::string& text, std::string_view anchor, std::string_view piece);
bool insert_after_first(std::string& text, std::string_view anchor, std::string_view piece);

// The shortest block from the first `open` that has a `close` after it, up to
// and with that `close`, line breaks included (the first match of
// "open.*?close" with the dot matching line breaks) becomes `with`; false
// when there is none.
bool replace_first_block(std::string& text, std::string_view open, std::string_view close, std::string_view with);
// The same block without its `close`: from the first `open` that has an
// `ahead` after it up to (not with) that `ahead` ("open.*?(?=ahead)").
bool replace_first_until(std::string& text, std::string_view open, std::string_view ahead, std::string_view with);
// Removes every such block, left to right.
void remove_blocks(std::string& text, std::string_view open, std::string_view close);

// Whether the page loads outside code: a script start tag with a source
// attribute or an iframe start tag, in any letter case, wherever it stands
// (inside a string or a comment too).
bool has_external_code(std::string_view page);

// Sets the theme attribute of the html element: removes the first
// ` data-xw-theme="..."` anywhere in the text, then writes
// `data-xw-theme="<light|dark>"` right after the first "<html" that ends a
// word; "light" only for exactly "light".
void set_theme_attribute(std::string& text, std::string_view theme);

}  // namespace kestrune::mockups::page_text
