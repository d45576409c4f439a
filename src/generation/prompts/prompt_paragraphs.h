#pragma once
// Several prompts typed or pasted into one text box, split into single prompts.
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// "有空行时按段落识别；无空行时每个非空行就是一个段落。" When the text holds a
// blank line (only blanks and tabs between two line feeds, after CR LF and CR
// became LF), blank lines separate the prompts and the lines of one paragraph
// are trimmed and joined by one blank; otherwise every non-empty line, trimmed,
// is one prompt. Lines end at every Unicode line boundary. Never holds an empty
// text.
std::vector<std::string> parse_text_prompt_paragraphs(std::string_view raw);

}  // namespace kestrune
