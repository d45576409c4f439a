#pragma once
// What the records layer needs of the image client (built in the generation
// layer above): the members of its per-thread request context that the journal,
// the recovery and the task-history wrappers read and write, and a narrow view
// of the client itself. The client keeps one RequestContext per thread (its own
// context type may derive from this one) and implements RecordedImageClient.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"

namespace kestrune {

struct RequestContext {
  // Route of the request. Empty texts mean "not set": the client's own route
  // protocol, base address and the credential key "image" apply.
  std::string protocol;
  std::string base_url;
  std::string credential_key;

  // Set for a retrieval in recovery mode: the whole journal record.
  ojson recovery;

  // Submission accounting.
  bool chargeable_retry = false;
  std::string task_id;  // provider task id, "" while unknown

  // Task history: the record the caller wants (nullopt or "" for a new one), and
  // the record of the call that finished last on this thread.
  std::optional<std::string> history_id;
  std::string last_history_id;
  std::string entry_label;       // entrance text of the task, "" for "图片生成"
  std::string task_label;        // label of the task, used as the file name
  std::string diagnostic_stage;  // stage the request reached, "" for "准备请求"

  // Journal of the current request.
  std::optional<ResultTicket> result_ticket;
  // The last checkpoint written: ("attempted" or "accepted", record).
  std::optional<std::pair<std::string, ojson>> last_checkpoint;
  // The run's hook, called with the phase and a compact reference or the route
  // fields of the record.
  std::function<void(const std::string& phase, const ojson& record)> checkpoint;

  // Synchronous Midjourney route: its result can only come from the stored reply.
  bool mj_sync = false;
  std::string mj_requested_at;  // local time with UTC offset at which it was sent
  std::string rozuza_task_id;   // task id from the relay's response header
  std::string mj_task_id;       // Midjourney task id found in the reply
};

// Makes the journal of the context's request durable, if it has one
// (ResultTicket::settle): before a step relies on what the journal holds.
inline void settle_journal(RequestContext& context) noexcept {
  if (context.result_ticket) context.result_ticket->settle();
}

// Settles the context's journal however the scope ends: a generation call
// that returns its image, leaves a result pending or fails has what its
// journal holds on the disk before its caller saves or records anything.
struct JournalSettledAtExit {
  RequestContext& context;
  explicit JournalSettledAtExit(RequestContext& settled) : context(settled) {}
  JournalSettledAtExit(const JournalSettledAtExit&) = delete;
  JournalSettledAtExit& operator=(const JournalSettledAtExit&) = delete;
  ~JournalSettledAtExit() { settle_journal(context); }
};

// The image client as seen by the journal and the task-history wrappers.
class RecordedImageClient {
 public:
  virtual ~RecordedImageClient() = default;
  // The calling thread's request context.
  virtual RequestContext& request_context() = 0;
  // Image-model family ("midjourney", ...); seen by every thread of the client.
  virtual std::string model_family() const = 0;
  virtual void set_model_family(std::string family) = 0;
  virtual std::string route_protocol() const = 0;
  // The configured model name.
  virtual std::string model() const = 0;
  // Size level of the calling thread's request: "1K", "2K" or "4K".
  virtual std::string request_level() = 0;
  // The calling thread's submission state: "not_sent", "unknown" or "accepted".
  virtual std::string submission_state() = 0;
  // A line for the client's route log; never fails.
  virtual void log_route(std::string_view message) noexcept = 0;
};

// The client's route values for a checkpoint record.
struct CheckpointRoute {
  std::string route_protocol;  // used when the request context has no protocol
  std::string model_family;
  std::string base_url;        // base address of the route
  std::string model;           // model of the thread's last request
};

// The checkpoint record of the current request: protocol, model_family,
// history_id (the thread's current task-history record), create_url, payload,
// base_url, model, credential_key, and for the synchronous Midjourney route
// retrieval_mode "response_only", submitted_at, rozuza_task_id, mj_task_id.
ojson checkpoint_record(const CheckpointRoute& route, const RequestContext& context, std::string_view address,
                        const ojson& payload);

// Records one phase of the current request: does nothing when the phase class
// and record equal the last checkpoint; otherwise writes the thread's journal
// (raising its write failure), calls the run hook, and remembers the pair. A
// run hook that fails at "attempted" stops the request before it is sent, so
// the journal just written is removed again before the failure is raised.
void checkpoint_submission(RequestContext& context, std::string_view phase, const ojson& record);

// The submission view of a request context for chargeable_submission_retry.
inline SubmissionContext submission_context(const RequestContext& context, std::string model_family) {
  return SubmissionContext{std::move(model_family), context.chargeable_retry, context.task_id};
}

}  // namespace kestrune
