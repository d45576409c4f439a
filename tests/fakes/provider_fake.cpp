/*
 * Plays an image provider over loopback HTTP so tests can choose what each path answers. A request
 * is copied into a ProviderRequest, given a ProviderReply by a responder, the relay simulation, a
 * per-path script or a standing reply, in that order, and then sent through answer(), which also
 * acts out faults such as hangs and resets. Handlers run on many threads, so the maps, counters
 * and recorded requests share one mutex. That mutex is not held while a responder runs or a reply
 * is delayed. Relay mode derives task ids and faults from the picture bytes and a seed, which
 * makes runs repeatable.
 */
#include "fakes/provider_fake.h"

#include "core/base64_decode.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

namespace kestrune::testing {

namespace {

// Upper bound for a hang, a stalled body and a wait for gathering requests, so that a handler
// thread gets free again even when the test does nothing to end it.
constexpr std::chrono::seconds kHoldLimit{60};

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which bytes above 127 become where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Closes the connection in order (a FIN) without a reply.
void close_connection(int fd) {
  // Uses shutdown, not close, because httplib still owns the descriptor and closes it later.
  // Closing it here could hit an unrelated connection that had been given the same number.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Copies what is known before the body is read. A query parameter that occurs twice keeps its last
// value, and header names are lowered here because header() looks them up in lower case.
ProviderRequest basics(const httplib::Request& req) {
  ProviderRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.remote_port = req.remote_port;
  for (const auto& [k, v] : req.params) r.query[k] = v;
  for (const auto& [k, v] : req.headers) r.headers.emplace(lower_ascii(k), v);
  return r;
}

std::string html_body(int status) {
  return "<!DOCTYPE html><html><head><title>" + std::to_string(status) + "</title></head><body><h1>" +
         std::to_string(status) + " Bad Gateway</h1><hr><center>nginx</center></body></html>";
}

}  // namespace

// ---- Replies ---------------------------------------------------------------

ProviderReply ProviderReply::json(const nlohmann::ordered_json& body, int status) {
  // dump() throws when a string in `body` is not valid UTF-8, so binary data has to be encoded
  // first, as image() does with base64.
  ProviderReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

ProviderReply ProviderReply::image(int status) {
  // In the array() call the outer braces list the elements, the middle ones make an object and the
  // inner ones a key with its value, which gives [{"b64_json": ...}].
  return json({{"created", 1767225600}, {"data", nlohmann::ordered_json::array({{{"b64_json", TINY_PNG_BASE64}}})}},
              status);
}

ProviderReply ProviderReply::task(const std::string& task_id, int status) {
  return json({{"task_id", task_id}, {"status", "queued"}}, status);
}

ProviderReply ProviderReply::task_in_header(const std::string& task_id, const std::string& header, int status) {
  // The body leaves the task id out on purpose: a client can learn it from the header alone.
  ProviderReply r = json({{"status", "queued"}, {"message", "accepted"}}, status);
  r.headers.emplace_back(header, task_id);
  return r;
}

ProviderReply ProviderReply::error(int status, const std::string& message) {
  return json({{"error", {{"message", message}, {"type", "invalid_request_error"}}}}, status);
}

ProviderReply ProviderReply::status_only(int status) {
  // Carries neither an `error` object nor a task id. For 502 the message reads "upstream says
  // 502".
  return json({{"status", "failed"}, {"message", "upstream says " + std::to_string(status)}}, status);
}

ProviderReply ProviderReply::html_page(int status) {
  ProviderReply r;
  r.status = status;
  r.body = html_body(status);
  r.content_type = "text/html";
  return r;
}

ProviderReply ProviderReply::failing(ProviderFault fault) {
  // Status and body keep their defaults. For the faults inside a body, answer() puts 64 spaces in
  // place of a body shorter than two bytes.
  ProviderReply r;
  r.fault = fault;
  return r;
}

ProviderReply ProviderReply::model_list(const std::vector<std::string>& ids, int status) {
  // Starts as an explicit array so that an empty `ids` is sent as [] and not as null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "relay"}});
  return json({{"object", "list"}, {"data", data}}, status);
}

ProviderReply ProviderReply::image_url(const std::string& url, int status) {
  return json({{"created", 1767225600}, {"data", nlohmann::ordered_json::array({{{"url", url}}})}}, status);
}

ProviderReply ProviderReply::task_status(const std::string& task_id, const std::string& status,
                                         const std::string& progress) {
  nlohmann::ordered_json body = {{"task_id", task_id}, {"status", status}};
  // An empty progress drops the key altogether, for states in which a provider reports none.
  if (!progress.empty()) body["progress"] = progress;
  return json(body);
}

ProviderReply ProviderReply::task_done_url(const std::string& task_id, const std::string& url,
                                           const std::string& status) {
  return json({{"task_id", task_id},
               {"status", status},
               {"progress", "100%"},
               {"data", nlohmann::ordered_json::array({{{"url", url}}})}});
}

ProviderReply ProviderReply::task_done_b64(const std::string& task_id, const std::string& status) {
  return json({{"task_id", task_id},
               {"status", status},
               {"progress", "100%"},
               {"data", nlohmann::ordered_json::array({{{"b64_json", TINY_PNG_BASE64}}})}});
}

ProviderReply ProviderReply::task_failed(const std::string& task_id, const std::string& status,
                                         const std::string& message) {
  return json({{"task_id", task_id}, {"status", status}, {"error", {{"message", message}}}});
}

std::vector<ProviderReply> ProviderReply::burst(const ProviderReply& reply, std::size_t count) {
  // Each copy keeps the delay, fault and gather of `reply`, so passing the result to script()
  // treats `count` requests alike.
  return std::vector<ProviderReply>(count, reply);
}

ProviderReply ProviderReply::image_file(std::string bytes, std::string content_type) {
  ProviderReply r;
  // Empty `bytes` select the built-in picture, so this function cannot make a reply with an empty
  // file.
  r.body = bytes.empty() ? tiny_png_bytes() : std::move(bytes);
  r.content_type = std::move(content_type);
  return r;
}

std::string tiny_png_bytes() {
  // Decoded once. Initialising a function-local static is thread-safe, which matters because
  // handler threads can get here at the same time through relay_get().
  static const std::string bytes = [] {
    std::optional<std::string> decoded = base64_decode(TINY_PNG_BASE64);
    return decoded ? *decoded : std::string();
  }();
  return bytes;
}

// ---- Requests --------------------------------------------------------------

std::optional<std::string> ProviderRequest::header(std::string_view name) const {
  auto it = headers.find(lower_ascii(std::string(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

nlohmann::ordered_json ProviderRequest::json() const {
  // The `false` turns parse exceptions off. Malformed or empty text gives null, and so does a
  // multipart request, whose content goes into `fields` while `body` stays empty.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(body, nullptr, false);
  return value.is_discarded() ? nlohmann::ordered_json() : value;
}

std::vector<std::string> ProviderRequest::field_names() const {
  // Keeps the order of arrival and any repeated names, so tests can check both.
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

// ---- The fake --------------------------------------------------------------

ProviderFake::ProviderFake() { install(); }

ProviderFake::ProviderFake(const TlsIdentity& identity) : server_(identity) { install(); }

// Calls stop() while the mutex and maps that the handlers reach through `this` still exist.
ProviderFake::~ProviderFake() { stop(); }

// Holds one unit of the in-flight count for a path and gives it back on destruction. Moving clears
// the source's `fake`, so the unit is returned once. The destructor locks mutex_, so a live
// InFlight must not be destroyed by a thread that already holds it.
struct ProviderFake::InFlight {
  ProviderFake* fake = nullptr;
  std::string path;
  InFlight(ProviderFake* f, std::string p) : fake(f), path(std::move(p)) {}
  InFlight(InFlight&& other) noexcept : fake(other.fake), path(std::move(other.path)) { other.fake = nullptr; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (!fake) return;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    --fake->in_flight_[path];
  }
};

// Counts a request in and, when `gather` is set, keeps it until that many are open on the path
// together. With gather 3 the first two wait, and the third marks the path as gathered and wakes
// them. The mark stays, so later requests pass straight through. If too few arrive, the wait ends
// at kHoldLimit and the request goes on regardless.
ProviderFake::InFlight ProviderFake::enter(const std::string& path, std::size_t gather) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t now = ++in_flight_[path];
  // Updated before the wait below, so the peak includes requests that are still being gathered.
  max_in_flight_[path] = std::max(max_in_flight_[path], now);
  if (gather > 0 && !gathered_.count(path)) {
    if (now >= gather) {
      gathered_.insert(path);
      arrived_.notify_all();
    } else {
      arrived_.wait_for(lock, kHoldLimit, [&] { return gathered_.count(path) > 0; });
    }
  }
  return InFlight(this, path);
}

void ProviderFake::install() {
  // Enough handler threads for every request a test keeps open at once.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Written without the lock, which is fine only because start() comes last and no handler thread
  // runs yet.
  standing_[PROVIDER_EDITS_PATH] = ProviderReply::image();
  standing_[PROVIDER_GENERATIONS_PATH] = ProviderReply::image();

  // The pattern matches every path, and the choice by path happens inside. Taking a ContentReader
  // leaves the body unread until the handler asks for it, which lets reset_before_body strike
  // while the client is still sending.
  server_.server().Post(
      ".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content_reader) {
        ProviderRequest request = basics(req);
        bool relay_creation_path = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (relay_) {
            relay_creation_path = req.path == relay_->create_path;
            // In relay mode a POST to any path but the creation path counts as a stray, even if a
            // responder or a script then answers it.
            if (!relay_creation_path) ++relay_strays_;
          }
        }
        Responder responder;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Copied out so that the call below runs without mutex_. A responder can then use
          // methods such as script() or post_count(), which would deadlock on the held mutex.
          if (auto it = responders_.find(req.path); it != responders_.end()) responder = it->second;
        }
        if (responder) {
          // Recorded before the body is read, so a request whose upload stalls is already visible.
          // The first update adds the body before the responder runs, the second the status it
          // chose.
          const std::size_t index = record(request);
          request = read_body(req, content_reader, std::move(request));
          update(index, request);
          std::optional<ProviderReply> reply = responder(request);
          // A responder that returns nothing hands over to next_reply(), so a scripted reply is
          // used up only in that case.
          const ProviderReply chosen = reply ? std::move(*reply) : next_reply(req.path);
          request.replied_status = chosen.status;
          update(index, request);
          answer(req, res, chosen);
          return;
        }
        if (relay_creation_path) {
          // The reply depends on the picture, so the body is read first.
          const std::size_t index = record(request);
          request = read_body(req, content_reader, std::move(request));
          update(index, request);
          // Dereferencing needs no check, since relay_creation() returns a reply on every path. It
          // does need relay_ to be set, which relay_creation_path implies.
          answer(req, res, *relay_creation(request));
          return;
        }
        // Chosen before the body is read, because the reply may ask for a reset at this point.
        // Scripted replies therefore go out in the order in which handlers get here, not in which
        // uploads finish.
        const ProviderReply reply = next_reply(req.path);
        request.replied_status = reply.status;
        const std::size_t index = record(request);
        if (reply.fault == ProviderFault::reset_before_body) {
          reset_connection(connection_socket(req));
          return;
        }
        request = read_body(req, content_reader, std::move(request));
        update(index, request);
        answer(req, res, reply);
      });
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ProviderRequest request = basics(req);
    request.body_read = true;
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = get_responders_.find(req.path); it != get_responders_.end()) responder = it->second;
    }
    std::optional<ProviderReply> answered = responder ? responder(request) : std::nullopt;
    // The relay is asked only when no responder answered. It returns nothing for paths outside its
    // own, which leaves those to scripts and standing replies.
    if (!answered) answered = relay_get(req.path);
    const ProviderReply reply = answered ? std::move(*answered) : next_reply(req.path);
    request.replied_status = reply.status;
    // Recorded before answering, so a client that has its reply can count on finding the request
    // in received().
    record(std::move(request));
    answer(req, res, reply);
  });
  server_.start();
}

