/*
 * Posts batches of task reports to the control-plane service and hooks that channel into the
 * report thread. The address and the enabled switch are looked up from the context's root on each
 * call, so no copy can go stale.
 */
#include "service/task_report_channel.h"

#include <memory>
#include <utility>

#include "service/control_settings.h"

namespace kestrune::service {

ControlReportChannel::ControlReportChannel(ServiceClientContext context, net::Timeouts timeouts)
    : context_(std::move(context)), timeouts_(timeouts) {}

bool ControlReportChannel::enabled() const { return server_enabled(context_.root); }

ojson ControlReportChannel::send(const ojson& tasks) const {
  ojson body = client_request_body(context_);
  body["tasks"] = tasks;
  net::Request options;
  options.json(body);
  options.timeout = timeouts_;
  const net::Response response = context_.control().post(control_base_url(context_.root) + TASK_REPORT_PATH,
                                                         std::move(options));
  net::raise_for_status(response);
  return response.json();
}

void install_task_report(ServiceClientContext context) {
  // The channel is set before history is attached, so the first write that wakes the thread finds
  // it in place.
  task_report::set_report_channel(std::make_shared<const ControlReportChannel>(std::move(context)));
  task_report::attach_to_history();
}

}  // namespace kestrune::service
