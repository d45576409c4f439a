/*
 * Sends a request to the control service in at most two tries. get and post only name the method;
 * request checks the address once, then loops, and the try number alone decides whether the
 * environment is honoured and a new connection opened. The single shared transport can serve
 * several threads because request is const and works on its own copy of the options.
 */
#include "service/control_transport.h"

#include <thread>

#include "core/error.h"
#include "core/url_mask.h"
#include "net/errors.h"
#include "net/url.h"

namespace kestrune::service {

namespace {

// Keys and credentials are asked of the service: it is never reached over
// plain http except on this machine.
void refuse_insecure(const std::string& url) {
  auto origin = net::url_origin(url);
  if (origin && origin->scheme == "http" && !net::is_loopback_host(origin->host)) {
    throw net::InvalidSchema("控制服务地址必须使用HTTPS：" + mask_url_secrets(url),
                             {.kinds = Kind::http | Kind::invalid_url | Kind::invalid_scheme});
  }
}

}  // namespace

ControlTransport::ControlTransport(Pause pause) : pause_(std::move(pause)) {
  if (!pause_) pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

net::Response ControlTransport::request(const std::string& method, const std::string& url,
                                        net::Request options) const {
  refuse_insecure(url);
  options.method = method;
  options.url = url;
  std::exception_ptr last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    options.trust_env = attempt == 1;
    options.fresh_connection = attempt == 1;
    try {
      // Passed without a move, because the second try sends the same options again.
      return net::send(options);
    } catch (const Error&) {
      last = std::current_exception();
      if (!net::is_connection_or_timeout(last)) throw;
    }
    if (attempt == 0) pause_(RETRY_PAUSE);
  }
  // Reached only when both tries ended in a connection failure or time-out; the second failure is
  // reported and the first dropped.
  std::rethrow_exception(last);
}

net::Response ControlTransport::get(const std::string& url, net::Request options) const {
  return request("GET", url, std::move(options));
}

net::Response ControlTransport::post(const std::string& url, net::Request options) const {
  return request("POST", url, std::move(options));
}

const ControlTransport& control_transport() {
  static const ControlTransport transport;
  return transport;
}

}  // namespace kestrune::service
