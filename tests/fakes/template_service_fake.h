#pragma once
// A loopback stand-in for the template service: the catalogue at
// GET /api/v1/templates and package files under /packages/, over plain
// loopback http or over https with a TlsIdentity.
//
// Packages are served whole by default, or with the faults of broken servers
// and networks: a body cut short, a Content-Length longer or shorter than the
// body, a reset in the middle of the body, a stall, a redirect to plain http,
// chunked or gzip transfer, an endless body, or an error status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"

namespace kestrune::testing {

inline constexpr const char* TEMPLATE_CATALOG_PATH = "/api/v1/templates";

enum class PackageFault {
  none,
  truncate,          // announces the whole length, sends half and closes
  longer_length,     // announces more bytes than it sends, then closes
  shorter_length,    // announces one byte less than the body
  reset_mid_body,    // sends half, then resets the connection
  stall,             // sends half, then sends nothing for `stall_for`
  redirect_to_http,  // 302 to the same package over plain http
  chunked,           // no Content-Length, chunked transfer
  gzip,              // Content-Encoding: gzip
  endless,           // chunked zeros until the client gives up
  status_404,
  status_500,
};

class TemplateServiceFake {
 public:
  TemplateServiceFake();                                 // http://127.0.0.1:<port>
  explicit TemplateServiceFake(const TlsIdentity& identity);  // https
  ~TemplateServiceFake();
  TemplateServiceFake(const TemplateServiceFake&) = delete;
  TemplateServiceFake& operator=(const TemplateServiceFake&) = delete;

  std::string base_url() const { return server_.url(); }
  std::string url(const std::string& path) const { return server_.url(path); }

  // The catalogue reply: {"templates": items}, or any status and body.
  void set_catalog(const nlohmann::ordered_json& items);
  void set_catalog_reply(int status, std::string body, std::string content_type = "application/json");
  // Answers the catalogue with a redirect to `location`.
  void redirect_catalog(std::string location);

  // Serves `bytes` at "/packages/<name>" and returns the catalogue item of
  // them: id, version, sha256, size and the relative url "packages/<name>".
  nlohmann::ordered_json serve_package(const std::string& name, std::string bytes, const std::string& id,
                                       long long version);
  void set_fault(const std::string& name, PackageFault fault);
  // How long a stalled package keeps silent (then it sends the rest).
  void set_stall(std::chrono::milliseconds stall_for) { stall_for_ = stall_for; }

  int catalog_requests() const { return catalog_requests_.load(); }
  int package_requests() const { return package_requests_.load(); }

  void stop() { server_.stop(); }

 private:
  void install();
  void serve(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_;
  LoopbackServer plain_;  // the target of redirects to plain http
  bool tls_ = false;
  mutable std::mutex mutex_;
  int catalog_status_ = 200;
  std::string catalog_body_ = R"({"templates": []})";
  std::string catalog_type_ = "application/json";
  std::string catalog_location_;
  std::map<std::string, std::string> packages_;
  std::map<std::string, PackageFault> faults_;
  std::chrono::milliseconds stall_for_{std::chrono::minutes(1)};
  std::atomic<int> catalog_requests_{0};
  std::atomic<int> package_requests_{0};
};

// The SHA-256 of bytes, lower-case hexadecimal.
std::string sha256_hex_of(const std::string& bytes);

}  // namespace kestrune::testing