ProviderRequest ProviderFake::read_body(const httplib::Request& req, const httplib::ContentReader& content_reader,
                                        ProviderRequest request) {
  if (req.is_multipart_form_data()) {
    // The first callback opens a field for each part. The second may run several times for one
    // part, so it appends to the last field opened.
    content_reader(
        [&](const httplib::MultipartFormData& part) {
          request.fields.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, size_t length) {
          if (!request.fields.empty()) request.fields.back().data.append(data, length);
          return true;
        });
  } else {
    content_reader([&](const char* data, size_t length) {
      request.body.append(data, length);
      return true;
    });
  }
  request.body_read = true;
  return request;
}

// Carries out the reply's fault, delay and body. Content providers set here run after this
// function has returned, so they capture copies, and the in-flight count covers gathering, hangs
// and delays but not the sending of a body.
void ProviderFake::answer(const httplib::Request& req, httplib::Response& res, const ProviderReply& reply) {
  const InFlight in_flight = enter(req.path, reply.gather);
  switch (reply.fault) {
    case ProviderFault::hang:
      server_.hold(kHoldLimit);
      return;
    // Reached with reset_before_body when the reply came from a responder or answers a GET. The
    // body, if there was one, has been read by then, so both faults act alike.
    case ProviderFault::reset_before_body:
    case ProviderFault::reset_after_request:
      reset_connection(connection_socket(req));
      return;
    case ProviderFault::close_after_request:
      close_connection(connection_socket(req));
      return;
    case ProviderFault::none:
    case ProviderFault::reset_inside_body:
    case ProviderFault::close_inside_body:
    case ProviderFault::stall_inside_body:
      break;
  }
  // hold() returns true when the server stops during the delay, and then there is no point in
  // preparing a reply.
  if (reply.delay.count() > 0 && server_.hold(reply.delay)) return;
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.fault == ProviderFault::stall_inside_body) {
    // At least two bytes are needed so that one half can be sent and the other withheld. A 10-byte
    // body announces length 10, sends 5 and then goes silent.
    const std::string body = reply.body.size() >= 2 ? reply.body : std::string(64, ' ');
    res.set_content_provider(body.size(), reply.content_type,
                             [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size() / 2);
                               server_.hold(kHoldLimit);
                               return false;
                             });
    return;
  }
  if (reply.fault == ProviderFault::reset_inside_body || reply.fault == ProviderFault::close_inside_body) {
    // Looked up now, while `req` is at hand, because the provider below runs later and keeps only
    // the descriptor.
    const int fd = connection_socket(req);
    const std::string body = reply.body.size() >= 2 ? reply.body : std::string(64, ' ');
    const bool reset = reply.fault == ProviderFault::reset_inside_body;
    res.set_content_provider(body.size(), reply.content_type,
                             [body, fd, reset](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size() / 2);
                               drain(fd);
                               if (reset) {
                                 reset_connection(fd);
                               } else {
                                 close_connection(fd);
                               }
                               // False tells httplib that the body failed, so it does not ask for
                               // the rest.
                               return false;
                             });
    return;
  }
  if (reply.stream_length > 0) {
    static const std::string pattern = [] {
      std::string bytes(std::size_t{1} << 20, '\0');
      // Gives 7, 138, 13 and so on. As 131 is odd, every byte value occurs once in 256 bytes, and
      // 1 MiB is a multiple of 256, so repeated blocks join without a break.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
      return bytes;
    }();
    res.set_content_provider(reply.stream_length, reply.content_type,
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Picks the place in the repeating block from the offset, so memory
                               // stays at 1 MiB for any stream length. Offset 1048586 starts at
                               // 10. A write stops at the block's end, and httplib asks again from
                               // the new offset.
                               const std::size_t start = offset % pattern.size();
                               return sink.write(pattern.data() + start, std::min(length, pattern.size() - start));
                             });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

