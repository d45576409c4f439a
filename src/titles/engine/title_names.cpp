// Photo order, names of retitled copies and risk levels: small pure rules
// whose results the user sees in the workbooks and the output folders.
#include <array>

#include "core/text.h"
#include "core/uregex.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

constexpr std::size_t TITLE_NAME_MAX_CHARS = 150;
constexpr std::size_t RISK_LEAD_CHARS = 40;

bool forbidden_in_name(char32_t c) {
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return c <= 0x1F;
  }
}

bool blank_or_dot(char32_t c) { return c == U' ' || c == U'.'; }

void trim_blanks_and_dots_end(std::u32string& s) {
  while (!s.empty() && blank_or_dot(s.back())) s.pop_back();
}

}  // namespace

NaturalKey natural_sort_key(const fs::path& path) {
  return natural_key(path.filename().string(), NaturalCase::fold);
}

std::string safe_filename(std::string_view title, std::string_view fallback) {
  // Forbidden characters and controls become blanks, then every run of
  // white space (they included) one blank.
  std::u32string name;
  bool in_space = false;
  for (char32_t c : text::to_u32(title)) {
    if (forbidden_in_name(c) || text::is_space(c)) {
      if (!in_space) name.push_back(U' ');
      in_space = true;
    } else {
      name.push_back(c);
      in_space = false;
    }
  }
  std::size_t begin = 0;
  while (begin < name.size() && blank_or_dot(name[begin])) ++begin;
  name.erase(0, begin);
  trim_blanks_and_dots_end(name);
  if (name.size() > TITLE_NAME_MAX_CHARS) name.resize(TITLE_NAME_MAX_CHARS);
  trim_blanks_and_dots_end(name);

  // 150 Chinese characters are 450 bytes, more than a file name holds: cut
  // further between characters until the copy's whole name fits.
  std::string out;
  for (char32_t c : name) {
    std::string one;
    text::append_utf8(one, c);
    if (out.size() + one.size() > TITLE_NAME_MAX_BYTES) break;
    out += one;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

std::string risk_level(std::string_view risk) {
  std::u32string lead;
  for (char32_t c : text::to_u32(risk)) {
    if (text::is_space(c)) continue;
    if (lead.size() == RISK_LEAD_CHARS) break;
    lead.push_back(c);
  }
  const std::string note = text::from_u32(lead);

  struct Level {
    const char* name;
    const char* pattern;
    std::array<std::string_view, 2> words;
  };
  static const std::array<Level, 3> levels = {{
      {"high", "风险等级[:：]?高|^高风险|【高】", {"较高", "高风险"}},
      {"medium", "风险等级[:：]?中|^中风险|【中】", {"中风险", "中等风险"}},
      {"low", "风险等级[:：]?低|^低风险|【低】", {"较低", "低风险"}},
  }};
  static const auto& stated = *new std::array<Regex, 3>{Regex(levels[0].pattern), Regex(levels[1].pattern),
                                                        Regex(levels[2].pattern)};
  // A level the note states wins over any level word, whichever comes first.
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (stated[i].search(note)) return levels[i].name;
  for (const auto& level : levels)
    for (std::string_view word : level.words)
      if (text::contains(note, word)) return level.name;
  return "";
}

}  // namespace kestrune::titles
