#pragma once
// Unicode regular expressions (ICU) over UTF-8 text. Offsets are byte offsets.
// `\d`, `\s`, `\w` and `\b` follow Unicode rules: Chinese characters are word
// characters, any decimal digit is a digit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct RegexMatch {
  size_t begin = 0, end = 0;           // whole match, byte offsets
  std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
  std::string str(size_t i = 0) const { return i < groups.size() && groups[i] ? *groups[i] : ""; }
};

// A pattern kept for the whole process is made with `new` and never freed
// (`static const Regex& r = *new Regex(...)`): threads that end with the
// process may still match with it while the exit runs the destructors.
class Regex {
 public:
  enum Flag : uint32_t { none = 0, icase = 1, multiline = 2, dotall = 4 };
  // Throws std::invalid_argument for a pattern ICU cannot compile.
  explicit Regex(std::string_view pattern, uint32_t flags = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after `start` (a search, not an anchored match).
  std::optional<RegexMatch> find(std::string_view text, size_t start = 0) const;
  bool search(std::string_view text) const { return find(text).has_value(); }
  bool full_match(std::string_view text) const;
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Replaces every non-overlapping match, left to right, by the literal text.
  std::string replace_all(std::string_view text, std::string_view literal) const;
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const RegexMatch&)>& fn) const;
  std::string remove_all(std::string_view text) const { return replace_all(text, ""); }
  std::vector<std::string> split(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
