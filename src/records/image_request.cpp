/*
 * Builds the record that describes one image request and passes it on as the request moves through
 * its phases. checkpoint_submission writes the journal first, calls the run's hook second and sets
 * last_checkpoint at the end. A throw on the way therefore leaves the old marker, and a repeated
 * call is not skipped as a duplicate.
 */
#include "records/image_request.h"

#include "core/json_truth.h"
#include "core/kill_points.h"
#include "records/task_history.h"

namespace kestrune {

ojson checkpoint_record(const CheckpointRoute& route, const RequestContext& context, std::string_view address,
                        const ojson& payload) {
  ojson record = ojson::object();
  record["protocol"] = context.protocol.empty() ? route.route_protocol : context.protocol;
  record["model_family"] = route.model_family;
  record["history_id"] = task_history::current();
  record["create_url"] = std::string(address);
  record["payload"] = payload;
  record["base_url"] = route.base_url;
  record["model"] = route.model;
  record["credential_key"] = context.credential_key.empty() ? "image" : context.credential_key;
  // Has to follow the general fields, since it replaces the model taken from the route.
  if (context.mj_sync) {
    record["model"] = "Midjourney-全系列";
    record["retrieval_mode"] = "response_only";
    record["submitted_at"] = context.mj_requested_at;
    record["rozuza_task_id"] = context.rozuza_task_id;
    record["mj_task_id"] = context.mj_task_id;
  }
  return record;
}

namespace {

// What the run's hook keeps when there is no journal to point at.
ojson route_fields(const ojson& record) {
  ojson out = ojson::object();
  for (std::string_view key : {"protocol", "model_family", "create_url", "payload", "base_url", "model",
                               "credential_key", "retrieval_mode", "submitted_at", "rozuza_task_id", "mj_task_id"}) {
    // Keys the record lacks are left out, not written as null: without the mj_sync fields at most
    // seven remain.
    auto it = record.find(key);
    if (it != record.end()) out[std::string(key)] = *it;
  }
  return strip_journal_secrets(out);
}

}  // namespace

void checkpoint_submission(RequestContext& context, std::string_view phase, const ojson& record) {
  // Every phase but "attempted" counts as "accepted" here, so two such phases with an equal record
  // write once; the journal and hook still get the phase as passed.
  std::pair<std::string, ojson> marker{phase == "attempted" ? "attempted" : "accepted", record};
  if (context.last_checkpoint == marker) return;
  if (context.result_ticket) {
    context.result_ticket->checkpoint(phase, record);
    const ojson& journal = context.result_ticket->data();
    if (auto it = journal.find("retrievable"); it != journal.end() && json_truthy(*it))
      kill_points::reach(kill_points::JOURNAL_ANSWERED);
  }
  if (context.checkpoint) {
    const std::string phase_text(phase);
    // Later phases can point at the journal; "attempted" passes the fields themselves, since a
    // failing hook completes that journal below.
    if (context.result_ticket && phase != "attempted") {
      context.checkpoint(phase_text, context.result_ticket->compact_reference());
    } else if (phase == "attempted") {
      try {
        context.checkpoint(phase_text, route_fields(record));
      } catch (...) {
        // The run could not mark the task as possibly sent, so nothing is
        // sent; the journal written a moment ago names a request that never
        // left and goes with it.
        if (context.result_ticket) context.result_ticket->complete();
        throw;
      }
    } else {
      context.checkpoint(phase_text, route_fields(record));
    }
  }
  context.last_checkpoint = std::move(marker);
}

}  // namespace kestrune
