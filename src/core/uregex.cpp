#include "core/uregex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace kestrune {

namespace {

// A few matchers kept for one pattern. A matcher costs several allocations to
// make, and the status lines run a dozen patterns over every line they word,
// from many task threads at once: a matcher taken from the spares and put
// back is reset to each new text instead.
class MatcherSpares {
 public:
  MatcherSpares() = default;
  MatcherSpares(const MatcherSpares&) = delete;
  MatcherSpares& operator=(const MatcherSpares&) = delete;
  ~MatcherSpares() {
    for (auto& spare : spares_) delete spare.exchange(nullptr);
  }

  std::unique_ptr<icu::RegexMatcher> take(const icu::RegexPattern& pattern) {
    for (auto& spare : spares_)
      if (icu::RegexMatcher* kept = spare.exchange(nullptr)) return std::unique_ptr<icu::RegexMatcher>(kept);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> made(pattern.matcher(status));
    if (U_FAILURE(status)) throw std::runtime_error("regex matcher failed");
    return made;
  }

  void give_back(std::unique_ptr<icu::RegexMatcher> matcher) {
    for (auto& spare : spares_) {
      icu::RegexMatcher* empty = nullptr;
      if (spare.compare_exchange_strong(empty, matcher.get())) {
        matcher.release();
        return;
      }
    }
  }

 private:
  std::array<std::atomic<icu::RegexMatcher*>, 4> spares_{};
};

// A text in a UText kept by the thread: opening a UTF-8 text allocates its
// buffers, and a UText opened again over another text keeps them. A matcher
// reset to it and a pattern compiled from it take copies of their own, so a
// match run inside another (a replacement that matches) may open the
// thread's UText anew.
UText* thread_text(std::string_view s) {
  struct Kept {
    UText text = UTEXT_INITIALIZER;
    ~Kept() { utext_close(&text); }
  };
  thread_local Kept kept;
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&kept.text, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("utext_openUTF8 failed");
  return &kept.text;
}

class Matcher {
 public:
  Matcher(MatcherSpares& spares, const icu::RegexPattern& pattern, std::string_view text)
      : spares_(spares), text_(text), m_(spares.take(pattern)) {
    m_->reset(thread_text(text));
  }
  // A matcher that reported a failure may keep it: it is not kept.
  ~Matcher() {
    if (!failed_) spares_.give_back(std::move(m_));
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool find(size_t from) {
    UErrorCode status = U_ZERO_ERROR;
    bool ok = m_->find(static_cast<int64_t>(from), status);
    return succeeded(status) && ok;
  }
  bool find_next() {
    UErrorCode status = U_ZERO_ERROR;
    bool ok = m_->find(status);
    return succeeded(status) && ok;
  }
  bool matches() {
    UErrorCode status = U_ZERO_ERROR;
    bool ok = m_->matches(status);
    return succeeded(status) && ok;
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
  bool succeeded(UErrorCode status) {
    if (U_FAILURE(status)) failed_ = true;
    return !failed_;
  }

  MatcherSpares& spares_;
  std::string_view text_;
  std::unique_ptr<icu::RegexMatcher> m_;
  bool failed_ = false;
};

}  // namespace

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
  MatcherSpares matchers;  // declared after the pattern: they go before it
};

Regex::Regex(std::string_view pattern, uint32_t flags) {
  uint32_t f = 0;
  if (flags & icase) f |= UREGEX_CASE_INSENSITIVE;
  if (flags & multiline) f |= UREGEX_MULTILINE;
  if (flags & dotall) f |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError perr;
  impl_ = std::make_unique<Impl>();
  impl_->pattern.reset(icu::RegexPattern::compile(thread_text(pattern), f, perr, status));
  if (U_FAILURE(status)) throw std::invalid_argument("bad regular expression: " + std::string(pattern));
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::find(std::string_view text, size_t start) const {
  if (start > text.size()) return std::nullopt;
  Matcher m(impl_->matchers, *impl_->pattern, text);
  if (!m.find(start)) return std::nullopt;
  return m.current();
}

bool Regex::full_match(std::string_view text) const {
  Matcher m(impl_->matchers, *impl_->pattern, text);
  return m.matches();
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  Matcher m(impl_->matchers, *impl_->pattern, text);
  while (m.find_next()) out.push_back(m.current());
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t pos = 0;
  Matcher m(impl_->matchers, *impl_->pattern, text);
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
  Matcher m(impl_->matchers, *impl_->pattern, text);
  while (m.find_next()) {
    RegexMatch r = m.current();
    out.emplace_back(text.substr(pos, r.begin - pos));
    pos = r.end;
  }
  out.emplace_back(text.substr(pos));
  return out;
}

}  // namespace kestrune
