#pragma once
// What the submission and the result query of a half-price batch share in
// their exchanges with a batch interface: the settings they must find, the
// one time-out of every call, and the detail a failure text shows.
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "net/http.h"

namespace kestrune::batch {

// A text as itself, any other value as one-line JSON with non-ASCII kept.
std::string json_text(const ojson& value);

// The setting `key`; kestrune::Error "缺少设置：<key>" when the record lacks it.
const ojson& required_job_setting(const ojson& settings, std::string_view key);
// The same, and it must be a text.
std::string required_text_setting(const ojson& settings, std::string_view key);
// The `timeout` setting as whole seconds (a number or a text holding one),
// for connecting and for each read alike.
double timeout_setting(const ojson& settings);
net::Timeouts batch_timeouts(const ojson& settings);

// "batches/" and a name of letters, digits, ".", "_" and "-": a Gemini batch
// name from outside that cannot take the keyed request anywhere else.
bool valid_gemini_batch_name(std::string_view name);

// A failed reply as the failure texts show it: its JSON on one line, or its
// raw text.
std::string reply_detail(const net::Response& reply);

}  // namespace kestrune::batch
