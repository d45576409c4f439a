#pragma once
// A loopback stand-in for the maker's control-plane service. It serves the four
// client endpoints with scripted replies and records every request it gets, so
// tests drive the real service client over real HTTP:
//
//   GET  /api/v1/client/update-manifest
//   POST /api/v1/client/credentials
//   POST /api/v1/client/runtime-config
//   POST /api/v1/client/tasks/report
//
// Each endpoint answers from its queue of scripted replies first, then with its
// standing reply. The fake also acts as an HTTP proxy: a request whose target is
// an absolute address is answered the same way and recorded as `via_proxy`, so
// a test can point the proxy variables at it.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"

namespace kestrune::testing {

enum class ControlEndpoint { update_manifest, credentials, runtime_config, task_report };

inline constexpr const char* UPDATE_MANIFEST_PATH = "/api/v1/client/update-manifest";
inline constexpr const char* CREDENTIALS_PATH = "/api/v1/client/credentials";
inline constexpr const char* RUNTIME_CONFIG_PATH = "/api/v1/client/runtime-config";
inline constexpr const char* TASK_REPORT_PATH = "/api/v1/client/tasks/report";

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers: the handler holds the request until the fake stops (or a
  // minute passes), so the client's read time-out runs out.
  bool never = false;

  // A JSON reply with the given status.
  static FakeReply json(const nlohmann::ordered_json& body, int status = 200);
  // A service error: {"detail": detail} with the status (500 unless given).
  static FakeReply error_detail(const std::string& detail, int status = 500);
  // An HTML error page like the ones proxies and gateways send.
  static FakeReply html_page(int status = 502);
  // 426: this client version must be updated.
  static FakeReply upgrade_required();
  // A reply that never comes.
  static FakeReply hang();
  // The runtime-configuration reply {"config": config, "key_revision": n}.
  static FakeReply runtime_config(const nlohmann::ordered_json& config,
                                  std::optional<long long> key_revision = std::nullopt);
  // The credentials reply {"keys": keys, "expires_at": ..., "key_revision": n}.
  static FakeReply credentials(const nlohmann::ordered_json& keys, const std::string& expires_at,
                               std::optional<long long> key_revision = std::nullopt);
  // The update manifest with the given minimum client version ("" for none).
  static FakeReply manifest(const std::string& minimum_client_version, const std::string& latest_version = "");
};

// A request as the fake received it.
struct ReceivedRequest {
  std::string method;
  std::string path;     // without the query
  std::string target;   // as sent: absolute when it came through a proxy
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool via_proxy = false;

  // The body parsed as JSON (null when it is not JSON).
  nlohmann::ordered_json json() const;
};

// A runtime configuration that passes the client's validation: one route
// "fake_route" with https endpoints on example hosts, at the given version.
nlohmann::ordered_json sample_runtime_config(long long version = 2);
// The same configuration with its route's edit endpoint over plain http: the
// client must refuse it ("线路 fake_route 的edit_url必须使用HTTPS。").
nlohmann::ordered_json invalid_runtime_config(long long version = 2);

class ControlPlaneFake {
 public:
  ControlPlaneFake();
  ~ControlPlaneFake();
  ControlPlaneFake(const ControlPlaneFake&) = delete;
  ControlPlaneFake& operator=(const ControlPlaneFake&) = delete;

  // "http://127.0.0.1:<port>": the service's base address, and the proxy
  // address when the fake is used as one.
  std::string base_url() const { return server_.url(); }
  int port() const { return server_.port(); }

  // Replies given, in order, before the standing reply takes over.
  void script(ControlEndpoint endpoint, std::vector<FakeReply> replies);
  // The reply once the script is used up.
  void set_standing(ControlEndpoint endpoint, FakeReply reply);

  std::vector<ReceivedRequest> received(ControlEndpoint endpoint) const;
  std::vector<ReceivedRequest> received_all() const;
  size_t count(ControlEndpoint endpoint) const { return received(endpoint).size(); }

  // Stops answering; held requests are released. Called by the destructor.
  void stop() { server_.stop(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  FakeReply next_reply(ControlEndpoint endpoint);

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<ControlEndpoint, std::deque<FakeReply>> scripts_;
  std::map<ControlEndpoint, FakeReply> standing_;
  std::vector<std::pair<ControlEndpoint, ReceivedRequest>> received_;
};

}  // namespace kestrune::testing
