#pragma once
// Splitting text into lines at every line boundary that Python's
// str.splitlines recognises, so pasted text breaks where users expect it to.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::text {

// The lines of UTF-8 text without their line ends. Boundaries: LF, CR, CR LF,
// VT (U+000B), FF (U+000C), U+001C, U+001D, U+001E, NEL (U+0085), LINE
// SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029). A boundary at the very
// end adds no empty last line; the empty text has no lines.
std::vector<std::string> splitlines(std::string_view s);
// The same lines handed over one by one as views into `s`, nothing copied.
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& on_line);

// The lines of `s` filled to at most `width` as `measure` counts it, broken
// only where Unicode line breaking allows: never before "。", "，", "）" and
// the other marks that may not begin a line, nor inside a word of Latin
// letters or digits. The text's own line ends stay; a piece that alone is
// wider than `width` keeps a line of its own. Spaces at a break are dropped.
std::vector<std::string> fill_lines(std::string_view s, int width, const std::function<int(std::string_view)>& measure);

// Every LF as CR LF, as a text file written in text mode on Windows reads.
std::string crlf_line_ends(std::string_view s);
// Every CR LF and every lone CR as LF: Tk draws a carriage return as a box.
std::string lf_line_ends(std::string_view s);

}  // namespace kestrune::text
