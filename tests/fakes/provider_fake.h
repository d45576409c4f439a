#pragma once
// A loopback stand-in for an OpenAI-kind image provider or relay. It answers
// any path under its address from a queue of scripted replies per path, then
// from a standing reply, and records every request it gets, so that tests can
// prove how often a job was submitted:
//
//   POST /v1/images/edits        multipart; the fields are recorded in the
//                                order sent, with their file names and types
//   POST /v1/images/generations  JSON
//   any other path (GET or POST) scripted by the test; 404 by default
//
// Relay tasks: relay_task() makes a POST of a creation path answer with a
// task id and the GETs of "<query root>/<id>" walk through the task's states
// (queued, processing, bursts of 429 or 503, then success with an address or
// inline base64, or a failure state), one state per query, the last staying.
// An id the fake was not told about is answered 404. Result files are served
// by serve_result(), on this fake or on a second one (another port: another
// origin, to which no key may go).
//
// Besides ordinary replies it injects the faults of broken networks and
// gateways: reply headers that never come, a connection reset before the
// request body is read or after the whole request was read, a close without a
// reply, and a reset in the middle of the reply body. A refused port comes
// from refused_provider_url().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/loopback.h"

namespace kestrune::testing {

inline constexpr const char* PROVIDER_EDITS_PATH = "/v1/images/edits";
inline constexpr const char* PROVIDER_GENERATIONS_PATH = "/v1/images/generations";

// A 1x1 opaque red PNG, as the provider sends it in `b64_json`.
inline constexpr const char* TINY_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

enum class ProviderFault {
  none,
  // Reads the request and never answers: the client's read time-out runs out.
  hang,
  // Resets the connection once the request headers are in, the body unread.
  reset_before_body,
  // Reads the whole request, then resets the connection.
  reset_after_request,
  // Reads the whole request, then closes the connection without a reply.
  close_after_request,
  // Sends the reply headers and half of the body, then resets the connection.
  reset_inside_body,
};

struct ProviderReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  ProviderFault fault = ProviderFault::none;
  // Waits this long (after reading the request) before answering.
  std::chrono::milliseconds delay{0};
  // Holds the first requests of the path until this many are being answered
  // at once (or a minute has passed); later ones are answered at once. Proves
  // how many a client runs in parallel.
  std::size_t gather = 0;

  static ProviderReply json(const nlohmann::ordered_json& body, int status = 200);
  // A finished image: {"created": ..., "data": [{"b64_json": TINY_PNG_BASE64}]}.
  static ProviderReply image(int status = 200);
  // An asynchronous task created: {"task_id": id, "status": "queued"}.
  static ProviderReply task(const std::string& task_id, int status = 200);
  // A task whose id comes only in a reply header; the body names no id.
  static ProviderReply task_in_header(const std::string& task_id, const std::string& header = "X-Task-Id",
                                      int status = 200);
  // {"error": {"message": message, "type": "invalid_request_error"}} with the status.
  static ProviderReply error(int status, const std::string& message);
  // A status with an object body that names no id and no error.
  static ProviderReply status_only(int status);
  // An HTML page, as gateways send (status 200 unless given).
  static ProviderReply html_page(int status = 200);
  static ProviderReply failing(ProviderFault fault);
  // A relay's model catalogue: {"object": "list", "data": [{"id": ..., "object": "model"}, ...]}.
  static ProviderReply model_list(const std::vector<std::string>& ids, int status = 200);
  // A finished image given as an address: {"created": ..., "data": [{"url": url}]}.
  static ProviderReply image_url(const std::string& url, int status = 200);
  // A task query answered while the task runs or after it ended without an
  // image: {"task_id": id, "status": status} and "progress" when given.
  static ProviderReply task_status(const std::string& task_id, const std::string& status,
                                   const std::string& progress = {});
  // A finished task whose image lies at an address:
  // {"task_id": id, "status": status, "progress": "100%", "data": [{"url": url}]}.
  static ProviderReply task_done_url(const std::string& task_id, const std::string& url,
                                     const std::string& status = "succeeded");
  // A finished task that carries its image inline:
  // {"task_id": id, "status": status, "data": [{"b64_json": TINY_PNG_BASE64}]}.
  static ProviderReply task_done_b64(const std::string& task_id, const std::string& status = "succeeded");
  // A task that ended without an image:
  // {"task_id": id, "status": status, "error": {"message": message}}.
  static ProviderReply task_failed(const std::string& task_id, const std::string& status = "failed",
                                   const std::string& message = "upstream generation failed");
  // `count` copies of `reply`: a burst of 429 or 503 answers.
  static std::vector<ProviderReply> burst(const ProviderReply& reply, std::size_t count);
  // A result file as an image host serves it (the tiny PNG unless given).
  static ProviderReply image_file(std::string bytes = {}, std::string content_type = "image/png");
};

