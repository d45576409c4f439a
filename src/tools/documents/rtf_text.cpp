/*
 * Reduces RTF to plain text in one pass over the bytes. Converter picks its decoder from the code
 * page the data names; run handles braces itself and sends backslashes to escape, which hands
 * words to control_word. Ordinary bytes gather in buffer_ and are decoded together, so flush must
 * come before any other write to out_, or the text would lose its order. skip_ and uc_ are saved
 * when a group opens and restored when it closes, while fallback_ and high_ carry on across
 * braces.
 */
#include "tools/documents/rtf_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"
#include "tools/documents/text_decoding.h"

namespace kestrune::tools::documents {

namespace {

constexpr std::array<std::string_view, 12> DESTINATIONS = {
    "colortbl", "datastore", "filetbl", "fonttbl", "generator", "info",
    "listoverridetable", "listtable", "object", "pict", "stylesheet", "themedata"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control-word numbers may have any length: the value saturates, and the
// remainder modulo 65536 that a Unicode escape needs is kept exactly.
struct Number {
  bool negative = false;
  std::uint64_t saturated = 0;  // magnitude, at most 2^62
  std::uint32_t mod = 0;        // magnitude modulo 65536
  // The magnitude is at most 2^62, so it fits a signed value and the negation cannot overflow.
  long long value() const {
    const auto v = static_cast<long long>(saturated);
    return negative ? -v : v;
  }
};

// The converter of the first "\ansicpg<digits>", else of code page 1252.
std::string code_page_of(std::string_view data) {
  for (size_t at = data.find("\\ansicpg"); at != std::string_view::npos; at = data.find("\\ansicpg", at + 1)) {
    size_t i = at + 8;
    if (i >= data.size() || !is_digit(data[i])) continue;
    std::uint64_t n = 0;
    // The limit of 2^30 keeps the multiplication from overflowing, however many digits follow.
    for (; i < data.size() && is_digit(data[i]); ++i) n = std::min<std::uint64_t>(n * 10 + (data[i] - '0'), 1u << 30);
    if (auto name = code_page_converter(static_cast<long long>(n))) return *name;
    // A number with no converter ends the search: a later \ansicpg is not tried.
    break;
  }
  return "windows-1252";
}

class Converter {
 public:
  explicit Converter(std::string_view data) : data_(data), decoder_(code_page_of(data).c_str()) {}

  std::string run() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_++];
      if (c == '{') {
        flush();
        // Runs of groups that open with the same state share one entry, so a
        // file of millions of braces costs no more than a few of them.
        if (!stack_.empty() && stack_.back().skip == skip_ && stack_.back().uc == uc_) ++stack_.back().count;
        else stack_.push_back({skip_, uc_, 1});
      } else if (c == '}') {
        flush();
        if (stack_.empty()) {
          // A closing brace with no open group puts the defaults back instead of failing.
          skip_ = false, uc_ = 1;
        } else {
          skip_ = stack_.back().skip, uc_ = stack_.back().uc;
          if (--stack_.back().count == 0) stack_.pop_back();
        }
      } else if (c == '\r' || c == '\n') {
      } else if (c != '\\') {
        ordinary(c);
      } else if (pos_ >= data_.size()) {
        // A lone backslash as the last byte has nothing to escape and is dropped.
        break;
      } else {
        escape();
      }
    }
    flush();
    if (high_) text::append_utf8(out_, 0xFFFD);
    // Moves the result out, so a Converter can run only once.
    return std::move(out_);
  }

 private:
  struct Saved {
    bool skip;
    std::uint64_t uc;
    // How many groups in a row opened with this state: "{{{" at the start of the data is one entry
    // with a count of 3.
    std::uint64_t count;
  };

  void ordinary(char c) {
    // Drops the substitute bytes that follow a Unicode escape. They are counted down in skipped
    // groups too, and a hex escape counts as one byte.
    if (fallback_ > 0) {
      --fallback_;
    } else if (!skip_) {
      buffer_ += c;
    }
  }

  void flush() {
    if (buffer_.empty()) return;
    put_text(decoder_.decode(buffer_, false).value_or(std::string()));
    buffer_.clear();
  }

