#pragma once
// Helpers of the single-submission POST (MultiProviderImageClient::post_stable)
// that other request code reads as well.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "net/http.h"

namespace kestrune {

class MultiProviderImageClient;

// The id members of a reply for the diagnostic log only: "task_id", "taskId",
// "id" and "request_id" with a text or integer value ("<path><key>=<first 180
// characters>"), at the top and inside "data", "result" and "task" objects down
// to three levels. Never sets a task id.
std::vector<std::string> candidate_ids(const ojson& value, std::string_view prefix = {}, int depth = 0);

// What a synchronous Midjourney reply tells about its task: the relay's
// tracking id from the header "x-aicost-task-id" (into the context's
// rozuza_task_id, never the task id), and, when the body is given, the
// Midjourney task id from "mj_task_id" or "mj"."task_id" (into mj_task_id and
// task_id, and the task history's service_task_id).
void capture_response_metadata(MultiProviderImageClient& client, const net::ResponseHead& reply,
                               const ojson* body = nullptr);

}  // namespace kestrune