// Replaces the path's earlier responder. An empty one switches it off, since the handler tests it
// before calling.
void ProviderFake::set_responder(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[path] = std::move(responder);
}

void ProviderFake::set_get_responder(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  get_responders_[path] = std::move(responder);
}

// Takes the oldest scripted reply, else the standing one, else a 404. Removal happens under the
// lock, so two requests cannot get the same entry. GET and POST share these maps, so both methods
// on one path draw from one script.
ProviderReply ProviderFake::next_reply(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto script = scripts_.find(path);
  if (script != scripts_.end() && !script->second.empty()) {
    ProviderReply reply = std::move(script->second.front());
    script->second.pop_front();
    return reply;
  }
  auto standing = standing_.find(path);
  if (standing != standing_.end()) return standing->second;
  return ProviderReply::error(404, "Invalid URL (" + path + ")");
}

std::size_t ProviderFake::record(ProviderRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted even with recording off, so long runs can drop the bodies and still use post_count()
  // and get_count().
  ++(request.method == "POST" ? posts_ : gets_)[request.path];
  // The largest size_t stands for "not stored". It fails the range check in update(), so callers
  // need no special case.
  if (!recording_) return static_cast<std::size_t>(-1);
  received_.push_back(std::move(request));
  return received_.size() - 1;
}

