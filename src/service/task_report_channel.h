#pragma once
// The control-plane side of the task-history report: the report thread of the
// records layer sends its batches through a ControlReportChannel, which posts
// them, after the client identity fields and "client_version", to
// "<server.base_url>/api/v1/client/tasks/report" through the control-plane
// transport (its two tries included).
//
// Blocking: send() blocks the report thread for the whole exchange.
#include "net/http.h"
#include "records/task_report.h"
#include "service/client_context.h"

namespace kestrune::service {

inline constexpr const char* TASK_REPORT_PATH = "/api/v1/client/tasks/report";
// Connect 5 s, read 15 s: a cycle with an unreachable service ends quickly.
inline constexpr net::Timeouts TASK_REPORT_TIMEOUTS{5, 15};

class ControlReportChannel : public task_report::ReportChannel {
 public:
  explicit ControlReportChannel(ServiceClientContext context = default_client_context(),
                                net::Timeouts timeouts = TASK_REPORT_TIMEOUTS);

  // `server.enabled` and a base address in runtime_api_config.json, read anew
  // on every call.
  bool enabled() const override;
  // {identity fields, "client_version", "tasks"}; an error status raises
  // net::HttpStatusError (its code "HTTP-<status>"), a body that is not JSON
  // net::InvalidJsonReply.
  ojson send(const ojson& tasks) const override;

 private:
  ServiceClientContext context_;
  net::Timeouts timeouts_;
};

// Start-up wiring: the process-wide report thread sends through the
// control-plane service of `context` and is started and woken by every
// committed task-history write.
void install_task_report(ServiceClientContext context = default_client_context());

}  // namespace kestrune::service
