/*
 * Splits one typed text into prompts. If it holds a blank line, each paragraph becomes one prompt
 * with its lines joined by spaces; otherwise each non-empty line is a prompt.
 */
#include "generation/prompts/prompt_paragraphs.h"

#include "core/text.h"
#include "core/text_lines.h"
#include "core/uregex.h"

namespace kestrune {

namespace {

// The trimmed lines of a text that are not empty after trimming.
std::vector<std::string> trimmed_lines(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& line : text::splitlines(s)) {
    std::string t = text::strip(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_text_prompt_paragraphs(std::string_view raw) {
  // "\r\n" must go first; replacing "\r" alone would double every line feed and make each line
  // break look like a blank line.
  const std::string text = text::strip(text::replace_all(text::replace_all(raw, "\r\n", "\n"), "\r", "\n"));
  if (text.empty()) return {};

  static const Regex& blank_line = *new Regex("\n[ \t]*\n");
  // "a\nb" gives "a" and "b", while "a\nb\n\nc" gives "a b" and "c".
  if (!blank_line.search(text)) return trimmed_lines(text);

  static const Regex& paragraph_break = *new Regex("\n[ \t]*\n+");
  std::vector<std::string> prompts;
  for (const auto& block : paragraph_break.split(text)) {
    std::vector<std::string> lines = trimmed_lines(block);
    if (!lines.empty()) prompts.push_back(text::join(lines, " "));
  }
  return prompts;
}

}  // namespace kestrune