void ProviderFake::update(std::size_t index, ProviderRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < received_.size()) received_[index] = std::move(request);
}

void ProviderFake::set_recording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

std::size_t ProviderFake::get_count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [p, c] : gets_)
    if (path.empty() || p == path) n += c;
  return n;
}

std::size_t ProviderFake::max_in_flight(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = max_in_flight_.find(path);
  return it == max_in_flight_.end() ? 0 : it->second;
}

void ProviderFake::script(const std::string& path, std::vector<ProviderReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[path];
  // Appends, so a second call continues the queue that is left instead of replacing it.
  for (auto& r : replies) queue.push_back(std::move(r));
}

// Sets up one task's whole life. The last state becomes the standing reply, so polling beyond the
// list repeats it: with queued, running and done, two are scripted and every later poll gets done.
// An empty `create_path` leaves the creation reply to the test, and empty `states` leave the
// polling path alone.
void ProviderFake::relay_task(const std::string& create_path, const std::string& query_root,
                              const std::string& task_id, std::vector<ProviderReply> states) {
  if (!create_path.empty()) script(create_path, {ProviderReply::task(task_id)});
  if (states.empty()) return;
  const std::string path = task_path(query_root, task_id);
  ProviderReply last = states.back();
  states.pop_back();
  script(path, std::move(states));
  set_standing(path, std::move(last));
}

