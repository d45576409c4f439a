#pragma once
// Shared set-up of the image client's request tests: a runtime configuration
// whose active route points at a loopback provider, the route keys in the key
// store, a clock and pauses the test moves by hand, and a recorder of the
// checkpoints a run's hook receives.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/builtin_service.h"
#include "core/credential_env.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_family.h"
#include "generation/client/image_client_protocols.h"
#include "generation/image_client_test_support.h"
#include "generation/formats/openai_call.h"
#include "platform/keystore.h"
#include "support/failure_of.h"

namespace kestrune::testing {

// Key-store variables set for one test, put back afterwards.
class KeyGuard {
 public:
  KeyGuard() = default;
  ~KeyGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        platform::KeyStore::instance().set(name, *old);
      } else {
        platform::KeyStore::instance().erase(name);
      }
    }
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  KeyGuard& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = platform::KeyStore::instance().find(name);
    if (value) {
      platform::KeyStore::instance().set(name, *value);
    } else {
      platform::KeyStore::instance().erase(name);
    }
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The image section of a runtime configuration made active for one test: its
// routes, the active one's route values, and the failure limit.
class RoutesGuard {
 public:
  RoutesGuard() : saved_(builtin_service()) {}
  ~RoutesGuard() { replace_builtin_service(*saved_); }
  RoutesGuard(const RoutesGuard&) = delete;
  RoutesGuard& operator=(const RoutesGuard&) = delete;

  void use(const ojson& routes, const std::string& active, long long threshold = 10) {
    BuiltinServiceValues v = *saved_;
    v.image_cfg = ojson{{"active_route", active}, {"routes", routes}, {"failure_threshold", threshold}};
    const ojson& route = routes.at(active);
    v.route.cfg = route;
    v.image_protocol = route.value("protocol", "");
    v.image_models = route.value("models", ojson::object());
    v.fallback_failure_threshold = threshold;
    replace_builtin_service(std::move(v));
  }

 private:
  std::shared_ptr<const BuiltinServiceValues> saved_;
};

// A route of the "openai_image" protocol on the fake.
inline ojson fake_route(const ProviderFake& fake, std::string protocol = "openai_image",
                        std::string credential_key = "image") {
  return ojson{{"name", "测试线路"},
               {"protocol", std::move(protocol)},
               {"credential_key", std::move(credential_key)},
               {"edit_url", fake.edit_url()},
               {"generation_url", fake.generation_url()},
               {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}}};
}

// A family profile of a route's `families` map whose endpoints are on `fake`,
// with `model` at every level.
inline ojson fake_family_profile(const ProviderFake& fake, const std::string& model) {
  return ojson{{"edit_url", fake.edit_url()},
               {"generation_url", fake.generation_url()},
               {"models", {{"1K", model}, {"2K", model}, {"4K", model}}}};
}

// A `families` map under which every family but the first is served like
// `route` itself: its protocol, endpoints and models. Tests of one request
// format use it so that a client of any model family reaches their fake.
inline ojson families_like(const ojson& route) {
  ojson profile = ojson::object();
  for (const char* member : {"protocol", "edit_url", "generation_url", "models"})
    if (route.contains(member)) profile[member] = route.at(member);
  ojson families = ojson::object();
  for (std::size_t i = 1; i < FAMILIES.size(); ++i) families[std::string(FAMILIES[i])] = profile;
  return families;
}

// Sets the key of every family route to `key`.
inline void set_family_keys(KeyGuard& keys, const std::string& key) {
  for (const auto& entry : FAMILY_ROUTE_CREDENTIAL_KEYS) keys.set(credential_env_name(entry.credential_key), key);
}

// A clock that moves only when the test (or a pause) moves it, and a pause
// that moves it at once and remembers how long it was asked to wait.
class ManualClock {
 public:
  ClientClock::time_point now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientClock::time_point t = now_;
    if (tick_.count() > 0) now_ += tick_;
    return t;
  }
  void advance(ClientClock::duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }
  // Every reading moves the clock on by `tick` afterwards.
  void set_tick(ClientClock::duration tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = tick;
  }
  std::vector<double> pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  // Called by each pause before it returns; may set the stop.
  std::function<void(std::size_t pause_number)> on_pause;

  ImageClientTiming timing(ClientClock::duration deadline = std::chrono::minutes(30)) {
    ImageClientTiming t;
    t.now = [this] { return now(); };
    t.pause = [this](ClientClock::duration length, const std::function<bool()>& stopped) {
      std::size_t number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(std::chrono::duration<double>(length).count());
        now_ += length;
        number = pauses_.size();
      }
      if (on_pause) on_pause(number);
      return stopped && stopped();
    };
    t.download_deadline = deadline;
    return t;
  }

 private:
  mutable std::mutex mutex_;
  mutable ClientClock::time_point now_{std::chrono::hours(1000)};
  ClientClock::duration tick_{0};
  std::vector<double> pauses_;
};

