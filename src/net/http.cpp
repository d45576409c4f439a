/*
 * Sends HTTP requests through libcurl and returns the final reply, following redirects itself.
 * send checks the URL and headers, leases the thread's handle and calls perform once for each hop;
 * perform sets the options, and libcurl then calls back into the hop's Exchange for headers, body
 * and progress. Those callbacks stop a transfer by return value and leave the cause in the
 * Exchange, which perform reads afterwards to raise the right failure. DNS answers and TLS
 * sessions are shared across threads behind locks, while handles belong to one thread. A single
 * deadline spans all hops of one send.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/tls_trust.h"
#include "core/url_mask.h"
#include "net/curl_url_handle.h"
#include "net/errors.h"
#include "net/reply_bound.h"
#include "net/url.h"

namespace kestrune::net {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Process-wide state ----------------------------------------------------

// DNS answers and TLS sessions are shared by every thread. Connections are not:
// libcurl does not support one connection cache used by concurrent threads, so
// each thread keeps its own easy handle and with it its own connections.
struct Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of data libcurl can lock, so a DNS lookup does not wait for a TLS
  // session.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The requested access mode is ignored: readers lock as exclusively as writers, which lets the
  // unlock callback, which is told no mode, undo either.
  static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
}

// Never destroyed: daemon threads may still be inside a transfer when the
// process ends.
Share& share() {
  // The initialisation of a function's static runs once even when several threads arrive together,
  // so curl_global_init is not repeated and the others wait until the share is complete.
  static Share* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* created = new Share;
    created->handle = curl_share_init();
    curl_share_setopt(created->handle, CURLSHOPT_USERDATA, created);
    // Both lock callbacks are in place before the handle is given to any transfer; without them,
    // concurrent threads would change the shared caches unguarded.
    curl_share_setopt(created->handle, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(created->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(created->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(created->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return created;
  }();
  return *s;
}

// Cleaned up when its thread ends, which also closes the connections the handle kept. busy is true
// while a lease holds the handle.
struct ThreadHandle {
  CURL* handle = nullptr;
  bool busy = false;
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

thread_local ThreadHandle tl_handle;

// The calling thread's kept handle, or a handle of its own for a request made
// from inside another one's callback.
class HandleLease {
 public:
  HandleLease() {
    // Must come before curl_easy_init, because share() performs the global initialisation.
    share();
    // A hook may call send while the outer transfer is still running on the kept handle. libcurl
    // does not allow a handle to be used again in that state, so the nested request gets a
    // temporary one.
    if (!tl_handle.busy) {
      if (!tl_handle.handle) tl_handle.handle = curl_easy_init();
      handle_ = tl_handle.handle;
      tl_handle.busy = true;
      kept_ = true;
    } else {
      handle_ = curl_easy_init();
    }
    if (!handle_) throw RequestException("HTTP client could not be initialised", {.kinds = kinds_of(Kind::http)});
  }
  ~HandleLease() {
    // The kept handle is only marked free, so its open connections can serve the thread's next
    // request; a temporary handle is destroyed together with its connections.
    if (kept_) {
      tl_handle.busy = false;
    } else if (handle_) {
      curl_easy_cleanup(handle_);
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
  bool kept_ = false;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// ---- Request checks --------------------------------------------------------

std::exception_ptr url_failure(const std::string& url) {
  const std::string shown = mask_url_secrets(url);
  const size_t sep = url.find("://");
  if (sep == std::string::npos) {
    return std::make_exception_ptr(
        MissingSchema(fmt::format("Invalid URL '{}': No scheme supplied", shown),
                      {.kinds = Kind::http | Kind::invalid_url | Kind::missing_scheme}));
  }
  std::string scheme = text::lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return std::make_exception_ptr(InvalidSchema(fmt::format("Unsupported URL scheme in '{}'", shown),
                                                 {.kinds = Kind::http | Kind::invalid_url | Kind::invalid_scheme}));
  }
  if (!url_origin(url)) {
    return std::make_exception_ptr(
        InvalidURL(fmt::format("Invalid URL '{}': No host supplied or malformed address", shown),
                   {.kinds = Kind::http | Kind::invalid_url}));
  }
  return nullptr;
}

// A line break inside a name or value would end the header early and turn the rest into another
// line of the request, and a colon would move the end of the name. An empty value passes, while a
// value starting with a blank or tab is refused.
void check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    bool bad_name = name.empty();
    for (char c : name) bad_name = bad_name || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0;
    bool bad_value = !value.empty() && (value.front() == ' ' || value.front() == '\t');
    for (char c : value) bad_value = bad_value || c == '\r' || c == '\n' || c == 0;
    if (bad_name || bad_value) {
      throw InvalidHeader(fmt::format("Invalid header '{}': name or value holds characters a header may not hold",
                                      text::sanitize_utf8(name)),
                          {.kinds = Kind::http | Kind::invalid_header});
    }
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not set, so callers go on to the next name.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The first variable with a value wins, in the order listed, and its path is not tested here. With
// trust_env off, the environment is skipped and only the default bundle is considered. No value
// leaves libcurl's own certificate setting in place.
std::optional<std::string> ca_bundle_for(bool trust_env) {
  if (trust_env) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
      if (auto v = env(name)) return v;
  }
  if (auto bundle = default_ca_bundle()) return bundle->string();
  return std::nullopt;
}

// Used only to word a failure afterwards; libcurl picks the proxy by itself. The upper-case
// HTTP_PROXY is left out of the list because libcurl does not read it either.
bool environment_names_proxy(const std::string& scheme) {
  std::vector<const char*> names{"all_proxy", "ALL_PROXY"};
  if (scheme == "https") {
    names.push_back("https_proxy");
    names.push_back("HTTPS_PROXY");
  } else {
    names.push_back("http_proxy");
  }
  for (const char* n : names)
    if (env(n)) return true;
  return false;
}

// ---- One exchange ----------------------------------------------------------

struct Exchange {
  // Borrowed from send's caller, and read by the callbacks during the transfer.
  const Request* request = nullptr;
  CURL* handle = nullptr;
  bool may_follow = false;
  std::size_t limit = 0;

  ResponseHead head;
  bool headers_done = false;
  std::optional<std::string> redirect_to;  // this reply is a redirect being followed
  std::string body;
  // Counts the bytes accepted so far, whether they are kept in body or passed to on_body, so the
  // limit holds in both cases.
  std::size_t received = 0;
  bool overrun = false;
  // An exception must not pass through libcurl's C code. Callbacks park it here and stop the
  // transfer, and perform throws it again.
  std::exception_ptr hook_failure;

  // Read time-out: counted from the moment the connection stands, reset by
  // every byte that moves.
  bool connected = false;
  Clock::time_point last_activity{};
  curl_off_t last_dl = 0, last_ul = 0;
  bool read_timed_out = false;
  // The whole-reply bound, however the bytes trickle; shared by the
  // exchanges of one send, redirects included.
  Clock::time_point deadline = Clock::time_point::max();
  // Kept apart from read_timed_out because perform words this failure itself and does not hand it
  // to transfer_error.
  bool whole_timed_out = false;

  void touch() { last_activity = Clock::now(); }
};

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void parse_status_line(std::string_view line, ResponseHead& head) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  head.headers.clear();
  // Headers, status and reason are cleared because one transfer can bring several header blocks,
  // such as a 100 before the 200; only the last may remain.
  head.status = 0;
  head.reason.clear();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  // For "HTTP/2 200" no second blank exists, so the code takes the whole rest and the reason stays
  // empty. In "HTTP/1.1 404 Not Found" the code is "404" and the reason "Not Found". An unreadable
  // code gives 0, which perform replaces after the transfer.
  std::string_view code = rest.substr(0, sp2);
  head.status = static_cast<int>(text::parse_int(code).value_or(0));
  if (sp2 != std::string_view::npos) head.reason = text::strip(rest.substr(sp2 + 1));
}

void headers_complete(Exchange& x) {
  x.headers_done = true;
  // Redirects are settled first and return early, so the caller's on_headers sees only the reply
  // that send will hand back, and the size limit is not applied to a body that will be dropped. A
  // redirect status without a Location counts as a final reply.
  if (x.may_follow && is_redirect_status(x.head.status)) {
    if (auto location = x.head.header("Location"); location && !location->empty()) {
      x.redirect_to = *location;
      return;
    }
  }
  std::size_t announced = 0;
  if (auto length = x.head.header("Content-Length")) {
    if (auto n = text::parse_int(*length); n && *n > 0) {
      // An announced size over the limit ends the transfer before any of the body is taken, and
      // before on_headers runs. A length that is missing, unreadable or not positive leaves
      // announced at 0, and the limit is then enforced as the bytes arrive.
      if (static_cast<unsigned long long>(*n) > x.limit) {
        x.overrun = true;
        return;
      }
      announced = static_cast<std::size_t>(*n);
    }
  }
  // A body kept here takes one allocation of its announced size instead of a
  // doubling chain of copies. What a lying server announces is reserved at
  // most up to the limit, past which the body is refused anyway; a body
  // longer than announced grows as it comes, a shorter one leaves the rest
  // unused.
  if (!x.request->on_body) x.body.reserve(announced);
  if (x.request->on_headers) {
    try {
      x.request->on_headers(x.head);
    } catch (...) {
      x.hook_failure = std::current_exception();
    }
  }
}

// libcurl hands over one complete header line at a time. Returning anything but n makes it abort
// the transfer, so 0 is the stop signal here.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  x.touch();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    // A new status line starts a new reply: the state left by an earlier block must go, or its
    // headers and redirect would be taken for those of the final reply.
    if (line.substr(0, 5) == "HTTP/") {
      x.headers_done = false;
      x.redirect_to.reset();
      parse_status_line(line, x.head);
      return n;
    }
    if (x.headers_done) return n;  // trailers
    if (line.empty()) {
      // headers_done stays false after an interim reply, so a connection that breaks now is still
      // reported as broken before the headers.
      if (x.head.status >= 100 && x.head.status < 200) return n;  // an interim reply; the real one follows
      headers_complete(x);
      return (x.overrun || x.hook_failure) ? 0 : n;
    }
    // A line that starts with a blank or tab continues the header before it: "X: a" followed by "
    // b" becomes the value "a b". The test for an empty list protects the call to back().
    if ((line.front() == ' ' || line.front() == '\t') && !x.head.headers.empty()) {
      x.head.headers.back().second += " " + text::strip(line);
      return n;
    }
    size_t colon = line.find(':');
    // A line without a colon is passed over and does not fail the reply.
    if (colon == std::string_view::npos) return n;
    x.head.headers.emplace_back(std::string(line.substr(0, colon)), text::strip(line.substr(colon + 1)));
  } catch (...) {
    x.hook_failure = std::current_exception();
    return 0;
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  x.touch();
  if (x.redirect_to) return n;  // the body of a redirect is not kept
  // Tested before the chunk is passed on, so a receiver never gets bytes past the limit. With a
  // limit of 10 and 8 received, a chunk of 2 is taken and a chunk of 3 is refused whole.
  if (x.received + n > x.limit) {
    x.overrun = true;
    return 0;
  }
  x.received += n;
  try {
    if (x.request->on_body) {
      x.request->on_body(std::string_view(data, n));
    } else {
      x.body.append(data, n);
    }
  } catch (...) {
    x.hook_failure = std::current_exception();
    return 0;
  }
  return n;
}

// libcurl calls this once the connection is ready, new or reused, and before the request goes out.
// From here on the read time-out counts instead of the connect time-out.
int on_connected(void* user, char*, char*, int, int) {
  auto& x = *static_cast<Exchange*>(user);
  x.connected = true;
  x.touch();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this often while data moves and about once a second while nothing does, so the
// time-outs checked here may fire slightly late. A result other than 0 aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(user);
  // Checked before the connected test, so the whole-reply bound also covers the time spent on
  // connecting.
  if (Clock::now() >= x.deadline) {
    x.whole_timed_out = true;
    return 1;
  }
  if (!x.connected) return 0;  // the connect time-out governs until then
  // Upload progress counts as activity too, so sending a large body slowly does not run into the
  // read time-out.
  if (dlnow != x.last_dl || ulnow != x.last_ul) {
    x.last_dl = dlnow;
    x.last_ul = ulnow;
    x.touch();
    return 0;
  }
  const double idle = std::chrono::duration<double>(Clock::now() - x.last_activity).count();
  if (idle >= x.request->timeout.read) {
    x.read_timed_out = true;
    return 1;
  }
  return 0;
}

std::atomic<double> whole_reply_bound{WHOLE_REPLY_SECONDS};

// A caller's own long read time-out is never cut short by the whole bound.
double whole_seconds(const Timeouts& t) { return std::max(whole_reply_bound.load(), t.connect + t.read); }

Clock::time_point whole_deadline(Clock::time_point start, const Timeouts& t) {
  const double seconds = whole_seconds(t);
  // Written as a negated comparison so that NaN also lands here. Very long bounds become no
  // deadline at all, because converting them to the clock's integer ticks could overflow.
  if (!(seconds < 1e7)) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

long to_millis(double seconds) {
  // libcurl takes 0 as a request for its own default connect time-out, so a value that is zero,
  // negative or NaN becomes 1 ms instead. Otherwise 2.5 s gives 2500, and the cap of 1e7 s bounds
  // the product before it is rounded.
  if (!(seconds > 0)) return 1;
  return static_cast<long>(std::llround(std::min(seconds, 1e7) * 1000.0));
}

// Builds the multipart body; throws before anything is sent when a file is
// missing.
std::unique_ptr<curl_mime, MimeDeleter> build_form(CURL* h, const std::vector<FormPart>& form) {
  // Owned from the start, so a throw for a missing file further down frees the parts already
  // added.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  for (const FormPart& part : form) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    if (part.file) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(*part.file, ec)) {
        throw Error(fmt::format("No such file: '{}'", part.file->string()), {.kinds = kinds_of(Kind::file_not_found)});
      }
      // Only the path is recorded now; libcurl reads the file during the transfer, so it must stay
      // in place until then.
      curl_mime_filedata(p, part.file->c_str());
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    // Must follow curl_mime_filedata, which sets the part's file name from the path; a name given
    // by the caller then replaces it.
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  return mime;
}

// Feeds a FileBody to libcurl piece by piece; rewinds when libcurl asks.
struct FileBodyReader {
  // Borrowed: the FileBody must outlive the transfer.
  const FileBody* body = nullptr;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  curl_off_t file_size = 0;
  curl_off_t offset = 0;  // within head + file + tail

  curl_off_t total() const {
    return static_cast<curl_off_t>(body->head.size()) + file_size + static_cast<curl_off_t>(body->tail.size());
  }

  // Fills the buffer across the borders of the three pieces. With a head of 10, a file of 100 and
  // a tail of 5, calls for 64 bytes give 10 + 54, then 46 + 5, then 0, which tells libcurl that
  // the body has ended. file_size stays fixed, so bytes added to the file later are not sent.
  static size_t read(char* out, size_t size, size_t count, void* data) {
    auto* self = static_cast<FileBodyReader*>(data);
    const curl_off_t want = static_cast<curl_off_t>(size * count);
    const curl_off_t head = static_cast<curl_off_t>(self->body->head.size());
    const curl_off_t file_end = head + self->file_size;
    size_t done = 0;
    while (static_cast<curl_off_t>(done) < want && self->offset < self->total()) {
      const curl_off_t room = want - static_cast<curl_off_t>(done);
      if (self->offset < head) {
        const curl_off_t n = std::min(room, head - self->offset);
        std::memcpy(out + done, self->body->head.data() + self->offset, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
        self->offset += n;
      } else if (self->offset < file_end) {
        const curl_off_t n = std::min(room, file_end - self->offset);
        const size_t got = std::fread(out + done, 1, static_cast<size_t>(n), self->file.get());
        // A file that shrank under the request would send a body shorter than
        // announced; stop the transfer instead.
        if (got == 0) return CURL_READFUNC_ABORT;
        done += got;
        self->offset += static_cast<curl_off_t>(got);
      } else {
        const curl_off_t n = std::min(room, self->total() - self->offset);
        std::memcpy(out + done, self->body->tail.data() + (self->offset - file_end), static_cast<size_t>(n));
        done += static_cast<size_t>(n);
        self->offset += n;
      }
    }
    return done;
  }

  static int seek(void* data, curl_off_t to, int origin) {
    auto* self = static_cast<FileBodyReader*>(data);
    // Only absolute positions within the body are accepted. total() itself is valid and leaves
    // nothing more to read.
    if (origin != SEEK_SET || to < 0 || to > self->total()) return CURL_SEEKFUNC_CANTSEEK;
    const curl_off_t head = static_cast<curl_off_t>(self->body->head.size());
    // Maps a body position to a file position. With a head of 10 and a file of 100, position 60 is
    // file byte 50, position 4 gives 0 and position 112 gives 100, from where reading goes on
    // inside the tail.
    const curl_off_t in_file = std::clamp<curl_off_t>(to - head, 0, self->file_size);
    if (fseeko(self->file.get(), static_cast<off_t>(in_file), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    self->offset = to;
    return CURL_SEEKFUNC_OK;
  }
};

// Opens the file of a FileBody; throws before anything is sent when it is missing.
void open_file_body(FileBodyReader& reader, const FileBody& body) {
  reader.body = &body;
  reader.file.reset(std::fopen(body.file.c_str(), "rb"));
  std::error_code ec;
  const auto size = std::filesystem::file_size(body.file, ec);
  // A failed open and a failed size query are reported alike, as a missing file. The size must be
  // known now, because total() is announced before the first byte is read.
  if (!reader.file || ec) {
    throw Error(fmt::format("No such file: '{}'", body.file.string()), {.kinds = kinds_of(Kind::file_not_found)});
  }
  reader.file_size = static_cast<curl_off_t>(size);
}

bool has_header(const Headers& headers, std::string_view name) {
  const std::string low = text::lower(name);
  for (const auto& h : headers)
    if (text::lower(h.first) == low) return true;
  return false;
}

constexpr long kReceiveBuffer = 128 * 1024;
// A body taken in pieces is a download to a file (a video, a template
// package of hundreds of MiB): reads of a whole MiB, as a streaming client
// makes them, keep the socket drained at loopback and LAN speeds.
constexpr long kStreamReceiveBuffer = 1024 * 1024;

// Performs one exchange (no redirect following); throws on failure.
void perform(CURL* h, Exchange& x, const Request& r, const std::string& url, const Headers& headers) {
  // Drops the options of the previous exchange, including pointers to its data, but keeps live
  // connections for reuse.
  curl_easy_reset(h);
  // Starts out empty, so that after a failure an untouched buffer can be told from a message by
  // libcurl.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method = text::upper(r.method);
  const auto origin = url_origin(url);
  x.head.url = url;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share().handle);
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, because between two hops it checks the new address, calls
  // on_redirect and removes credential headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(r.timeout.connect));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy's reply to CONNECT would otherwise reach on_header_line and be parsed as if it came
  // from the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "KestruneAI");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // libcurl leaves the progress callback unused by default; without this line neither the read
  // time-out nor the whole-reply bound could fire.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Results are megabytes: fewer, larger reads of the socket.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, r.on_body ? kStreamReceiveBuffer : kReceiveBuffer);
  if (r.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (r.forbid_reuse) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  const std::optional<std::string> bundle = ca_bundle_for(r.trust_env);
  if (bundle) curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
  // The "*" matches every host, so proxies named in the environment are not used.
  if (!r.trust_env) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // On failure the old list is unchanged and still owned by the pointer, so it is freed during
    // the throw.
    if (!next) throw std::bad_alloc();
    (void)list.release();
    // The append returns the same first node once the list is not empty. Without the release
    // above, this reset would free the very list it is about to keep.
    list.reset(next);
  };
  // libcurl reads "Name:" as an order to remove a header and "Name;" as one to send it without a
  // value, so an empty value needs the semicolon.
  for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
  // Removes the Expect header, with which libcurl would otherwise hold back larger bodies until
  // the server answers or a short wait ends.
  add("Expect:");

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  FileBodyReader file_reader;
  // The order of the branches is the precedence: a form wins over any other body, GET and HEAD
  // send no raw or file body, and r.body wins over r.file_body. The form, reader and header list
  // are locals of perform because libcurl uses them until the transfer ends.
  if (!r.form.empty()) {
    mime = build_form(h, r.form);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // Changes only the method word in the request; how the body is sent stays as set above.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!r.body && r.file_body) {
    open_file_body(file_reader, *r.file_body);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &FileBodyReader::read);
    curl_easy_setopt(h, CURLOPT_READDATA, &file_reader);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &FileBodyReader::seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &file_reader);
    // Announces the exact length, which is why read aborts when the file turns out shorter.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, file_reader.total());
    if (!has_header(headers, "Content-Type")) add("Content-Type:");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    static const std::string kNoBody;
    const std::string& body = r.body ? *r.body : kNoBody;
    // A POST without a body still sends an announced length of 0; other methods, such as DELETE,
    // then go out with no body settings at all.
    if (r.body || method == "POST") {
      // libcurl keeps this pointer without copying the bytes. That holds because the body is
      // either the caller's request or a static string, and both outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl would label a raw body as a form; without a type of the
      // caller's the body goes unlabelled.
      if (!has_header(headers, "Content-Type")) add("Content-Type:");
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(h);
  // The handle stays with the thread; nothing of this exchange may point into it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // Comes before the check of rc: libcurl knows only that a callback stopped the transfer, while
  // the caller needs the exception its own hook threw.
  if (x.hook_failure) std::rethrow_exception(x.hook_failure);
  if (rc != CURLE_OK) {
    TransferFailure f;
    f.curl_code = static_cast<int>(rc);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    f.os_errno = os_errno;
    f.detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    f.url = url;
    f.timeout = r.timeout;
    // Decides in transfer_error between a connection that failed and a body that broke off.
    f.headers_received = x.headers_done;
    f.read_timed_out = x.read_timed_out;
    if (x.whole_timed_out) {
      // Worded as a read time-out: the reply did not come whole in time.
      throw ReadTimeout(fmt::format("Read timed out: the reply from {} did not end within {:g} s (whole reply timeout)",
                                    mask_url_secrets(url), whole_seconds(r.timeout)),
                        {.kinds = Kind::http | Kind::read_timeout | Kind::timeout});
    }
    f.body_overrun = x.overrun;
    f.body_limit = x.limit;
    // The environment's proxy variables matter only under trust_env, and the scheme of this hop's
    // URL decides which of them are looked at.
    f.via_proxy = r.trust_env && origin && environment_names_proxy(origin->scheme);
    std::rethrow_exception(transfer_error(f));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Falls back to libcurl's own status when the status line could not be parsed.
  if (x.head.status == 0) x.head.status = static_cast<int>(status);
}

// Sets the base address and then the location on the same handle, which makes libcurl resolve a
// relative one: "c" against the path "/a/b" gives "/a/c". Unknown schemes are let through when
// parsed, because send passes the result to url_failure.
std::string resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw InvalidURL(fmt::format("Invalid redirect location '{}'", mask_url_secrets(location)),
                     {.kinds = Kind::http | Kind::invalid_url});
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) {
    throw InvalidURL(fmt::format("Invalid redirect location '{}'", mask_url_secrets(location)),
                     {.kinds = Kind::http | Kind::invalid_url});
  }
  std::string resolved(out);
  // The text was allocated by libcurl and must go back through curl_free, after the copy has been
  // made.
  curl_free(out);
  return resolved;
}

// Rejects NaN, infinities and text that is not UTF-8: no JSON reader would
// take them back.
void check_encodable(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::number_float:
      if (!std::isfinite(v.get<double>()))
        throw InvalidJsonBody("Out of range float values are not JSON compliant",
                              {.kinds = Kind::http | Kind::invalid_json_body});
      return;
    case ojson::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!text::is_valid_utf8(s))
        throw InvalidJsonBody("Request body holds text that is not valid UTF-8",
                              {.kinds = Kind::http | Kind::invalid_json_body});
      return;
    }
    case ojson::value_t::object:
      for (const auto& [key, item] : v.items()) {
        // Keys are tested by comparing them with their sanitized form: any difference means that
        // bytes had to be replaced. Without this, a bad key would pass even though string values
        // are checked.
        if (text::sanitize_utf8(key) != key)
          throw InvalidJsonBody("Request body holds a key that is not valid UTF-8",
                                {.kinds = Kind::http | Kind::invalid_json_body});
        check_encodable(item);
      }
      return;
    case ojson::value_t::array:
      for (const auto& item : v) check_encodable(item);
      return;
    default: return;
  }
}

}  // namespace

// None of these may follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
  // Lowered first, because header names ignore case and callers may write them in any form.
  const std::string low = text::lower(name);
  return low == "authorization" || low == "proxy-authorization" || low == "cookie" || low == "x-api-key" ||
         low == "api-key" || low == "x-goog-api-key";
}

// Returns the first match, so later headers of the same name are seen only by walking headers
// directly.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string low = text::lower(name);
  for (const auto& [n, v] : headers)
    if (text::lower(n) == low) return v;
  return std::nullopt;
}

ojson Response::json() const {
  // The depth is tested on the raw text before parsing, so a body nested too deeply never reaches
  // the reader.
  if (!json_nesting_within(body)) throw InvalidJsonReply("JSON nesting deeper than " + std::to_string(MAX_JSON_NESTING));
  try {
    return read_json(body);
  } catch (const ojson::exception& e) {
    throw InvalidJsonReply(e.what());
  }
}

Request& Request::json(const ojson& value) {
  // Runs before anything is assigned, so a value that is refused leaves the request's body and
  // headers as they were.
  check_encodable(value);
  body = dumps(value);
  bool typed = false;
  for (const auto& h : headers) typed = typed || text::lower(h.first) == "content-type";
  // Added only when the caller has set no type in any spelling; calling json twice therefore does
  // not add the header twice.
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  return *this;
}

double whole_reply_seconds() { return whole_reply_bound.load(); }

// Applies to the whole process. A send already under way keeps the deadline it computed at its
// start.
void set_whole_reply_seconds(double seconds) { whole_reply_bound.store(seconds); }

Response send(const Request& r) {
  std::string url = append_query(r.url, r.params);
  if (auto failure = url_failure(url)) std::rethrow_exception(failure);
  check_headers(r.headers);
  const std::string method = text::upper(r.method);
  // Without a setting of the caller's, only GET and HEAD follow redirects. For other methods the
  // maximum is 0, so may_follow is false and a 302 comes back as an ordinary reply.
  const int max_redirects = r.max_redirects.value_or(method == "GET" || method == "HEAD" ? MAX_GET_REDIRECTS : 0);

  Headers headers = r.headers;
  // Held over all hops, so a redirect to the same server can reuse the connection.
  HandleLease lease;
  const Clock::time_point deadline = whole_deadline(Clock::now(), r.timeout);
  for (int followed = 0;; ++followed) {
    // A new Exchange for each hop, so flags, byte counts and headers of a redirect reply do not
    // reach the next one.
    Exchange x;
    x.deadline = deadline;
    x.request = &r;
    x.handle = lease.get();
    x.may_follow = max_redirects > 0;
    x.limit = r.body_limit;
    perform(lease.get(), x, r, url, headers);
    if (!x.redirect_to) {
      Response response;
      static_cast<ResponseHead&>(response) = std::move(x.head);
      response.body = std::move(x.body);
      return response;
    }
    // With a maximum of 2, redirects are followed at counts 0 and 1, and the third one throws.
    if (followed >= max_redirects) {
      throw TooManyRedirects(fmt::format("Exceeded {} redirects at {}", max_redirects, mask_url_secrets(url)),
                             {.kinds = kinds_of(Kind::http)});
    }
    std::string next = resolve_location(url, *x.redirect_to);
    // A redirect target must pass the same checks as the first address, before the caller hears of
    // it and before anything is sent there.
    if (auto failure = url_failure(next)) std::rethrow_exception(failure);
    if (r.on_redirect) r.on_redirect(url, next);
    auto from = url_origin(url);
    auto to = url_origin(next);
    // An origin that cannot be determined counts as a different one. The removal acts on send's
    // own copy of the headers and lasts: a later hop back to the first origin goes without
    // credentials too.
    if (!from || !to || !(*from == *to)) {
      std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    url = std::move(next);
  }
}

void raise_for_status(const ResponseHead& response) {
  // Anything below 400 passes, including a redirect that was not followed. Above that, 404 is
  // worded as a client error and 503 as a server error, and the numeric status travels with the
  // exception.
  if (response.status < 400) return;
  const char* side = response.status < 500 ? "Client Error" : "Server Error";
  throw HttpStatusError(fmt::format("{} {}: {} for url: {}", response.status, side, response.reason,
                                    mask_url_secrets(response.url)),
                        {.kinds = Kind::http | Kind::http_status, .response_status = response.status});
}

}  // namespace kestrune::net
