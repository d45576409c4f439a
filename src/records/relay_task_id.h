#pragma once
// Two readings of the parsed JSON reply of an image provider or relay:
// the task id with which an asynchronous relay acknowledged a submission, and a
// short list of the field paths in the reply for the diagnostic log.
//
// Both are pure: no state, no lock, no configuration, and no JSON value makes
// them fail. The reply must be parsed into an insertion-ordered object
// (ojson) so that paths come out in the order of the reply.
#include <string>

#include "core/json_text.h"

namespace kestrune::relay_task_id {

// The relay's task id, trimmed, or "" when the reply names no task. Only
// "task_id", "taskId", "taskID" and, after them and everything below them,
// "id" count; request and trace ids are never taken. Searches the reply and
// five levels below it, and at most the first 20 elements of any array.
std::string task_id(const ojson& payload);

// The comma-separated field paths of the reply ("data,data.[].url,created"),
// at most 60 paths and 800 characters. Names only: no value of the reply is
// copied, and image and credential members are listed but never entered.
std::string response_shape(const ojson& payload);

}  // namespace kestrune::relay_task_id