// The bytes of TINY_PNG_BASE64.
std::string tiny_png_bytes();

// One field of a multipart body, in the order the client sent it.
struct ProviderFormField {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // as the client labelled it, empty when unlabelled
  std::string data;
  bool is_file() const { return !filename.empty(); }
};

// A request as the fake received it.
struct ProviderRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // the request target as sent: path and query, still encoded
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                 // raw body; empty for multipart
  std::vector<ProviderFormField> fields;            // multipart fields in order
  bool body_read = false;                           // false when the connection went before the body was read
  int remote_port = 0;                              // the client's port: equal ports mean one reused connection

  std::optional<std::string> header(std::string_view name) const;  // any case
  // The body parsed as JSON (null when it is not JSON).
  nlohmann::ordered_json json() const;
  // The field names in the order sent.
  std::vector<std::string> field_names() const;
};

// What a relay-mode creation met.
enum class RelayCreationFault {
  none,
  reset_after_request,  // no task is made
  error_without_task,   // 502 naming no task; no task is made
  error_with_task,      // 502 that names the task, which is made and finished
};
const char* relay_creation_fault_name(RelayCreationFault fault);

// The seeded fault plan of relay mode; shares are out of 100 tasks.
struct RelayPlan {
  std::string create_path = PROVIDER_EDITS_PATH;
  std::string query_root = PROVIDER_GENERATIONS_PATH;
  std::uint32_t seed = 1;
  int reset_share = 5;
  int error_without_task_share = 5;
  int error_with_task_share = 5;
  int slow_creation_share = 30;
  int failing_download_share = 20;
  std::chrono::milliseconds slow_creation{400};
  std::chrono::milliseconds poll_delay{50};
  // Queries answered "processing" before the task is done.
  int polls_before_done = 2;
  // Tasks whose creation fault is chosen by the test instead of drawn.
  std::map<std::string, RelayCreationFault> creation_faults;
};

// One relay-mode task as the fake saw it.
struct RelayTask {
  std::string id;
  RelayCreationFault creation_fault = RelayCreationFault::none;
  bool slow_creation = false;
  int planned_download_failures = 0;
  bool created = false;  // the relay holds the task and will finish it
  int creations = 0;     // creation POSTs that named this picture
  // When the first creation POST of the picture had been read, and the file
  // name its image part carried.
  std::chrono::steady_clock::time_point first_creation_at{};
  std::string picture_name;
  int polls = 0;
  int downloads = 0;  // download GETs, failed ones included
  int downloads_served = 0;
};

class ProviderFake {
 public:
  ProviderFake();
  explicit ProviderFake(const TlsIdentity& identity);  // https
  ~ProviderFake();
  ProviderFake(const ProviderFake&) = delete;
  ProviderFake& operator=(const ProviderFake&) = delete;