std::string ProviderFake::serve_result(const std::string& path, ProviderReply reply) {
  set_standing(path, std::move(reply));
  return url(path);
}

// Takes effect once the path's script is used up, and can be changed while requests are running.
void ProviderFake::set_standing(const std::string& path, ProviderReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[path] = std::move(reply);
}

// Returns copies made under the lock. An entry whose upload is still under way has body_read unset
// and may lack its body.
std::vector<ProviderRequest> ProviderFake::received(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ProviderRequest> out;
  for (const auto& r : received_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::size_t ProviderFake::post_count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [p, c] : posts_)
    if (path.empty() || p == path) n += c;
  return n;
}

// ---- Relay mode ------------------------------------------------------------

namespace {

// Used both to build the download address and to recognise it in relay_get(), so the two cannot
// drift apart.
constexpr const char* kRelayFilesRoot = "/files/relay/";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A number fixed by the seed and the task alone, so that a plan gives a task
// the same faults however the requests interleave.
std::uint64_t plan_draw(std::uint32_t seed, const std::string& id) {
  const std::string digest = sha256_hex(std::to_string(seed) + ":" + id);
  // Fifteen hex digits are 60 bits, so the value fits a uint64_t and stoull cannot overflow.
  return std::stoull(digest.substr(0, 15), nullptr, 16);
}

}  // namespace

const char* relay_creation_fault_name(RelayCreationFault fault) {
  switch (fault) {
    case RelayCreationFault::none: return "none";
    case RelayCreationFault::reset_after_request: return "reset_after_request";
    case RelayCreationFault::error_without_task: return "502_without_task";
    case RelayCreationFault::error_with_task: return "502_with_task";
  }
  return "?";
}

// Identical picture bytes give the same id, which is how a repeated creation is recognised as the
// same task.
std::string ProviderFake::relay_task_id(std::string_view picture) { return "rt-" + sha256_hex(picture).substr(0, 24); }

void ProviderFake::relay_mode(RelayPlan plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tasks already created stay in relay_tasks_ with the faults drawn under the earlier plan.
  relay_ = std::move(plan);
}

std::map<std::string, RelayTask> ProviderFake::relay_tasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relay_tasks_;
}

std::size_t ProviderFake::relay_stray_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relay_strays_;
}

