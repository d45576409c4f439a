/*
 * Cuts text into lines, rewrites line ends and wraps lines to a width. One boundary test drives
 * for_each_line, which splitlines collects into copies; fill_lines takes those lines, has ICU cut
 * each into unbreakable pieces and packs the pieces greedily. No state is kept between calls.
 */
#include "core/text_lines.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrune::text {

namespace {

// Length in bytes of the line boundary starting at `i`, or 0 when none starts there.
size_t boundary_length(std::string_view s, size_t i) {
  // Looking at single bytes is enough: in valid UTF-8 neither ASCII values nor the lead bytes C2
  // and E2 occur inside another character.
  const auto b = static_cast<unsigned char>(s[i]);
  switch (b) {
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E: return 1;
    // CR LF counts as one boundary; taken as two, it would add an empty line.
    case '\r': return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    case 0xC2:  // U+0085
      return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(s[i + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
      }
      return 0;
    default: return 0;
  }
}

}  // namespace

// The views point into `s` and last only as long as its text. "a\r\n\nb" gives "a", "" and "b".
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& on_line) {
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = boundary_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    on_line(s.substr(start, i - start));
    i += n;
    start = i;
  }
  // After a closing line end, start equals the size, so no empty last line is reported.
  if (start < s.size()) on_line(s.substr(start));
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> lines;
  for_each_line(s, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// Expects text with LF ends, as lf_line_ends gives: a CR is copied as it is, so an existing CR LF
// would become CR CR LF.
std::string crlf_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

std::string lf_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
    } else {
      out += '\n';
      // Skips the LF of a CR LF pair, so "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return out;
}

}  // namespace kestrune::text

namespace kestrune::text {

namespace {

std::string trailing_spaces_dropped(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// The pieces of one line between the places where it may break.
std::vector<std::string> break_pieces(std::string_view line) {
  std::vector<std::string> pieces;
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createLineInstance(icu::Locale("zh"), status));
  // Without a break iterator the whole line is one piece, so fill_lines leaves it unwrapped.
  if (U_FAILURE(status) || !breaks) {
    pieces.emplace_back(line);
    return pieces;
  }
  breaks->setText(u);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    std::string piece;
    // The iterator's positions count UTF-16 units, so pieces must be cut from `u`, not from the
    // UTF-8 `line`. Blanks stay at the end of the piece before them.
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

std::vector<std::string> fill_lines(std::string_view s, int width, const std::function<int(std::string_view)>& measure) {
  std::vector<std::string> out;
  for (const std::string& line : splitlines(s)) {
    std::string current;
    for (std::string& piece : break_pieces(line)) {
      std::string candidate = current + piece;
      // The first piece is taken whatever its width, or an overlong one would leave an empty line
      // before it. Blanks at the end are not measured: at width 5, counting characters, "ab cd ef"
      // gives "ab cd" and "ef".
      if (current.empty() || measure(trailing_spaces_dropped(candidate)) <= width) {
        current = std::move(candidate);
        continue;
      }
      out.push_back(trailing_spaces_dropped(std::move(current)));
      current = std::move(piece);
    }
    // Also runs for a line without pieces, which keeps empty lines in the result.
    out.push_back(trailing_spaces_dropped(std::move(current)));
  }
  return out;
}

}  // namespace kestrune::text
