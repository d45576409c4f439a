// Fetching the results of a finished half-price batch from a loopback batch
// interface that makes its replies as it sends them (it holds one image, never
// the reply):
//   batch_query_bench LINES GEMINI_IMAGES IMAGE_KB
// an OpenAI-style batch of LINES result lines and of a tenth of them, each
// with one PNG of about IMAGE_KB KiB as base64, and a Gemini reply of
// GEMINI_IMAGES inline images; each query runs in a child process of its own
// and prints the time per image and the child's peak resident memory (flat on
// the OpenAI side: one line is held at a time). Then, with a display, the
// longest gap between passes of a Tk event loop that shows every log line of
// the query in a text pane, as the window's log does, while the OpenAI-style
// query runs on a worker.
//   batch_query_bench --child openai|gemini|stall DIR URL COUNT
// one query (used by the above, and for a side-by-side run).
//   batch_query_bench --serve PORT LINES GEMINI_IMAGES IMAGE_KB
// only the loopback server, until killed: for batch_query_python.py and the
// --child runs, back to back.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <vips/vips8>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_retrieval.h"
#include "bench_child.h"
#include "bench_clock.h"
#include "imaging/image_bytes_urls.h"
#include "smoke.h"
#include "ui/tk.h"

namespace kestrune::bench::batch_query_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* KEY = "sk-bench-query-0000";

// A PNG of noise of about `kb` KiB, which compresses no further.
std::string noise_png(long kb) {
  double side = std::max(8.0, std::sqrt(kb * 1024.0 / 3));
  for (;;) {
    const int n = static_cast<int>(side);
    vips::VImage image = vips::VImage::gaussnoise(n, n, vips::VImage::option()->set("sigma", 80))
                             .bandjoin({vips::VImage::gaussnoise(n, n), vips::VImage::gaussnoise(n, n)})
                             .cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(".png", &buffer, &length, vips::VImage::option()->set("compression", 1));
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    // Noise around a mean still compresses a little: grow until the size is met.
    if (bytes.size() >= static_cast<std::size_t>(kb) * 1024 * 95 / 100 || smoke_run()) return bytes;
    side *= std::sqrt(kb * 1024.0 / static_cast<double>(bytes.size()));
  }
}

// Serves the status queries and builds each reply piece by piece.
class ResultServer {
 public:
  ResultServer(std::string image_base64, int gemini_images, int port = 0)
      : base64_(std::move(image_base64)), gemini_images_(gemini_images) {
    server_.Get("/v1/batches/batch_bench", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": "batch_bench", "status": "completed", "output_file_id": "file-out"})",
                      "application/json");
    });
    server_.Get("/v1/files/file-out/content", [this](const httplib::Request&, httplib::Response& res) {
      auto next = std::make_shared<int>(0);
      const int total = lines_now_.load();
      res.set_chunked_content_provider("application/jsonl", [this, next, total](size_t, httplib::DataSink& sink) {
        if (*next >= total) {
          sink.done();
          return true;
        }
        const int i = ++*next;
        const std::string line = fmt::format(
            R"({{"id": "r{0}", "custom_id": "task_{0}", "response": {{"status_code": 200, "body": {{"data": [{{"b64_json": ")",
            i);
        return sink.write(line.data(), line.size()) && sink.write(base64_.data(), base64_.size()) &&
               sink.write("\"}]}}}\n", 7);
      });
    });
    server_.Get("/v1beta/batches/bench", [this](const httplib::Request&, httplib::Response& res) {
      auto next = std::make_shared<int>(-1);
      // Served as bytes: the server would otherwise compress this JSON with
      // brotli at its slowest setting and the figure would be the server's.
      res.set_chunked_content_provider("application/octet-stream", [this, next](size_t, httplib::DataSink& sink) {
        const int i = (*next)++;
        if (i < 0) {
          const std::string head =
              R"({"name": "batches/bench", "done": true, "metadata": {"state": "JOB_STATE_SUCCEEDED"}, )"
              R"("response": {"inlinedResponses": {"inlinedResponses": [)";
          return sink.write(head.data(), head.size());
        }
        if (i >= gemini_images_) {
          sink.write("]}}}", 4);
          sink.done();
          return true;
        }
        const std::string head = std::string(i > 0 ? ", " : "") +
                                 R"({"response": {"candidates": [{"content": {"parts": [{"inlineData": )"
                                 R"({"mimeType": "image/png", "data": ")";
        return sink.write(head.data(), head.size()) && sink.write(base64_.data(), base64_.size()) &&
               sink.write("\"}}]}}]}}", 9);
      });
    });
    if (port > 0 && server_.bind_to_port("127.0.0.1", port))
      port_ = port;
    else
      port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ResultServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void set_lines(int lines) { lines_now_ = lines; }

 private:
  httplib::Server server_;
  std::string base64_;
  int gemini_images_;
  std::atomic<int> lines_now_{0};
  int port_ = 0;
  std::thread thread_;
};

// The job file and manifest of `count` tasks below DIR/输出.
fs::path write_job(const fs::path& dir, int count, batch::BatchProvider provider) {
  const fs::path output = dir / "输出";
  fs::remove_all(output);
  const batch::JobFiles files = batch::job_files_named(
      output, provider == batch::BatchProvider::gemini ? "Pelorin_bench" : "Pelorin_OpenAI_bench");
  ojson manifest = ojson::array();
  for (int i = 1; i <= count; ++i) {
    batch::ManifestTask task;
    if (provider == batch::BatchProvider::openai) task.custom_id = fmt::format("task_{}", i);
    task.output_path = output / fmt::format("款式_{:03}", (i - 1) / 10 + 1) / fmt::format("图_{}.png", i);
    task.product = "款式";
    task.index = i;
    task.format = "png";
    task.background = "正常";
    task.provider = provider;
    manifest.push_back(batch::manifest_entry(task));
  }
  batch::write_job_json(files.manifest, manifest);
  batch::write_job_json(files.job, provider == batch::BatchProvider::gemini
                                       ? ojson{{"name", "batches/bench"}}
                                       : ojson{{"id", "batch_bench"}});
  return files.job;
}

