#pragma once
// Shared set-up of the image client tests: a chosen active route for the
// duration of a test, and a log that collects the client's lines.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/builtin_service.h"
#include "core/json_text.h"
#include "generation/client/image_client.h"
#include "support/test_support.h"
#include "records/client_messages.h"

namespace kestrune::testing {

// Puts the built-in service values back when the test ends.
class ActiveRouteGuard {
 public:
  ActiveRouteGuard() : saved_(builtin_service()) {}
  ~ActiveRouteGuard() { replace_builtin_service(*saved_); }
  ActiveRouteGuard(const ActiveRouteGuard&) = delete;
  ActiveRouteGuard& operator=(const ActiveRouteGuard&) = delete;

  // The active route is `route`, with the route values a configuration apply
  // would copy out of it.
  void use(const ojson& route, std::string protocol = "ruruzode_async", ojson models = ojson::object(),
           long long threshold = 10) {
    BuiltinServiceValues v = *saved_;
    v.route.cfg = route;
    v.image_protocol = std::move(protocol);
    v.image_models = std::move(models);
    v.fallback_failure_threshold = threshold;
    replace_builtin_service(std::move(v));
  }

 private:
  std::shared_ptr<const BuiltinServiceValues> saved_;
};

class LogLines {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line_text(line));
      shown_.push_back(public_display_text(line));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The same lines as the window's log shows them.
  std::vector<std::string> shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> shown_;
};

// The per-user folders (where recovery journals go) inside a private
// temporary folder for the duration of a test. Construct before any thread.
class PrivateUserFolders {
 public:
  PrivateUserFolders() {
    env_.set("APPDATA", (dir_.path() / "roaming").string())
        .set("LOCALAPPDATA", (dir_.path() / "local").string())
        .set("XDG_CONFIG_HOME", (dir_.path() / "config").string())
        .set("XDG_DATA_HOME", (dir_.path() / "data").string())
        .set("HOME", (dir_.path() / "home").string());
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

// The settings of a relay run with the given model and size.
inline ImageClientSettings relay_settings(std::string model = "gpt-image-2", std::string size = "1024x1024") {
  ImageClientSettings s;
  s.provider = "中转站";
  s.api_key = "sk-test-key";
  s.base_url = "https://relay.example.test/v1/images/edits";
  s.model = std::move(model);
  s.size = std::move(size);
  s.quality = "high";
  s.output_format = "png";
  s.timeout = 180;
  return s;
}

}  // namespace kestrune::testing
