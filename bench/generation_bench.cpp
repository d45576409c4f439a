// Generation benchmark: text-to-image tasks through one image client shared by
// 20 worker threads, the way a batch run drives it (request context, recovery
// journal, task history, submission, model discovery, result download within
// the shared slots, verification, saving), against the loopback provider fake
// in the same process. Each count runs in its own child process, so the peak
// memory reported is that run's alone; comparing the counts shows whether
// memory grows with the number of tasks.
//   generation_bench [count ...]      (defaults: 100 1000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/provider_fake.h"
#include "loopback_route.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "platform/keystore.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderReply;

namespace {

constexpr int kInFlight = 20;
constexpr std::size_t kResultBytes = std::size_t{1} << 20;

std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) {
    c ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A valid PNG of `size` bytes, as large as a typical 1K result: the tiny
// picture with a private chunk before its end.
std::string result_png(std::size_t size) {
  const std::string tiny = kestrune::testing::tiny_png_bytes();
  const std::size_t payload = size - tiny.size() - 12;
  const std::string body = "prVt" + std::string(payload, 'p');
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(payload));
  chunk += body;
  put_be32(chunk, crc32_of(body));
  return tiny.substr(0, tiny.size() - 12) + chunk + tiny.substr(tiny.size() - 12);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int run(int count) {
  // Every per-user folder and temporary file inside one private folder.
  const fs::path root = kestrune::platform::make_temp_dir("kestrune-generation-bench-");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
    setenv(name, (root / name).c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  const fs::path out_dir = root / "out";
  fs::create_directories(out_dir);
  kestrune::platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench");

  ProviderFake fake;
  fake.set_recording(false);
  fake.set_standing("/v1/models", ProviderReply::model_list({"gpt-image-1", "gpt-image-2"}));
  fake.set_standing(kestrune::testing::PROVIDER_GENERATIONS_PATH,
                    ProviderReply::image_url(fake.url("/files/result.png")));
  fake.set_standing("/files/result.png", ProviderReply::image_file(result_png(kResultBytes)));

  kestrune::bench::use_loopback_route(fake);

  kestrune::ImageClientSettings settings;
  settings.provider = "中转站";
  settings.model = "gpt-image-2";
  settings.size = "1024x1024";
  settings.quality = "high";
  settings.output_format = "png";
  settings.timeout = 180;
  settings.log_callback = [](const std::string&) {};
  kestrune::MultiProviderImageClient client(settings);

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kInFlight; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        try {
          const fs::path out = out_dir / ("task_" + std::to_string(i) + ".png");
          client.set_size("1024x1024");
          client.reset_submission();
          client.request_context().task_label = "商品" + std::to_string(i) + " 第 1 张";
          kestrune::ResultTicket& ticket = client.set_result_destination(out, out, "png", "1024x1024");
          const std::string bytes = client.generate_from_text("白色背景上的陶瓷杯，柔和光线");
          kestrune::save_generated_bytes_with_retry(out, bytes);
          ticket.complete();
          fs::remove(out);
        } catch (const std::exception& e) {
          if (failures++ == 0) std::fprintf(stderr, "task %d failed: %s\n", i, e.what());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  std::printf("tasks %5d  in flight %d  wall %7.2f s  %6.1f tasks/s  cpu/task %6.2f ms  peak rss %7.1f MiB  "
              "posts %zu  downloads %zu  failures %d\n",
              count, kInFlight, wall, count / wall, cpu * 1000.0 / count, peak_rss_kib() / 1024.0,
              fake.post_count(), fake.get_count("/files/result.png"), failures.load());
  std::fflush(stdout);
  fake.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000};
  std::printf("generation benchmark: one client, %d tasks in flight, %zu KiB results (CPU and memory include the "
              "in-process fake provider)\n",
              kInFlight, kResultBytes / 1024);
  int status = 0;
  for (int count : counts) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(run(count));
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