class BenchHost : public batch::JobHost {
 public:
  std::function<void(std::string)> on_line;
  std::string last;
  std::atomic<bool> stop{false};
  void log(std::string_view line) override {
    last = std::string(line);
    if (on_line) on_line(last);
  }
  void progress(std::optional<long long>, std::optional<long long>) override {}
  const std::atomic<bool>& stop_flag() const override { return stop; }
  void remember_job(const fs::path&, const fs::path&, const fs::path&) override {}
  void final_buttons() override {}
  void refresh_query_button() override {}
};

ojson query_settings(const std::string& url, bool gemini) {
  return ojson{{"base_url", url + (gemini ? "/v1beta" : "/v1")}, {"api_key", KEY}, {"timeout", 120},
               {"background", "正常"}};
}

int child(const std::string& kind, const fs::path& dir, const std::string& url, int count) {
  const bool gemini = kind == "gemini";
  const fs::path job = write_job(dir, count, gemini ? batch::BatchProvider::gemini : batch::BatchProvider::openai);
  BenchHost host;
  const ojson settings = query_settings(url, gemini);
  if (kind != "stall") {
    const auto start = Clock::now();
    if (gemini)
      batch::query_gemini_batch_result(job, settings, host);
    else
      batch::query_openai_batch_result(job, settings, host);
    const double total = ms(start, Clock::now());
    std::printf("  %-6s %5d images: %8.0f ms, %6.2f ms per image, peak %7.1f MiB  (%s)\n", kind.c_str(), count,
                total, total / count, peak_mib(), host.last.c_str());
    fs::remove_all(dir / "输出");
    return host.last.find("错误/无图 0 个") == std::string::npos;
  }

  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"text", ".log", "-width", "100", "-height", "30"});
  tk->eval({"pack", ".log", "-fill", "both", "-expand", "1"});
  // The window's pane has shown Chinese lines long before a query: the fonts
  // they need are loaded already.
  tk->eval({".log", "insert", "end", "准备查询最近的任务文件：已保存图片 结果下载完成\n"});
  tk->update();
  std::mutex mutex;
  std::deque<std::string> posted;
  host.on_line = [&](std::string line) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(line));
  };
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    batch::query_openai_batch_result(job, settings, host);
    finished = true;
  });
  // The work of each pass of the loop (the lines shown, then Tk's own
  // events) is what the Tk thread spends away from the user.
  double worst = 0;
  std::size_t worst_lines = 0;
  std::size_t shown = 0;
  while (!finished.load() || !posted.empty()) {
    const auto start = Clock::now();
    // As the window's drain: at most 200 lines a pass.
    std::deque<std::string> now;
    {
      std::lock_guard lock(mutex);
      while (!posted.empty() && now.size() < 200) {
        now.push_back(std::move(posted.front()));
        posted.pop_front();
      }
    }
    for (const auto& line : now) tk->eval({".log", "insert", "end", line + "\n"});
    if (!now.empty()) tk->eval({".log", "see", "end"});
    shown += now.size();
    tk->update();
    const double pass = ms(start, Clock::now());
    if (pass > worst) {
      worst = pass;
      worst_lines = now.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  worker.join();
  std::printf("  Tk thread during the %d-line query: longest pass %.1f ms (%zu lines in it; %zu log lines shown)\n",
              count, worst, worst_lines, shown);
  fs::remove_all(dir / "输出");
  return 0;
}

}  // namespace

int batch_query_bench_main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (argc == 6 && std::string(argv[1]) == "--serve") {
    ResultServer server(base64_encode(noise_png(std::atol(argv[5]))), std::atoi(argv[4]), std::atoi(argv[2]));
    server.set_lines(std::atoi(argv[3]));
    std::printf("serving at %s\n", server.url().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: batch_query_bench LINES GEMINI_IMAGES IMAGE_KB\n");
    return 2;
  }
  const int lines = std::max(1, std::atoi(argv[1]));
  const int gemini_images = std::max(1, std::atoi(argv[2]));
  const long kb = std::max(1L, std::atol(argv[3]));
  const std::string png = noise_png(kb);
  std::printf("result images of %.0f KiB (%.0f KiB as base64)\n", png.size() / 1024.0,
              base64_encode(png).size() / 1024.0);
  ResultServer server(base64_encode(png), gemini_images);
  const fs::path dir = fs::temp_directory_path() / fmt::format("batch_query_bench_{}", getpid());
  int failures = 0;
  for (int count : {std::max(1, lines / 10), lines}) {
    server.set_lines(count);
    if (run_self({"--child", "openai", dir.string(), server.url(), std::to_string(count)}) < 0) ++failures;
  }
  if (run_self({"--child", "gemini", dir.string(), server.url(), std::to_string(gemini_images)}) < 0) ++failures;
  if (std::getenv("DISPLAY")) {
    server.set_lines(lines);
    if (run_self({"--child", "stall", dir.string(), server.url(), std::to_string(lines)}) < 0) ++failures;
  }
  fs::remove_all(dir);
  return failures;
}

}  // namespace kestrune::bench::batch_query_bench
