#pragma once
// Helpers shared by the records tests.
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "records/image_request.h"

namespace kestrune::testing {

// The image client of the generation layer, reduced to what the records layer
// uses: one request context (the tests run it on one thread), a log.
class FakeImageClient : public RecordedImageClient {
 public:
  RequestContext context;
  std::string family = "gpt-image";
  std::string protocol = "openai_image";
  std::vector<std::string> lines;

  RequestContext& request_context() override { return context; }
  std::string model_family() const override { return family; }
  void set_model_family(std::string f) override { family = std::move(f); }
  std::string route_protocol() const override { return protocol; }
  std::string model() const override { return "gpt-image-2"; }
  std::string request_level() override { return "2K"; }
  std::string submission_state() override { return "unknown"; }
  void log_route(std::string_view message) noexcept override { lines.emplace_back(message); }
};

// While it lives, no file of the process may grow beyond `bytes`: a write past
// it fails (EFBIG) instead of raising SIGXFSZ. Used to cut a write short.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace kestrune::testing
