#include "core/uregex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <stdexcept>

namespace kestrune {

namespace {

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

UTextPtr open_utf8(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UText* t = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("utext_openUTF8 failed");
  return UTextPtr(t);
}

class Matcher {
 public:
  Matcher(const icu::RegexPattern& p, std::string_view text) : text_(text), ut_(open_utf8(text)) {
    UErrorCode status = U_ZERO_ERROR;
    m_.reset(p.matcher(status));
    if (U_FAILURE(status)) throw std::runtime_error("regex matcher failed");
    m_->reset(ut_.get());
  }
  bool find(size_t from) {
    UErrorCode status = U_ZERO_ERROR;
    bool ok = m_->find(static_cast<int64_t>(from), status);
    return ok && U_SUCCESS(status);
  }
  bool find_next() { return m_->find(); }
  bool matches() {
    UErrorCode status = U_ZERO_ERROR;
    bool ok = m_->matches(status);
    return ok && U_SUCCESS(status);
  }
  RegexMatch current() {
    UErrorCode status = U_ZERO_ERROR;
    RegexMatch out;
    out.begin = static_cast<size_t>(m_->start64(status));
    out.end = static_cast<size_t>(m_->end64(status));
    int n = m_->groupCount();
    out.groups.resize(static_cast<size_t>(n) + 1);
    for (int g = 0; g <= n; ++g) {
      status = U_ZERO_ERROR;
      int64_t b = m_->start64(g, status);
      int64_t e = m_->end64(g, status);
      if (U_SUCCESS(status) && b >= 0)
        out.groups[static_cast<size_t>(g)] = std::string(text_.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
    }
    return out;
  }

 private:
  std::string_view text_;
  UTextPtr ut_;
  std::unique_ptr<icu::RegexMatcher> m_;
};

}  // namespace

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern, uint32_t flags) {
  uint32_t f = 0;
  if (flags & icase) f |= UREGEX_CASE_INSENSITIVE;
  if (flags & multiline) f |= UREGEX_MULTILINE;
  if (flags & dotall) f |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError perr;
  auto ut = open_utf8(pattern);
  impl_ = std::make_unique<Impl>();
  impl_->pattern.reset(icu::RegexPattern::compile(ut.get(), f, perr, status));
  if (U_FAILURE(status)) throw std::invalid_argument("bad regular expression: " + std::string(pattern));
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::find(std::string_view text, size_t start) const {
  if (start > text.size()) return std::nullopt;
  Matcher m(*impl_->pattern, text);
  if (!m.find(start)) return std::nullopt;
  return m.current();
}

bool Regex::full_match(std::string_view text) const {
  Matcher m(*impl_->pattern, text);
  return m.matches();
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  Matcher m(*impl_->pattern, text);
  while (m.find_next()) out.push_back(m.current());
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t pos = 0;
  Matcher m(*impl_->pattern, text);
  while (m.find_next()) {
    RegexMatch r = m.current();
    out.append(text.substr(pos, r.begin - pos));
    out += fn(r);
    pos = r.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view literal) const {
  return replace_all(text, [&](const RegexMatch&) { return std::string(literal); });
}

std::vector<std::string> Regex::split(std::string_view text) const {
  std::vector<std::string> out;
  size_t pos = 0;
  Matcher m(*impl_->pattern, text);
  while (m.find_next()) {
    RegexMatch r = m.current();
    out.emplace_back(text.substr(pos, r.begin - pos));
    pos = r.end;
  }
  out.emplace_back(text.substr(pos));
  return out;
}

}  // namespace kestrune
