/*
 * Cuts an XML byte stream into tokens and hands whole elements and outer tags to callbacks. Each
 * feed() appends to one buffer and steps through it; an unfinished token waits there until more
 * bytes come. A start tag above the handed depth pushes a frame and its namespace declarations,
 * and its end tag removes both, while an element being gathered is known by its start offset.
 * Handlers get views into the buffer, good only during the call. finish() must follow the last
 * feed(), as it reports what was left open.
 */
#include "tools/documents/xml_stream.h"

#include <algorithm>

#include "tools/documents/document_error.h"

namespace kestrune::tools::documents {

namespace {

// The largest size_t, so the std::min in compact() falls back to pos_ when nothing is being
// gathered.
constexpr std::size_t NONE = std::string::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The attributes of a start tag's inside (after the name): xmlns ones are
// added to `out`; a tag whose attributes do not read is a broken part.
void namespace_declarations(std::string_view s, std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return;
    const std::size_t name_begin = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(name_begin, i - name_begin);
    while (i < s.size() && is_space(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != '=') broken();
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) broken();
    const char quote = s[i++];
    const std::size_t close = s.find(quote, i);
    if (close == NONE) broken();
    const std::string_view value = s.substr(i, close - i);
    i = close + 1;
    // White space must part two attributes: a="1"b="2" is broken.
    if (i < s.size() && !is_space(s[i])) broken();
    // Copied, because the bytes behind the views move when the buffer does. xmlns:x="u" is kept as
    // ("x", "u").
    if (name == "xmlns") out.emplace_back("", value);
    else if (name.starts_with("xmlns:")) out.emplace_back(name.substr(6), value);
  }
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::string_view name_prefix(std::string_view qualified) {
  // The first colon divides: "a:b:c" gives "a" here and "b:c" in name_local().
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

std::string_view name_local(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view XmlTag::name() const {
  const std::size_t begin = opens ? 1 : 2;
  const std::size_t end = text.find_first_of(" \t\r\n/>", begin);
  return text.substr(begin, (end == std::string_view::npos ? text.size() : end) - begin);
}

std::string XmlTag::as_empty_element() const {
  std::string out(text.substr(0, text.size() - (closes ? 2 : 1)));
  return out + "/>";
}

std::optional<std::string_view> XmlTag::attribute(std::string_view wanted) const {
  // The splitter has read the attributes once already: they are well formed.
  const std::string_view s = text;
  // Past '<' and the name, so this holds for start tags only: in <row r="2"> the search begins at
  // offset 4.
  std::size_t i = 1 + name().size();
  for (;;) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t name_begin = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '/' && s[i] != '>') ++i;
    const std::string_view found = s.substr(name_begin, i - name_begin);
    while (i < s.size() && is_space(s[i])) ++i;
    // At the closing '/' or '>' no name is read, which ends the search.
    if (found.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return std::nullopt;
    const char quote = s[i++];
    const std::size_t close = s.find(quote, i);
    if (close == std::string_view::npos) return std::nullopt;
    if (found == wanted) return s.substr(i, close - i);
    i = close + 1;
  }
}

XmlSplitter::XmlSplitter(std::size_t depth, Handler handler) : depth_(depth), handler_(std::move(handler)) {}

void XmlSplitter::limit(Wanted wanted, std::size_t max_bytes, std::string too_large) {
  wanted_ = std::move(wanted);
  max_bytes_ = max_bytes;
  too_large_ = std::move(too_large);
}

void XmlSplitter::feed(std::string_view bytes) {
  buf_.append(bytes);
  if (!started_) {
    // The mark may come split over the first pieces.
    if (buf_.size() < BYTE_ORDER_MARK.size() && BYTE_ORDER_MARK.starts_with(buf_)) return;
    started_ = true;
    if (buf_.starts_with(BYTE_ORDER_MARK)) buf_.erase(0, BYTE_ORDER_MARK.size());
  }
  while (pos_ < buf_.size() && step()) {
  }
  // Stops an element still open once its bytes so far pass the limit; one that ends within this
  // piece is checked in emit().
  if (capture_ != NONE && buf_.size() - capture_ > max_bytes_) throw DocumentTooLarge(too_large_);
  compact();
}

void XmlSplitter::finish() {
  // From here step() treats a token without its end as broken instead of waiting for more.
  finished_ = true;
  started_ = true;
  while (pos_ < buf_.size() && step()) {
  }
  if (pos_ < buf_.size() || !frames_.empty() || inside_element() || !root_seen_) broken();
}

void XmlSplitter::compact() {
  // Bytes from the start of a gathered element must stay, even though pos_ is far past it.
  const std::size_t keep = std::min(pos_, capture_);
  // Erasing moves the rest of the buffer, so small gains wait: of 100000 bytes, 40000 spent ones
  // stay and 50000 are dropped.
  if (keep == 0 || (keep < (std::size_t{1} << 16) && keep * 2 < buf_.size())) return;
  buf_.erase(0, keep);
  pos_ -= keep;
  if (capture_ != NONE) capture_ -= keep;
  // Zero means no search to resume; otherwise this is an offset at or past pos_ and shifts with
  // it.
  if (scanned_ != 0) scanned_ -= keep;
}

bool XmlSplitter::step() {
  const std::size_t size = buf_.size();
  if (buf_[pos_] != '<') {
    const std::size_t lt = buf_.find('<', pos_);
    const std::size_t end = lt == NONE ? size : lt;
    // Text outside the root may be white space only; elsewhere it is passed over, and a gathered
    // element keeps it in its bytes.
    if (frames_.empty() && !inside_element())
      for (std::size_t i = pos_; i < end; ++i)
        if (!is_space(buf_[i])) broken();
    pos_ = end;
    return true;
  }
  const std::size_t avail = size - pos_;
  // Leaves pos_ at the token's '<', so the next feed() tries it again, searching from `resume`; 0
  // means from its beginning.
  auto incomplete = [&](std::size_t resume) {
    if (finished_) broken();
    scanned_ = resume;
    return false;
  };
  // Searches for `close` from where the last try stopped; the token's end, or NONE.
  auto find_close = [&](std::string_view close, std::size_t from) {
    const std::size_t at = buf_.find(close, std::max(from, scanned_));
    return at == NONE ? NONE : at + close.size();
  };
  if (avail < 2) return incomplete(0);
  const char kind = buf_[pos_ + 1];
  std::size_t end = NONE;
  if (kind == '?') {
    end = find_close("?>", pos_ + 2);
    // The last byte may be the '?' of a split "?>", so it is searched again; the three-byte ends
    // below keep two.
    if (end == NONE) return incomplete(size - 1);
  } else if (kind == '!') {
    // Nine bytes tell "<![CDATA[" from "<!DOCTYPE". At the end of the part a shorter token may
    // still be whole, as "<!---->" is with seven.
    if (avail < 9 && !finished_) return incomplete(0);
    if (buf_.compare(pos_, 4, "<!--") == 0) {
      end = find_close("-->", pos_ + 4);
      if (end == NONE) return incomplete(size - 2);
    } else if (buf_.compare(pos_, 9, "<![CDATA[") == 0) {
      if (frames_.empty() && !inside_element()) broken();
      end = find_close("]]>", pos_ + 9);
      if (end == NONE) return incomplete(size - 2);
    } else if (buf_.compare(pos_, 9, "<!DOCTYPE") == 0) {
      // Passed over, internal subset and all; nothing in it is acted on.
      if (root_seen_) broken();
      char quote = 0;
      const std::size_t close = tag_close(pos_ + 9, quote, true);
      // Bracket depth and quote are not kept between tries, so a DOCTYPE is searched from its
      // beginning each time.
      if (close == NONE) return incomplete(0);
      end = close + 1;
    } else {
      broken();
    }
  } else if (kind == '/') {
    end = find_close(">", pos_ + 2);
    if (end == NONE) return incomplete(size);
    end_tag(pos_, end);
  } else {
    // A resumed search must know whether it stopped inside quotes, or a '>' in an attribute value
    // would end the tag.
    char quote = scanned_ ? quote_ : 0;
    const std::size_t close = tag_close(std::max(pos_ + 1, scanned_), quote, false);
    if (close == NONE) {
      quote_ = quote;
      return incomplete(size);
    }
    end = close + 1;
    start_tag(pos_, end);
  }
  // Both belong to the token just read; left set, they would make the next search start at the
  // wrong place.
  scanned_ = 0;
  quote_ = 0;
  pos_ = end;
  return true;
}

std::size_t XmlSplitter::tag_close(std::size_t i, char& quote, bool subset) const {
  // Counts the internal subset's brackets, so in <!DOCTYPE a [<!ENTITY b "c">]> the first '>' does
  // not end the token.
  int brackets = 0;
  for (; i < buf_.size(); ++i) {
    const char c = buf_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && (c == '[' || c == ']')) {
      brackets += c == '[' ? 1 : -1;
    } else if (c == '>' && brackets <= 0) {
      return i;
    } else if (!subset && c == '<') {
      broken();
    }
  }
  return NONE;
}

void XmlSplitter::start_tag(std::size_t begin, std::size_t end) {
  const bool empty = buf_[end - 2] == '/';
  // Without '<' and '>' or '/>': "<row/>" has six bytes and leaves "row".
  const std::string_view inside(buf_.data() + begin + 1, end - begin - (empty ? 3 : 2));
  std::size_t name_end = 0;
  while (name_end < inside.size() && !is_space(inside[name_end])) ++name_end;
  if (name_end == 0) broken();
  // Within a gathered or skipped element only the depth is counted; names are not compared and no
  // frame is pushed.
  if (inside_element()) {
    if (!empty) ++capture_depth_;
    return;
  }
  if (frames_.empty()) {
    if (root_seen_) broken();
    root_seen_ = true;
  }
  // Asked at the handed depth too, where a yes overrides wanted_. The tag's own declarations are
  // not in `place` yet.
  const bool gathered = gather_ && gather_({std::string_view(buf_.data() + begin, end - begin), frames_.size(), true, empty}, place());
  if (frames_.size() == depth_ || gathered) {
    if (!gathered && wanted_ && !wanted_(frames_.empty() ? std::string_view() : std::string_view(frames_.back().name))) {
      if (!empty) {
        // capture_ stays NONE, so compact() can drop the skipped bytes as they pass.
        skipping_ = true;
        capture_depth_ = 1;
      }
    } else if (empty) {
      emit(begin, end);
    } else {
      capture_ = begin;
      capture_depth_ = 1;
    }
    return;
  }
  // The count to return to when this element closes: at once for an empty one, otherwise in
  // end_tag() through the frame.
  const std::size_t before = namespaces_.size();
  namespace_declarations(inside.substr(name_end), namespaces_);
  const XmlTag tag{std::string_view(buf_.data() + begin, end - begin), frames_.size(), true, empty};
  if (on_tag_) on_tag_(tag, place());
  if (empty) namespaces_.resize(before);
  else frames_.push_back({std::string(inside.substr(0, name_end)), before});
}

void XmlSplitter::end_tag(std::size_t begin, std::size_t end) {
  std::string_view name(buf_.data() + begin + 2, end - begin - 3);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (inside_element()) {
    // The start tag counted as 1, so zero means this end tag closes the gathered or skipped
    // element itself.
    if (--capture_depth_ == 0) {
      if (skipping_) {
        skipping_ = false;
      } else {
        emit(capture_, end);
        capture_ = NONE;
      }
    }
    return;
  }
  if (frames_.empty() || frames_.back().name != name) broken();
  if (on_tag_) {
    // The element's frame is still on the stack, so this equals the depth its start tag was given,
    // and the parent is one frame below.
    const std::size_t depth = frames_.size() - 1;
    const XmlPlace at{depth ? std::string_view(frames_[depth - 1].name) : std::string_view(), &namespaces_};
    on_tag_({std::string_view(buf_.data() + begin, end - begin), depth, false, true}, at);
  }
  // Only after the handler, which still sees the element's own declarations.
  namespaces_.resize(frames_.back().namespaces_before);
  frames_.pop_back();
}

XmlPlace XmlSplitter::place() const {
  return {frames_.empty() ? std::string_view() : std::string_view(frames_.back().name), &namespaces_};
}

void XmlSplitter::emit(std::size_t begin, std::size_t end) {
  // An element that begins and ends within one feed() never meets the check there.
  if (end - begin > max_bytes_) throw DocumentTooLarge(too_large_);
  handler_(std::string_view(buf_.data() + begin, end - begin), place());
}

}  // namespace kestrune::tools::documents
