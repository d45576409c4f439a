#pragma once
// The request formats behind the records of core/route_protocols.h: which
// format carries a new task of a protocol, and where its task is queried.
// The records say what differs between protocols; this is the one place that
// turns a record into calls of generation/formats/openai_call.h.
#include <string>
#include <string_view>

#include "core/route_protocols.h"

namespace kestrune {

struct OpenAiCall;

// One request format of an attempt; the attempt's headers and addresses are
// set, and a format that needs the size sets it itself.
using RouteRequest = std::string (*)(OpenAiCall& call);

// The format of a new task of `protocol` for a model family: the Midjourney
// relay task where the record sends the Midjourney family there, the
// synchronous Midjourney request, the ROZuza task, or (after the size) the
// native request of an image model and else the compatibility chain.
RouteRequest route_request_of(const RouteProtocol& protocol, std::string_view model_family);

// The root a created task is queried under: an edit task created at
// ".../images/edits" goes to the sibling ".../images/generations" where the
// record's poll rule says so and the family is not Midjourney; else
// `poll_root`, or `create_url` when that is empty.
std::string task_query_root(const RouteProtocol& protocol, std::string_view model_family,
                            const std::string& create_url, std::string poll_root);

}  // namespace kestrune
