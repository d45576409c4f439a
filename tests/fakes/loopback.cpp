/*
 * Provides the loopback peers that network tests talk to: an HTTP or HTTPS server on its own
 * thread, raw TCP servers that break off or drag out a reply, and a listener that leaves
 * connection attempts hanging. Ports are picked by the kernel, so each peer is set up first and
 * asked for its address afterwards. Stopping follows one pattern: signal the thread, join it, and
 * only then release what it uses. A throwaway certificate and helpers that reset a live connection
 * complete the set.
 */
#include "fakes/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/tls_trust.h"

namespace kestrune::testing {

namespace {

// The caller owns the returned descriptor; a failure throws, with the socket closed.
int bound_loopback_socket(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which port_of() reads back, so parallel tests do
  // not collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string loopback_url(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

void close_with_reset(int fd) {
  // Linger switched on with zero seconds makes close() drop unsent data and send a reset instead
  // of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Reads until the end of the request headers (and a short body, if any
// arrives at once), or until the peer stops sending.
void read_request(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Two seconds of silence end the wait without an error, so a client that connects and sends
    // nothing cannot block the server for good.
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    // send() may take only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int port_of_address(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

}  // namespace

// ---- Connection faults -----------------------------------------------------

// The server's socket of the connection that carried `req`: httplib does not
// hand it to handlers, so it is found among the process's descriptors by its
// two ports (the client's socket in the same process has them swapped).
int connection_socket(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory listing
    // itself.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // With the server on 40001 and the client on 52000, the server's socket has local 40001 and
    // peer 52000; the client's own socket has the reverse and does not match.
    if (port_of_address(local) == req.local_port && port_of_address(peer) == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Lets written bytes leave before a reset would discard them.
void drain(int fd) {
  // Waits until the kernel has no unacknowledged bytes left, for about a second at most (200 times
  // 5 ms).
  for (int i = 0; i < 200; ++i) {
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An acknowledgement only shows that the peer's kernel has the bytes; this pause gives its
  // program time to read them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Resets the connection at once. The descriptor number is taken over by an
// unconnected socket, so httplib's own later writes and its close stay
// harmless and never touch a descriptor another thread has since opened.
void reset_connection(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // dup2() closes the old socket, which sends the reset, and puts the spare under the same number
  // in one step. Closing first would leave a moment in which another thread could be given that
  // number.
  const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare < 0) return;
  ::dup2(spare, fd);
  ::close(spare);
}


// ---- TlsIdentity -----------------------------------------------------------

TlsIdentity::TlsIdentity(const std::filesystem::path& folder) : ca_file_(folder / "loopback-ca.pem") {
  key_ = EVP_RSA_gen(2048);
  cert_ = X509_new();
  if (!key_ || !cert_) throw std::runtime_error("TLS identity allocation failed");
  // The version field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer and subject are the same, so the certificate is self-signed and can serve both as the
  // server's certificate and as the CA file clients trust.
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  // Clients compare the host they dialled with the alternative names, so both the name and the
  // address used by localhost_url() and url() are listed.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("TLS identity extension failed");
    // X509_add_ext stores a copy, so the original is freed here.
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers every field and extension set above.
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("TLS identity signing failed");
  // Only the certificate is written; the private key stays in memory.
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write the CA file");
  PEM_write_X509(f, cert_);
  std::fclose(f);
}

TlsIdentity::~TlsIdentity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

TrustedTlsIdentity::TrustedTlsIdentity(const std::filesystem::path& folder)
    : TlsIdentity(folder), previous_(default_ca_bundle()) {
  // The initialiser list has already saved the former bundle. Nested identities must end in
  // reverse order for the right one to come back.
  set_default_ca_bundle(ca_file());
}

TrustedTlsIdentity::~TrustedTlsIdentity() {
  // Without a bundle of its own the program trusts the system's.
  set_default_ca_bundle(previous_.value_or("/etc/ssl/certs/ca-certificates.crt"));
}

// ---- LoopbackServer --------------------------------------------------------

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const TlsIdentity& identity)
    : server_(std::make_unique<httplib::SSLServer>(identity.certificate(), identity.key())), tls_(true) {}

// The thread must be joined before its member is destroyed, or std::thread would terminate the
// process.
LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  // Short socket time-outs keep a stopped server from waiting on idle
  // keep-alive connections.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5);
  // Binding happens before the thread starts, so the port is known to url() as soon as start()
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib ignores stop() until its accept loop runs; a server stopped before
  // that would listen on forever.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) throw std::runtime_error("loopback server did not start");
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (stopping_) return;
    stopping_ = true;
  }
  // Handlers waiting in hold() are woken before the join; otherwise the join would last until
  // their limits ran out.
  stopped_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Returns true when the server is stopping and false when the full limit has passed. The flag is
// checked before waiting, so a stop that came earlier is noticed too.
bool LoopbackServer::hold(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopped_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LoopbackServer::localhost_url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + std::string(path);
}

// ---- Raw peers -------------------------------------------------------------

int closed_loopback_port() {
  // Binding finds a port that is free right now; once the socket is closed nobody listens there,
  // so connecting is refused as long as no other socket takes the number.
  int fd = bound_loopback_socket(1);
  int port = port_of(fd);
  ::close(fd);
  return port;
}

RawTcpServer::RawTcpServer(Mode mode, std::string reply) : RawTcpServer(mode, std::move(reply), {}) {}

RawTcpServer::RawTcpServer(Mode mode, std::string reply, std::string trickle)
    : mode_(mode), reply_(std::move(reply)), trickle_(std::move(trickle)) {
  listen_fd_ = bound_loopback_socket(16);
  port_ = port_of(listen_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, since run() uses the listening socket, the pipe and the mode at once.
  thread_ = std::thread([this] { run(); });
}

RawTcpServer::~RawTcpServer() {
  // One byte in the pipe wakes run() from its poll. The descriptors are closed only after the
  // join, so the thread never polls a number that is already closed or reused.
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawTcpServer::url(std::string_view path) const { return loopback_url(port_, path); }

// Serves one connection at a time; others wait in the listen backlog meanwhile.
void RawTcpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The loop ends on the wake byte, on a poll error, or after 30 seconds without a connection.
    if (::poll(fds, 2, 30000) <= 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so a connection that sends no request counts too.
    accepted_.fetch_add(1);
    read_request(fd);
    switch (mode_) {
      case Mode::reset_after_request:
        close_with_reset(fd);
        break;
      case Mode::reply_then_reset:
        send_all(fd, reply_);
        // Let the bytes leave before the reset discards what is unsent.
        ::usleep(100 * 1000);
        close_with_reset(fd);
        break;
      case Mode::reply_then_close:
        send_all(fd, reply_);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        break;
      case Mode::reply_then_trickle: {
        send_all(fd, reply_);
        const auto end = std::chrono::steady_clock::now() + TRICKLE_FOR;
        // Sends the trickle text over and over, one byte about every 50 ms: "ab" goes out as a, b,
        // a, b. An empty text skips the loop.
        for (std::size_t i = 0; !trickle_.empty() && std::chrono::steady_clock::now() < end; ++i) {
          pollfd wake{wake_[0], POLLIN, 0};
          // This poll is also the pause between bytes. The wake byte is left unread, so the outer
          // loop sees it and returns.
          if (::poll(&wake, 1, 50) != 0) break;  // the server goes
          if (::send(fd, trickle_.data() + i % trickle_.size(), 1, MSG_NOSIGNAL) != 1) break;  // the client went
        }
        ::close(fd);
        break;
      }
    }
  }
}

UnansweredListener::UnansweredListener() {
  // A backlog of 0 still lets Linux queue one connection, and nothing here ever accepts it.
  listen_fd_ = bound_loopback_socket(0);
  port_ = port_of(listen_fd_);
  // One connection fills the backlog; later SYNs are dropped unanswered.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // The kernel completes this connection without an accept. It must stay open as long as the
  // listener, because it keeps the queue full, so that clients meet a connect time-out and not a
  // refusal.
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("filler connection failed");
}

UnansweredListener::~UnansweredListener() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

std::string UnansweredListener::url(std::string_view path) const { return loopback_url(port_, path); }

}  // namespace kestrune::testing
