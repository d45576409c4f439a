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

// A file name, path or item name the program itself puts into a line, marked
// so that the wording shows it exactly: no pattern for hosts, providers,
// routes or keys touches it, and an error line keeps it in front of its code.
// Only for names the program knows (its own files, the seller's photos and
// items), never for text from outside. The marks never reach the seller: the
// wording removes them, so a marked line goes to the seller only through it.
std::string own_text(std::string_view name);

// The reason a failure line gives for a failure, then its code:
// "<reason>（错误代码：<code>）". Where the program wrote the failure's sentence
// and the wording would show it as written, the reason is that sentence;
// for a failure from outside (an error status, the network, data that is
// no picture, a folder that refuses writes) and for any text the wording
// would cut, it is the code's fixed explanation (code_explanation). Marked as
// the program's own, so a line holding it goes to the seller through the
// wording, which keeps it.
std::string failure_reason(const std::exception_ptr& failure);
// The same for a sentence of the program about a failure and the failure's
// code: the sentence, where the wording would show it as written, else the
// code's explanation.
std::string failure_reason(std::string_view sentence, std::string_view code);

// The line of one failed file or item: "失败：<subject> · <reason>（错误代码：<code>）",
// `subject` shown exactly.
std::string failure_line(std::string_view subject, const std::exception_ptr& failure);
std::string failure_line(std::string_view subject, std::string_view sentence, std::string_view code);

// One of our own lines as the program wrote it, for the places that show
// such lines without the wording: only the marks of own_text go.
std::string without_own_marks(std::string_view own_line);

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
