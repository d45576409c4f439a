#pragma once
// What every call of the service client works against: the program folder
// (runtime_api_config.json, client_version.json, the program-folder copy of
// title_models.json), the control-plane transport and the clock. The plain
// entry points use the real ones; tests point them at a temporary folder, a
// transport that does not pause between its tries and a clock of their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json_text.h"
#include "service/control_transport.h"

namespace kestrune::service {

namespace fs = std::filesystem;

// Instants of the service client: microseconds, so that every date the
// service may write (years 1 to 9999) fits.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct ServiceClientContext {
  fs::path root;                                // the program folder
  const ControlTransport* transport = nullptr;  // nullptr: control_transport()
  Clock now;                                    // empty: the system clock
  std::string client_version;                   // empty: CLIENT_VERSION()

  const ControlTransport& control() const;
  Instant current_time() const;
  const std::string& version() const;
};

// The program folder, the process-wide transport and the system clock.
ServiceClientContext default_client_context();

// The identity fields that open the body of every POST to the service, in
// this order: "client_name" (the product name) and "client_platform".
ojson client_identity_fields();

// The read time-out of a control-plane call given `timeout` seconds: its whole
// seconds, but at least 8.
double control_read_timeout(double timeout);

// The body of a control-plane POST: the identity fields, then
// "client_version".
ojson client_request_body(const ServiceClientContext& context);

}  // namespace kestrune::service
