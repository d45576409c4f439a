/*
 * Serves the control-plane endpoints over loopback HTTP. One handler takes every GET and POST: the
 * path picks the endpoint, the request is recorded, and the endpoint's next scripted reply is
 * written, or its standing reply once the queue is empty. Server threads run the handler while the
 * test's thread scripts replies and reads the record, so the queues, standing replies and record
 * share one mutex. Replies must be scripted before the client call they are meant for, since a
 * reply is chosen when its request arrives.
 */
#include "fakes/control_plane_fake.h"

#include <thread>

namespace kestrune::testing {

namespace {

using ojson = nlohmann::ordered_json;

// The match is exact: a trailing slash or other letter case gives nullopt, which the handler turns
// into a 404.
std::optional<ControlEndpoint> endpoint_of(const std::string& path) {
  if (path == UPDATE_MANIFEST_PATH) return ControlEndpoint::update_manifest;
  if (path == CREDENTIALS_PATH) return ControlEndpoint::credentials;
  if (path == RUNTIME_CONFIG_PATH) return ControlEndpoint::runtime_config;
  if (path == TASK_REPORT_PATH) return ControlEndpoint::task_report;
  return std::nullopt;
}

// An endpoint added later counts as POST unless it is named here, and the handler answers 405 to
// the other method.
const char* method_of(ControlEndpoint e) { return e == ControlEndpoint::update_manifest ? "GET" : "POST"; }

// A target in absolute form ("http://host:port/path") names the server it is
// meant for: the request came through a proxy.
std::pair<std::string, bool> local_path(const std::string& path) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s(scheme);
    if (path.compare(0, s.size(), s) == 0) {
      // The search starts behind the scheme, or the slashes of "://" would be taken for the path.
      size_t slash = path.find('/', s.size());
      return {slash == std::string::npos ? "/" : path.substr(slash), true};
    }
  }
  return {path, false};
}

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---- FakeReply -------------------------------------------------------------

FakeReply FakeReply::json(const ojson& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::error_detail(const std::string& detail, int status) {
  return json(ojson{{"detail", detail}}, status);
}

FakeReply FakeReply::html_page(int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<html>\r\n<head><title>" + std::to_string(status) +
           " Bad Gateway</title></head>\r\n<body>\r\n<center><h1>" + std::to_string(status) +
           " Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  return r;
}

FakeReply FakeReply::upgrade_required() {
  return error_detail("client version is no longer supported", 426);
}

FakeReply FakeReply::hang() {
  FakeReply r;
  r.never = true;
  return r;
}

FakeReply FakeReply::runtime_config(const ojson& config, std::optional<long long> key_revision) {
  ojson body = {{"config", config}};
  // Without a revision the member is left out, not sent as null.
  if (key_revision) body["key_revision"] = *key_revision;
  return json(body);
}

FakeReply FakeReply::credentials(const ojson& keys, const std::string& expires_at,
                                 std::optional<long long> key_revision) {
  ojson body = {{"keys", keys}, {"expires_at", expires_at}};
  if (key_revision) body["key_revision"] = *key_revision;
  return json(body);
}

FakeReply FakeReply::manifest(const std::string& minimum_client_version, const std::string& latest_version) {
  ojson body = ojson::object();
  // An empty version is still sent, as an empty string.
  body["latest_version"] = latest_version;
  body["minimum_client_version"] = minimum_client_version;
  body["entry_bundles"] = ojson::array();
  return json(body);
}

ojson ReceivedRequest::json() const {
  // With exceptions off, a body that does not parse gives the library's discarded value instead of
  // a throw.
  return ojson::parse(body, nullptr, /*allow_exceptions=*/false);
}

ojson sample_runtime_config(long long version) {
  ojson config = ojson::parse(R"({
    "version": 0,
    "image": {
      "active_route": "fake_route",
      "routes": {
        "fake_route": {
          "name": "测试线路",
          "protocol": "openai_image",
          "credential_key": "image",
          "edit_url": "https://images.fake.example/v1/images/edits",
          "generation_url": "https://images.fake.example/v1/images/generations",
          "models": {"1K": "fake-image-1k", "2K": "fake-image-2k", "4K": "fake-image-4k"}
        }
      },
      "failure_threshold": 7
    },
    "video": {
      "protocol": "existing_video_adapters",
      "default_url": "https://video.fake.example/v1/videos",
      "default_model": "fake-video"
    }
  })");
  // The 0 in the text above only holds the member's place.
  config["version"] = version;
  return config;
}

