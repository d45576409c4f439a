#pragma once
// A loopback public image host as the reference uploads meet one: POSTs of
// multipart form data to "/api/1/upload", whose parts the fake reads in the
// order sent (`key`, `action`, `format`, `source` with its file name and
// type), answered from a script (in order, the last reply standing; 404 before
// any script) that may hold the host's own refusals, gateway pages, faults of
// broken networks (ProviderFault) and slow replies. It counts uploads: the
// proof that a photo went up once.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "fakes/provider_fake.h"

namespace kestrune::testing {

inline constexpr const char* IMAGE_HOST_FAKE_UPLOAD_PATH = "/api/1/upload";
inline constexpr const char* IMAGE_HOST_FAKE_KEY = "fh-test-host-key-0001";

// Points the image host setting at a base address for one test.
class ImageHostGuard {
 public:
  explicit ImageHostGuard(const std::string& base) : saved_(builtin_service()) {
    BuiltinServiceValues v = *saved_;
    v.image_host_url = base;
    v.freeimage_api_key = IMAGE_HOST_FAKE_KEY;
    replace_builtin_service(std::move(v));
  }
  ~ImageHostGuard() { replace_builtin_service(*saved_); }
  ImageHostGuard(const ImageHostGuard&) = delete;
  ImageHostGuard& operator=(const ImageHostGuard&) = delete;

 private:
  std::shared_ptr<const BuiltinServiceValues> saved_;
};

// The parts of one upload as the fake read them.
struct ImageHostUploadSeen {
  std::vector<std::string> part_names;  // in the order sent
  std::string key, action, format;
  std::string source_filename, source_type, source;  // the file part
};

class ImageHostFake {
 public:
  ImageHostFake() = default;

  // "http://127.0.0.1:<port>": the base address the image host setting holds.
  std::string base_url() const { return host_.url(""); }

  // Replies to the uploads, in order; the last one answers every later upload.
  void script(std::vector<ProviderReply> replies);
  // The host's success: {"status_code": 200, "status_txt": "OK", "image": {"url": url, ...}}.
  static ProviderReply link(const std::string& url, int http_status = 200);
  // `count` successes with the links "https://iili.test/i/<n>.jpg" (n from `first`).
  static std::vector<ProviderReply> links(std::size_t count, std::size_t first = 1);
  static std::string link_url(std::size_t n);
  // The host's refusal: {"status_code": status, "error": {"message": message, "code": status}, "status_txt": text}.
  static ProviderReply refusal(int status, const std::string& message, const std::string& status_txt = "Bad Request");

  std::size_t upload_count() const { return host_.post_count(IMAGE_HOST_FAKE_UPLOAD_PATH); }
  std::vector<ProviderRequest> requests() const { return host_.received(IMAGE_HOST_FAKE_UPLOAD_PATH); }
  std::vector<ImageHostUploadSeen> uploads() const;

  ProviderFake& host() { return host_; }

 private:
  ProviderFake host_;
};

}  // namespace kestrune::testing
