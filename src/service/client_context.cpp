/*
 * Fills in the defaults of a service client context and builds the fields common to its requests.
 * An unset transport, clock or version is resolved at each call, not when the context is made, so
 * a context can override just one of them.
 */
#include "service/client_context.h"

#include <algorithm>
#include <cmath>

#include "service/control_settings.h"

namespace kestrune::service {

const ControlTransport& ServiceClientContext::control() const {
  return transport ? *transport : control_transport();
}

Instant ServiceClientContext::current_time() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(now ? now() : std::chrono::system_clock::now());
}

const std::string& ServiceClientContext::version() const {
  // The reference may point into this context and is then valid only as long as it lives.
  return client_version.empty() ? CLIENT_VERSION() : client_version;
}

ServiceClientContext default_client_context() {
  ServiceClientContext context;
  context.root = runtime_root();
  return context;
}

ojson client_identity_fields() {
  return ojson{{"client_name", "KestruneAI"}, {"client_platform", "linux"}};
}

double control_read_timeout(double timeout) {
  // 12.9 gives 12 and 3 gives 8; infinity and NaN also end up at 8.
  const double whole = std::isfinite(timeout) ? std::trunc(timeout) : 8;
  return std::max(8.0, whole);
}

ojson client_request_body(const ServiceClientContext& context) {
  ojson body = client_identity_fields();
  body["client_version"] = context.version();
  return body;
}

}  // namespace kestrune::service