  void put_text(const std::string& s) {
    if (s.empty()) return;
    if (high_) text::append_utf8(out_, 0xFFFD), high_ = 0;
    out_ += s;
  }

  // One UTF-16 code unit from a Unicode escape: a high half waits for a low
  // half that directly follows it; every unpaired half becomes U+FFFD.
  void put_unit(std::uint32_t unit) {
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_) {
      // The halves 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      text::append_utf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
      return;
    }
    if (high_) text::append_utf8(out_, 0xFFFD), high_ = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) high_ = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF) text::append_utf8(out_, 0xFFFD);
    else text::append_utf8(out_, unit);
  }

  void escape() {
    const char next = data_[pos_];
    if (next == '{' || next == '}' || next == '\\') {
      ++pos_;
      ordinary(next);
    } else if (next == '\'') {
      // Without two hex digits only the apostrophe is dropped, and what follows it is read as
      // usual.
      if (pos_ + 2 < data_.size() && hex_value(data_[pos_ + 1]) >= 0 && hex_value(data_[pos_ + 2]) >= 0) {
        ordinary(static_cast<char>(hex_value(data_[pos_ + 1]) * 16 + hex_value(data_[pos_ + 2])));
        pos_ += 3;
      } else {
        ++pos_;
      }
    } else if (next == '*') {
      ++pos_;
      // Stays set until the closing brace restores the state saved for the group.
      skip_ = true;
    } else if (is_letter(next)) {
      control_word();
    } else {
      ++pos_;
    }
  }

  void control_word() {
    const size_t start = pos_;
    while (pos_ < data_.size() && is_letter(data_[pos_])) ++pos_;
    const std::string_view name = data_.substr(start, pos_ - start);
    Number number;
    // A minus counts as a sign only before a digit; otherwise it is left to be read as text.
    const bool minus = pos_ + 1 < data_.size() && data_[pos_] == '-' && is_digit(data_[pos_ + 1]);
    if (minus || (pos_ < data_.size() && is_digit(data_[pos_]))) {
      number.negative = minus;
      if (minus) ++pos_;
      for (; pos_ < data_.size() && is_digit(data_[pos_]); ++pos_) {
        const unsigned d = static_cast<unsigned>(data_[pos_] - '0');
        number.saturated = std::min<std::uint64_t>(number.saturated * 10 + d, std::uint64_t{1} << 62);
        number.mod = (number.mod * 10 + d) % 65536;
      }
    }
    // One space merely ends the control word; a second one is text.
    if (pos_ < data_.size() && data_[pos_] == ' ') ++pos_;

    for (std::string_view d : DESTINATIONS)
      if (name == d) skip_ = true;
    // Handled before the skip_ check below: raw data in a skipped group must be jumped as well,
    // since its bytes may look like braces or backslashes. A length past the end stops at the end.
    if (name == "bin") {
      const long long n = number.value();
      if (n > 0) pos_ += static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), data_.size() - pos_));
    }
    // Also kept up to date in skipped groups; a negative count is taken as 0.
    if (name == "uc") uc_ = number.negative ? 0 : number.saturated;
    if (skip_) return;
    if (name == "u") {
      flush();
      // Negative numbers wrap into 16 bits: -10179 becomes 65536 - 10179 = 55357, which is 0xD83D.
      // The outer remainder turns the 65536 that "-0" gives back into 0.
      put_unit(number.negative ? (65536 - number.mod) % 65536 : number.mod);
      fallback_ = uc_;
    } else if (name == "par" || name == "line") {
      flush();
      put_text("\n");
    } else if (name == "tab") {
      flush();
      put_text("\t");
    }
  }

  std::string_view data_;
  Decoder decoder_;
  size_t pos_ = 0;
  std::string buffer_;
  std::string out_;
  // The high half still waiting for its partner; 0 means none, as 0 is not a surrogate.
  std::uint32_t high_ = 0;
  std::vector<Saved> stack_;
  bool skip_ = false;
  std::uint64_t uc_ = 1;
  std::uint64_t fallback_ = 0;
};

}  // namespace

// The converter only views data, so the bytes must live until this call returns; the result is a
// string of its own.
std::string rtf_text(std::string_view data) { return Converter(data).run(); }

}  // namespace kestrune::tools::documents