  // "http://127.0.0.1:<port>/v1" (https with a TLS identity).
  std::string base_url() const { return server_.url("/v1"); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::string edit_url() const { return server_.url(PROVIDER_EDITS_PATH); }
  std::string generation_url() const { return server_.url(PROVIDER_GENERATIONS_PATH); }
  int port() const { return server_.port(); }

  // A relay task `task_id`: the next POST of `create_path` is answered
  // ProviderReply::task(task_id); GETs of `query_root` + "/" + `task_id` get
  // `states` in order, the last one for every later query. `create_path` empty:
  // only the queries (a task created elsewhere, or recovered).
  void relay_task(const std::string& create_path, const std::string& query_root, const std::string& task_id,
                  std::vector<ProviderReply> states);
  // The path at which relay_task() answers the queries of `task_id`.
  static std::string task_path(const std::string& query_root, const std::string& task_id) {
    return query_root + "/" + task_id;
  }
  // Serves `reply` (the tiny PNG unless given) to every GET of `path` and
  // returns the file's address on this fake.
  std::string serve_result(const std::string& path, ProviderReply reply = ProviderReply::image_file());

  // Replies given to requests of `path`, in order, before the standing reply.
  void script(const std::string& path, std::vector<ProviderReply> replies);
  void set_standing(const std::string& path, ProviderReply reply);

  // Requests of `path` (every path when empty), in the order they arrived.
  std::vector<ProviderRequest> received(std::string_view path = {}) const;
  // POSTs of `path` (every path when empty) that reached the fake, including
  // those whose connection failed on purpose.
  std::size_t post_count(std::string_view path = {}) const;
  // GETs of `path` (every path when empty) that reached the fake.
  std::size_t get_count(std::string_view path = {}) const;
  // The most requests of `path` that were being answered at the same time.
  std::size_t max_in_flight(const std::string& path) const;
  // Off: requests are only counted, not kept (long benchmark runs).
  void set_recording(bool on);

  // Relay mode: see the head of this file. Requests outside the plan's paths
  // and the result files' root are answered as before.
  void relay_mode(RelayPlan plan);
  // The task id of a picture: a digest of its bytes.
  static std::string relay_task_id(std::string_view picture);
  // The relay-mode tasks by id.
  std::map<std::string, RelayTask> relay_tasks() const;
  // Requests that were neither a GET nor a creation POST of the plan.
  std::size_t relay_stray_requests() const;

  // Stops answering; held requests are released. Called by the destructor.
  void stop() { server_.stop(); }

 private:
  void install();
  ProviderReply next_reply(const std::string& path);
  std::size_t record(ProviderRequest request);
  void update(std::size_t index, ProviderRequest request);
  ProviderRequest read_body(const httplib::Request& req, const httplib::ContentReader& content_reader,
                            ProviderRequest request);
  // Relay-mode replies; nullopt when the request is not one of relay mode's.
  std::optional<ProviderReply> relay_creation(const ProviderRequest& request);
  std::optional<ProviderReply> relay_get(const std::string& path);
  void answer(const httplib::Request& req, httplib::Response& res, const ProviderReply& reply);
  // Marks a request of `path` as being answered until the returned guard ends.
  struct InFlight;
  InFlight enter(const std::string& path, std::size_t gather);

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool recording_ = true;
  std::map<std::string, std::size_t> posts_;
  std::map<std::string, std::size_t> gets_;
  std::map<std::string, std::size_t> in_flight_;
  std::map<std::string, std::size_t> max_in_flight_;
  std::set<std::string> gathered_;  // paths whose first requests have met
  std::map<std::string, std::deque<ProviderReply>> scripts_;
  std::map<std::string, ProviderReply> standing_;
  std::vector<ProviderRequest> received_;
  std::optional<RelayPlan> relay_;
  std::map<std::string, RelayTask> relay_tasks_;
  std::size_t relay_strays_ = 0;
};

// An address of the provider's form on a loopback port where nothing listens.
std::string refused_provider_url(std::string_view path = PROVIDER_EDITS_PATH);

}  // namespace kestrune::testing
