#pragma once
// Customer-facing text only. Never use this output for retry decisions.
//
// public_message turns a failure or a text into the only wording a customer may
// see: no addresses, host names, IP addresses, tokens, provider or route names,
// no internal diagnostics, and every error reduced to its error code. Decisions
// (retry, resubmission, stored codes) come from the failure object and
// error_code, never from this text.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

// A line the seller reads, built from the program's own parts and the parts
// that came from outside. Own parts (words, file and folder names, paths,
// prompts, titles, task labels) are kept exactly as written; an outside part
// (a provider's body, an exception's or a library's text) is worded as it is
// added: addresses, keys, host and route names and raw dumps go, an error
// shrinks to its code. The wording only ever reads outside parts.
//
// str() travels through any text channel (log queues, run logs, callbacks):
// the wording recognises it as built and passes it on as it is; a plain text
// still goes through the wording whole. text() is the same line without its
// mark, for sinks that show or store text as given.
class SellerLine {
 public:
  SellerLine() = default;
  explicit SellerLine(std::string_view own_text) { own(own_text); }
  SellerLine& own(std::string_view text);
  SellerLine& outside(std::string_view text);
  SellerLine& outside(const std::exception_ptr& failure);
  // failure_reason's "<reason>（错误代码：<code>）".
  SellerLine& reason(const std::exception_ptr& failure);
  SellerLine& reason(std::string_view sentence, std::string_view code);
  // Empty when an outside part was a diagnostic the seller must not see:
  // such a line is not shown at all.
  std::string text() const;
  std::string str() const;

 private:
  std::string text_;
  bool dropped_ = false;
};

// A line that is wholly the program's own: SellerLine(text).str().
std::string own_line(std::string_view text);

// A name the program keeps (a task's file name in a record): addresses and
// keys in it go, every other character stays.
std::string name_without_secrets(std::string_view name);

// The text of a line built by SellerLine::str() without its mark; any other
// text unchanged.
std::string line_text(std::string_view line);

// The reason a failure line gives for a failure, then its code:
// "<reason>（错误代码：<code>）". Where the program wrote the failure's sentence
// and the wording would show it as written, the reason is that sentence.
// For a failure from outside (an error status, the network, data that is no
// picture, a folder that refuses writes) and for any text the wording would
// cut, it is the code's fixed explanation (code_explanation), followed by the
// provider's own reason, worded, when its reply gave one.
std::string failure_reason(const std::exception_ptr& failure);
// The same for a sentence of the program about a failure and the failure's
// code: the sentence, where the wording would show it as written, else the
// code's explanation.
std::string failure_reason(std::string_view sentence, std::string_view code);
// failure_reason of a failure from outside whose text the caller has already
// rid of its own keys (`masked_text`), with the failure's `code`: the
// provider's reason is read from the masked text, so it is bounded only once
// no key is left. "" when `code` is not one of a failure from outside.
std::string outside_failure_reason(std::string_view masked_text, std::string_view code);

// The line of one failed file or item: "失败：<subject> · <reason>（错误代码：<code>）",
// `subject` shown exactly.
SellerLine failure_line(std::string_view subject, const std::exception_ptr& failure);
SellerLine failure_line(std::string_view subject, std::string_view sentence, std::string_view code);

// `route_names`: names of the active image route that must not be shown; each
// entry counts by its text form, and empty, zero, false and null entries are
// skipped. `is_error` forces the error decision either way; unset, the text
// decides. An empty result means nothing is to be shown.
std::string public_message(const std::exception_ptr& value, const std::vector<ojson>& route_names = {},
                           std::optional<bool> is_error = std::nullopt);
std::string public_message(std::string_view value, const std::vector<ojson>& route_names = {},
                           std::optional<bool> is_error = std::nullopt);

// public_message with the names of the active image route hidden, for log lines
// and status texts. Reads the active route anew on each call; any thread.
std::string public_display_text(const std::exception_ptr& value);
std::string public_display_text(std::string_view value);

// One of our own status or summary lines in public wording: addresses, keys and
// the active route's names go as with public_display_text, but the line is
// never taken for an error because a word in it reads like one ("失败 0" in a
// count, a product named "timeout"); an error's text would lose everything
// but its code. Failures and texts from outside go through
// public_display_text.
std::string public_status_text(std::string_view own_line);

}  // namespace kestrune
