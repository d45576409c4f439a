#pragma once
// The one way to the maker's control-plane service. Every call of the service
// client, the updater and the task history goes through control_transport():
//
// - try 0 takes nothing from the environment (no proxy variables, no
//   certificate bundle named there);
// - after a time-out or a connection failure, and a pause of RETRY_PAUSE, try 1
//   honours them, on a new connection;
// - any other failure (a bad address, a broken body, a body over its cap) and
//   every HTTP status come back at once: a 4xx or 5xx reply is returned, never
//   thrown, and the caller judges it;
// - the time-outs are always the caller's.
//
// The service's address must be https, or http to an exact loopback host; any
// other http address is refused before anything is sent.
//
// Blocks the calling thread for the whole call, pause included: callers are
// start-up code before the main window exists and worker threads.
#include <chrono>
#include <functional>
#include <string>

#include "net/http.h"

namespace kestrune::service {

class ControlTransport {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds RETRY_PAUSE{800};

  // `pause` waits between the tries; the default sleeps the calling thread.
  explicit ControlTransport(Pause pause = {});

  // Sends `options` (headers, query parameters, JSON body, time-outs, body cap,
  // sinks) with the method and address given here.
  net::Response request(const std::string& method, const std::string& url, net::Request options = {}) const;
  net::Response get(const std::string& url, net::Request options = {}) const;
  net::Response post(const std::string& url, net::Request options = {}) const;

 private:
  Pause pause_;
};

// The process-wide transport, created on first use.
const ControlTransport& control_transport();

}  // namespace kestrune::service
