/*
 * Runs two loopback servers with the same two handlers: the main one, over http or https, and a
 * plain http one that redirects point to. Tests set the catalogue reply, the package bytes and the
 * faults under one mutex, and the handlers read them under it on the servers' threads, so a change
 * takes effect from the next request. A package handler takes what it needs under the lock and
 * answers after releasing it, so a stalled or endless body does not hold up the setters.
 */
#include "fakes/template_service_fake.h"

#include <memory>
#include <stdexcept>

#include "core/sha256_stream.h"
#include "support/raw_zip.h"

namespace kestrune::testing {

std::string sha256_hex_of(const std::string& bytes) {
  Sha256Stream digest;
  digest.update(bytes);
  return digest.hex_digest();
}

TemplateServiceFake::TemplateServiceFake() { install(); }

// The identity goes to the main server alone; the other stays on plain http, so redirect_to_http
// really changes the scheme.
TemplateServiceFake::TemplateServiceFake(const TlsIdentity& identity) : server_(identity), tls_(true) { install(); }

// The servers are members declared before the mutex, maps and counters, so they would be destroyed
// after them. Stopping both here comes first because the handlers use those members through
// `this`.
TemplateServiceFake::~TemplateServiceFake() {
  server_.stop();
  plain_.stop();
}

// Registers the routes on both servers before starting them. The handlers share the counters, so a
// client that follows a package redirect adds a second package request.
void TemplateServiceFake::install() {
  auto catalog = [this](const httplib::Request&, httplib::Response& res) {
    catalog_requests_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    // A redirect takes precedence over the stored status and body, which stay in place unused.
    if (!catalog_location_.empty()) {
      res.status = 302;
      res.set_header("Location", catalog_location_);
      return;
    }
    res.status = catalog_status_;
    res.set_content(catalog_body_, catalog_type_);
  };
  auto package = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  for (LoopbackServer* s : {&server_, &plain_}) {
    s->server().Get(TEMPLATE_CATALOG_PATH, catalog);
    s->server().Get(R"(/packages/.+)", package);
    s->start();
  }
}

void TemplateServiceFake::set_catalog(const nlohmann::ordered_json& items) {
  set_catalog_reply(200, nlohmann::ordered_json{{"templates", items}}.dump());
}

// Also ends an earlier redirect by clearing its location; without that the new reply would never
// be sent.
void TemplateServiceFake::set_catalog_reply(int status, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  catalog_status_ = status;
  catalog_body_ = std::move(body);
  catalog_type_ = std::move(content_type);
  catalog_location_.clear();
}

// An empty location turns the redirect off again and brings back the stored reply.
void TemplateServiceFake::redirect_catalog(std::string location) {
  std::lock_guard<std::mutex> lock(mutex_);
  catalog_location_ = std::move(location);
}

// The hash and size are taken before the bytes are moved into the map. Serving a name again
// replaces its bytes and drops its fault, so set_fault has to come after this call.
nlohmann::ordered_json TemplateServiceFake::serve_package(const std::string& name, std::string bytes,
                                                          const std::string& id, long long version) {
  nlohmann::ordered_json item = {{"id", id},
                                 {"version", version},
                                 {"sha256", sha256_hex_of(bytes)},
                                 {"url", "packages/" + name},
                                 {"size", bytes.size()},
                                 {"title", id}};
  std::lock_guard<std::mutex> lock(mutex_);
  packages_[name] = std::move(bytes);
  faults_.erase(name);
  return item;
}

void TemplateServiceFake::set_fault(const std::string& name, PackageFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[name] = fault;
}

// The name is what follows the prefix, so "/packages/a.zip" looks up "a.zip". An unknown name gets
// a 404 before faults are considered.
void TemplateServiceFake::serve(const httplib::Request& req, httplib::Response& res) {
  package_requests_.fetch_add(1);
  const std::string name = req.path.substr(std::string("/packages/").size());
  std::shared_ptr<const std::string> body;
  PackageFault fault = PackageFault::none;
  std::chrono::milliseconds stall_for{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = packages_.find(name);
    if (it == packages_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // The content providers below run after this function has returned. Their shared copy keeps
    // the bytes alive, and serving the name again cannot change a body already being sent.
    body = std::make_shared<const std::string>(it->second);
    if (auto f = faults_.find(name); f != faults_.end()) fault = f->second;
    stall_for = stall_for_;
  }
  const std::string type = "application/octet-stream";
  const size_t half = body->size() / 2;
  switch (fault) {
    case PackageFault::none: res.set_content(*body, type); return;
    case PackageFault::status_404:
    case PackageFault::status_500:
      res.status = fault == PackageFault::status_404 ? 404 : 500;
      res.set_content("error", "text/plain");
      return;
    case PackageFault::redirect_to_http:
      res.status = 302;
      res.set_header("Location", plain_.url(req.path));
      return;
    case PackageFault::truncate:
      // A 10-byte package announces 10 bytes and sends 5; returning false then makes httplib give
      // up the response.
      res.set_content_provider(body->size(), type, [body, half](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), half);
        return false;
      });
      return;
    case PackageFault::longer_length:
      // A 10-byte package announces 110 bytes, sends its 10 and ends there.
      res.set_content_provider(body->size() + 100, type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), body->size());
        return false;
      });
      return;
    case PackageFault::shorter_length:
      // A 10-byte package announces 9 bytes but writes all 10.
      res.set_content_provider(body->size() - 1, type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), body->size());
        return true;
      });
      return;
    case PackageFault::reset_mid_body: {
      // The socket is looked up now because the provider is handed a sink and no request.
      const int fd = connection_socket(req);
      res.set_content_provider(body->size(), type, [body, half, fd](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), half);
        drain(fd);
        reset_connection(fd);
        return false;
      });
      return;
    }
    case PackageFault::stall:
      res.set_content_provider(body->size(), type,
                               [this, body, half, stall_for](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Returning true makes httplib call again with the offset moved
                                 // on. For 10 bytes, the first call sends 5 and the second, at
                                 // offset 5, waits and sends the other 5, unless hold returns true
                                 // and ends the transfer.
                                 if (offset == 0) {
                                   sink.write(body->data(), half);
                                   return true;
                                 }
                                 if (server_.hold(stall_for)) return false;
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
      return;
    case PackageFault::chunked:
      res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        // A 20000-byte package goes out as 7777, 7777 and 4446 bytes; the next call finds the
        // offset at the end and closes the chunked body.
        const size_t n = std::min<size_t>(7777, body->size() - offset);
        sink.write(body->data() + offset, n);
        return true;
      });
      return;
    case PackageFault::gzip:
      res.set_header("Content-Encoding", "gzip");
      // The catalogue item still gives the hash and size of the uncompressed bytes.
      res.set_content(deflate_bytes(*body, 31), type);
      return;
    case PackageFault::endless: {
      // One buffer of 1048576 zeros serves all the chunks. The provider never calls done, so the
      // body ends when a write fails.
      auto zeros = std::make_shared<const std::string>(std::size_t{1} << 20, '\0');
      res.set_chunked_content_provider(type, [zeros](size_t, httplib::DataSink& sink) {
        return sink.write(zeros->data(), zeros->size());
      });
      return;
    }
  }
}

}  // namespace kestrune::testing