ojson invalid_runtime_config(long long version) {
  ojson config = sample_runtime_config(version);
  // The generation address stays https, so the edit address is the one reason for a refusal.
  config["image"]["routes"]["fake_route"]["edit_url"] = "http://images.fake.example/v1/images/edits";
  return config;
}

// ---- ControlPlaneFake ------------------------------------------------------

ControlPlaneFake::ControlPlaneFake() {
  // Every endpoint gets a standing reply before the server starts, so no lock is needed yet and a
  // test scripts only what it cares about.
  standing_[ControlEndpoint::update_manifest] = FakeReply::manifest("", "2026v05.07");
  standing_[ControlEndpoint::credentials] =
      FakeReply::credentials(ojson{{"image", "fake-image-key"}}, "2099-01-01T00:00:00Z", 1);
  standing_[ControlEndpoint::runtime_config] = FakeReply::runtime_config(sample_runtime_config(), 1);
  standing_[ControlEndpoint::task_report] = FakeReply::json(ojson{{"ok", true}});
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  // Started last: requests may arrive from here on, and the handler needs the replies above.
  server_.start();
}

// Stopping first joins the server's thread while the mutex, queues and record that handlers use
// still exist; they are destroyed before server_.
ControlPlaneFake::~ControlPlaneFake() { stop(); }

void ControlPlaneFake::script(ControlEndpoint endpoint, std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call adds behind replies still waiting; it does not replace them.
  auto& queue = scripts_[endpoint];
  for (auto& r : replies) queue.push_back(std::move(r));
}

void ControlPlaneFake::set_standing(ControlEndpoint endpoint, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[endpoint] = std::move(reply);
}

std::vector<ReceivedRequest> ControlPlaneFake::received(ControlEndpoint endpoint) const {
  // Returns copies taken under the lock, so a test may read them while requests still arrive.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedRequest> out;
  for (const auto& [e, r] : received_)
    if (e == endpoint) out.push_back(r);
  return out;
}

std::vector<ReceivedRequest> ControlPlaneFake::received_all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedRequest> out;
  for (const auto& entry : received_) out.push_back(entry.second);
  return out;
}

// Choosing and removing a reply under one lock keeps two simultaneous requests from getting the
// same scripted one. The standing reply is copied, so it never runs out.
FakeReply ControlPlaneFake::next_reply(ControlEndpoint endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[endpoint];
  if (!queue.empty()) {
    FakeReply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  return standing_[endpoint];
}

void ControlPlaneFake::handle(const httplib::Request& req, httplib::Response& res) {
  auto [path, via_proxy] = local_path(req.path);
  auto endpoint = endpoint_of(path);
  // Unknown paths and wrong methods return before the recording step: they use up no scripted
  // reply and do not show in received().
  if (!endpoint) {
    res.status = 404;
    res.set_content(R"({"detail":"Not Found"})", "application/json");
    return;
  }
  if (req.method != method_of(*endpoint)) {
    res.status = 405;
    res.set_content(R"({"detail":"Method Not Allowed"})", "application/json");
    return;
  }
  ReceivedRequest got;
  got.method = req.method;
  got.path = path;
  got.target = req.target;
  for (const auto& [k, v] : req.params) got.query[k] = v;
  for (const auto& [k, v] : req.headers) got.headers.emplace(lower(k), v);
  got.body = req.body;
  got.via_proxy = via_proxy;
  {
    // Recorded before the reply is chosen, so a request that is held or never answered counts too.
    // The block ends the lock because next_reply() takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(*endpoint, std::move(got));
  }

  FakeReply reply = next_reply(*endpoint);
  if (reply.never) {
    // Returns early when the fake stops. The mutex is free meanwhile, so other requests are still
    // answered.
    server_.hold(std::chrono::minutes(1));
    // The client has given up by now; whatever is written goes nowhere.
    res.status = 504;
    return;
  }
  if (reply.delay.count() > 0) server_.hold(reply.delay);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

}  // namespace kestrune::testing
