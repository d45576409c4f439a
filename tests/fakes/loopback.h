#pragma once
// Loopback servers for network tests: an HTTP(S) server on 127.0.0.1 with a
// free port, raw TCP peers that misbehave the way broken networks do, and a
// self-signed TLS identity.
//
// Every server listens only on 127.0.0.1, stops by itself when destroyed and
// never waits longer than the limit its test gives.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrune::testing {

// A self-signed certificate for "localhost" and 127.0.0.1, with its key, and
// the certificate written as a PEM bundle a client can trust.
class TlsIdentity {
 public:
  explicit TlsIdentity(const std::filesystem::path& folder);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  X509* certificate() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::filesystem::path ca_file_;
};

// A TLS identity the program trusts while it lives: the TLS bundle setting
// (the process-wide default bundle, which the runtime folder's bundle sets in
// the shipped program) names its certificate, so every https request that
// takes nothing from the environment accepts the fakes made with it.
class TrustedTlsIdentity : public TlsIdentity {
 public:
  explicit TrustedTlsIdentity(const std::filesystem::path& folder);
  ~TrustedTlsIdentity();

 private:
  std::optional<std::filesystem::path> previous_;
};

// An httplib server on 127.0.0.1 and a free port. Register handlers through
// server() before start().
class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(const TlsIdentity& identity);  // https
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  // The same address with the host "localhost".
  std::string localhost_url(std::string_view path = "") const;

  // For handlers that must not answer: waits until the server stops or `limit`
  // has passed. Returns true when the server stopped.
  bool hold(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
};

// The server's socket of the connection that carried `req` (-1 when not found).
int connection_socket(const httplib::Request& req);
// Waits until the bytes written on `fd` have left, so that a reset does not
// discard them.
void drain(int fd);
// Resets the connection at once; httplib's later writes and close stay harmless.
void reset_connection(int fd);

// A loopback port on which nothing listens: connecting is refused.
int closed_loopback_port();

// A raw TCP peer on 127.0.0.1 for failures no HTTP server produces.
class RawTcpServer {
 public:
  enum class Mode {
    // Accepts, reads the request and closes with a reset.
    reset_after_request,
    // Accepts, reads the request, sends `reply` and then resets the connection.
    reply_then_reset,
    // Accepts, reads the request, sends `reply` and closes normally.
    reply_then_close,
    // Accepts, reads the request, sends `reply`, then sends `trickle` over and
    // over a byte at a time, one every 50 ms, as a provider sends keep-alive
    // bytes; ends the connection after TRICKLE_FOR or when the server goes.
    reply_then_trickle,
  };
  static constexpr std::chrono::seconds TRICKLE_FOR{20};
  RawTcpServer(Mode mode, std::string reply, std::string trickle);
  explicit RawTcpServer(Mode mode, std::string reply = {});
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  Mode mode_;
  std::string reply_;
  std::string trickle_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener whose backlog is full and which never accepts: a connection
// attempt gets no answer, so the client's connect time-out runs out.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

}  // namespace kestrune::testing