// Answers a creation from the first file field; without one it replies 400 and registers no task.
// Faults are drawn when a picture is first seen and then kept, so sending it again meets the same
// fault.
std::optional<ProviderReply> ProviderFake::relay_creation(const ProviderRequest& request) {
  const ProviderFormField* picture = nullptr;
  for (const auto& f : request.fields)
    if (f.is_file()) {
      picture = &f;
      break;
    }
  if (!picture) return ProviderReply::error(400, "image is required");
  const std::string id = relay_task_id(picture->data);

  std::lock_guard<std::mutex> lock(mutex_);
  // Refers into relay_, which relay_mode() can replace, so it may be used only while the lock is
  // held.
  const RelayPlan& plan = *relay_;
  auto [it, fresh] = relay_tasks_.try_emplace(id);
  RelayTask& task = it->second;
  if (fresh) {
    task.id = id;
    task.first_creation_at = std::chrono::steady_clock::now();
    task.picture_name = picture->filename;
    std::uint64_t draw = plan_draw(plan.seed, id);
    // Each decision uses up two decimal digits of the draw. For 123456 the bucket is 56, the
    // slowness test sees 34 and the download test 12; nothing is left after that, so a failing
    // download would fail once.
    const int bucket = static_cast<int>(draw % 100);
    draw /= 100;
    // A fault named in the plan beats the shares. The shares are percentages laid end to end: with
    // 10, 20 and 30, bucket 5 resets, 15 fails without a task, 45 fails with one, and 75 keeps the
    // default.
    if (auto chosen = plan.creation_faults.find(id); chosen != plan.creation_faults.end())
      task.creation_fault = chosen->second;
    else if (bucket < plan.reset_share)
      task.creation_fault = RelayCreationFault::reset_after_request;
    else if (bucket < plan.reset_share + plan.error_without_task_share)
      task.creation_fault = RelayCreationFault::error_without_task;
    else if (bucket < plan.reset_share + plan.error_without_task_share + plan.error_with_task_share)
      task.creation_fault = RelayCreationFault::error_with_task;
    task.slow_creation = static_cast<int>(draw % 100) < plan.slow_creation_share;
    draw /= 100;
    if (static_cast<int>(draw % 100) < plan.failing_download_share) task.planned_download_failures = 1 + static_cast<int>((draw / 100) % 2);
  }
  // Counts every attempt, failed ones included, so a value above 1 shows that a client submitted
  // the same picture again.
  ++task.creations;
  switch (task.creation_fault) {
    case RelayCreationFault::reset_after_request:
      return ProviderReply::failing(ProviderFault::reset_after_request);
    case RelayCreationFault::error_without_task:
      return ProviderReply::status_only(502);
    case RelayCreationFault::error_with_task:
      // The task exists despite the 502, so a client that reads the id from the error body can
      // poll it. The two faults above leave `created` unset, and polling answers 404.
      task.created = true;
      return ProviderReply::task(id, 502);
    case RelayCreationFault::none:
      break;
  }
  task.created = true;
  ProviderReply reply = ProviderReply::task(id);
  // The delay is only noted here. answer() waits for it after this lock is gone, so other tasks
  // are not held up.
  if (task.slow_creation) reply.delay = plan.slow_creation;
  return reply;
}

std::optional<ProviderReply> ProviderFake::relay_get(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!relay_) return std::nullopt;
  // The slash keeps a longer path that merely begins with the same letters from being taken for a
  // task query.
  const std::string query_prefix = relay_->query_root + "/";
  if (path.starts_with(query_prefix)) {
    const std::string id = path.substr(query_prefix.size());
    auto it = relay_tasks_.find(id);
    if (it == relay_tasks_.end() || !it->second.created) return ProviderReply::error(404, "task not found");
    RelayTask& task = it->second;
    // With polls_before_done at 2, polls 1 and 2 report processing and poll 3 delivers the file
    // address.
    if (++task.polls <= relay_->polls_before_done) {
      ProviderReply reply = ProviderReply::task_status(id, "processing", "50%");
      reply.delay = relay_->poll_delay;
      return reply;
    }
    return ProviderReply::task_done_url(id, server_.url(kRelayFilesRoot + id + ".png"));
  }
  if (path.starts_with(kRelayFilesRoot)) {
    std::string name = path.substr(std::char_traits<char>::length(kRelayFilesRoot));
    // Cuts the four characters of ".png" that the address was given. A name of four characters or
    // fewer is looked up whole.
    const std::string id = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
    auto it = relay_tasks_.find(id);
    if (it == relay_tasks_.end() || !it->second.created) return ProviderReply::error(404, "file not found");
    RelayTask& task = it->second;
    // With two planned failures, downloads 1 and 2 get an HTML 503 page and the third gets the
    // picture.
    if (++task.downloads <= task.planned_download_failures) return ProviderReply::html_page(503);
    ++task.downloads_served;
    return ProviderReply::image_file();
  }
  return std::nullopt;
}

std::string refused_provider_url(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + std::string(path);
}

}  // namespace kestrune::testing
