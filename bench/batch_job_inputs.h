#pragma once
// What the half-price batch benchmarks share: product folders of reference
// files, and a loopback batch interface that answers at once and keeps
// nothing of what it is sent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <httplib.h>
#include <vips/vips8>

namespace kestrune::bench {

namespace fs = std::filesystem;

// Every reference must read as a picture (the program refuses one that does
// not before anything is sent), so each is noise stored in an uncompressed PNG:
// about REF_KB KiB, and as costly to send as a photograph.
inline void make_inputs(const fs::path& dir, int groups, long ref_kb) {
  std::mt19937_64 random(20260315);
  const int side = std::max(8, static_cast<int>(std::sqrt(static_cast<double>(ref_kb) * 1024.0 / 3.0)));
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side * 3);
  for (int g = 1; g <= groups; ++g) {
    const std::string product = fmt::format("款式_{:03}", g);
    const fs::path folder = dir / "素材" / product;
    fs::create_directories(folder);
    for (int r = 1; r <= 3; ++r) {
      for (size_t i = 0; i + 8 <= pixels.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(pixels.data() + i, &v, 8);
      }
      vips::VImage::new_from_memory(pixels.data(), pixels.size(), side, side, 3, VIPS_FORMAT_UCHAR)
          .pngsave((folder / fmt::format("{}_{}.png", product, r)).c_str(),
                   vips::VImage::option()->set("compression", 0));
    }
  }
}

// Answers like a batch interface and keeps nothing of the bodies.
class DroppingBatchServer {
 public:
  DroppingBatchServer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; },
               [this](const char*, size_t n) {
                 received += n;
                 return true;
               });
      } else {
        reader([this](const char*, size_t n) {
          received += n;
          return true;
        });
      }
      const std::string body = req.path == "/v1/files"     ? R"({"id": "file-bench"})"
                               : req.path == "/v1/batches" ? R"({"id": "batch-bench"})"
                                                           : R"({"name": "batches/bench"})";
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DroppingBatchServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::atomic<std::uint64_t> received{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kestrune::bench