// The phases and records a run's checkpoint hook received.
struct CheckpointLog {
  std::vector<std::pair<std::string, ojson>> calls;
  std::function<void(const std::string&, const ojson&)> hook() {
    return [this](const std::string& phase, const ojson& record) { calls.emplace_back(phase, record); };
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& [phase, record] : calls) out.push_back(phase);
    return out;
  }
};

// Whether this process holds `path` open (by any of its descriptors).
inline bool file_is_open(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::filesystem::path(std::string(target, static_cast<std::size_t>(n))) == wanted) found = true;
  }
  ::closedir(dir);
  return found;
}

// What one OpenAI-kind call gave: the image bytes, or the failure.
struct CallOutcome {
  std::string image;
  std::exception_ptr failure;
};

// A client whose one route lives on a loopback provider, for calls of the
// OpenAI-kind request formats: the route key in the key store, private user
// folders, a hand-moved clock, the run log, and a folder for reference files.
struct FakeRouteCall {
  PrivateUserFolders folders;
  TempDir files;
  KeyGuard keys;
  RoutesGuard routes;
  ProviderFake fake;
  LogLines log;
  ManualClock clock;
  std::unique_ptr<MultiProviderImageClient> client;

  // The route: fake_route of `protocol` with the members of `route_extra`
  // added; the client: relay_settings changed by `adjust`.
  explicit FakeRouteCall(const std::string& protocol = "openai_image",
                         const std::function<void(ImageClientSettings&)>& adjust = {},
                         const ojson& route_extra = ojson::object()) {
    keys.set("QVRN_IMAGE_API_KEY", "sk-route");
    set_family_keys(keys, "sk-route");
    ojson route = fake_route(fake, protocol);
    for (auto it = route_extra.begin(); it != route_extra.end(); ++it) route[it.key()] = it.value();
    if (!route.contains("families")) route["families"] = families_like(route);
    routes.use(ojson{{"r1", route}}, "r1");
    ImageClientSettings s = relay_settings();
    s.api_key = "sk-client";
    s.log_callback = log.callback();
    if (adjust) adjust(s);
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
  }

  // A reference file in the private folder (the tiny PNG unless given).
  std::filesystem::path reference(const std::string& name, const std::string& bytes = tiny_png_bytes()) {
    const std::filesystem::path path = files / name;
    write_file(path, bytes);
    return path;
  }

  // One call on this thread as a fresh task: the size set, the submission
  // state reset.
  CallOutcome call(const std::vector<std::filesystem::path>& images = {}, const std::string& size = "1024x1024",
                   std::optional<std::string> api_key = std::nullopt, std::optional<std::string> model = std::nullopt,
                   const std::string& prompt = "白色背景上的陶瓷杯") {
    client->set_size(size);
    client->reset_submission();
    CallOutcome out;
    try {
      out.image = run_openai_call(*client, images, prompt, std::move(api_key), std::move(model));
    } catch (...) {
      out.failure = std::current_exception();
    }
    return out;
  }

  // The POSTs the provider received, in order.
  std::vector<ProviderRequest> posts() const {
    std::vector<ProviderRequest> out;
    for (ProviderRequest& r : fake.received())
      if (r.method == "POST") out.push_back(std::move(r));
    return out;
  }
};

// The plain (non-file) fields of a multipart request, in the order sent.
inline std::vector<std::pair<std::string, std::string>> plain_fields(const ProviderRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : request.fields)
    if (!field.is_file()) out.emplace_back(field.name, field.data);
  return out;
}

// A task query answered with a finished task holding the tiny PNG inline.
inline ProviderReply finished_task_reply() {
  return ProviderReply::json(
      {{"status", "succeeded"}, {"data", nlohmann::ordered_json::array({{{"b64_json", TINY_PNG_BASE64}}})}});
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const auto& line : lines)
    if (line == wanted) return true;
  return false;
}

inline bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace kestrune::testing
