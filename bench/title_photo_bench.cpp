// The photo of a title request, made for every photo of a folder:
//   title_photo_bench DIR [-k WORKERS]
// compresses each photo of DIR (the suffixes the title writer takes, natural
// order) with compress_image_for_model on WORKERS threads (default 1) and
// prints photos per second, the output sizes, the sides chosen and the peak
// resident memory. pillow_title_photos.py does the same ladder with Pillow.
//
//   title_photo_bench --body FILE [-r ROUNDS]
// one photo, ROUNDS times (default 5): the median time to compress it and to
// build the request body (Base64 and JSON), and the body's size in bytes.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "net/http.h"
#include "titles/engine/title_writer.h"

namespace kestrune::bench::title_photo_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

// Linux gives ru_maxrss in KiB, so 204800 prints as 200 MiB. It is a high-water mark for the whole
// process and does not fall when memory is freed.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Looks at the folder itself, not its subfolders. Suffixes are lowered first, so ".JPG" matches
// ".jpg".
std::vector<fs::path> photos_of(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string suffix = text::lower(entry.path().extension().string());
    if (std::find(titles::SUPPORTED_IMAGES.begin(), titles::SUPPORTED_IMAGES.end(), suffix) !=
        titles::SUPPORTED_IMAGES.end())
      files.push_back(entry.path());
  }
  // Directory order is unspecified, hence the sort. The comparator builds two keys per comparison,
  // which costs folder_run's figures nothing because its clock starts after the list is ready.
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return titles::natural_sort_key(a) < titles::natural_sort_key(b);
  });
  return files;
}

// The workers share one counter and one set of tallies. A photo that fails is reported and counted
// while the rest go on, and any failure makes the result 1.
int folder_run(const fs::path& folder, int workers) {
  const std::vector<fs::path> files = photos_of(folder);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::size_t done = 0, failed = 0, bytes = 0;
  std::map<int, int> sides;  // longest side of the output -> photos
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // The atomic increment gives each index to one worker. With 3 files and 2 workers, indexes 0
      // to 2 are handed out, then each worker draws one past the end and stops, leaving the
      // counter at 5.
      for (std::size_t i = next++; i < files.size(); i = next++) {
        // Caught per photo, because an exception leaving a thread's function would terminate the
        // process.
        try {
          const std::string jpeg = titles::compress_image_for_model(files[i]).first;
          // Opened again only to learn the chosen size. The image reads from the string's memory
          // without copying it, so jpeg has to outlive out.
          const vips::VImage out = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
          // The lock covers the tallies alone, so compression runs in parallel.
          std::lock_guard lock(mutex);
          ++done;
          bytes += jpeg.size();
          ++sides[std::max(out.width(), out.height())];
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          ++failed;
          std::fprintf(stderr, "%s: %s\n", files[i].filename().c_str(), e.what());
        }
      }
    });
  }
  // After the joins no worker is left, so the tallies can be read without the lock.
  for (auto& t : threads) t.join();
  const double seconds = ms(started, Clock::now()) / 1000;
  std::printf("photos %zu done %zu failed %zu workers %d\n", files.size(), done, failed, workers);
  // The rate counts failed photos too, while the mean size below divides by the successful ones
  // and falls back to 0 when there are none.
  std::printf("wall %.2f s, %.2f photos/s\n", seconds, files.size() / seconds);
  std::printf("output %zu bytes, mean %.0f bytes\n", bytes, done ? static_cast<double>(bytes) / done : 0.0);
  std::printf("sides:");
  for (const auto& [side, count] : sides) std::printf(" %d:%d", side, count);
  std::printf("\npeak rss %ld MiB\n", peak_rss_mib());
  return failed == 0 ? 0 : 1;
}

// Builds the request but does not send it, so the config only shapes the body. The medians need at
// least one round, which the caller's lower limit of 1 ensures.
int body_run(const fs::path& file, int rounds) {
  const ojson config{{"name", "OpenAI · GPT-5.6 Sol"}, {"provider", "openai"}, {"model", "gpt-5.6-sol"},
                     {"base_url", "https://api.example.com/v1"}};
  std::vector<double> compress_ms, body_ms;
  std::size_t jpeg_size = 0, body_size = 0;
  int width = 0, height = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    const std::string jpeg = titles::compress_image_for_model(file).first;
    // This point ends the compression time and starts the body time, which therefore includes
    // making the prompt.
    const auto b = Clock::now();
    const std::string prompt = titles::title_prompt(file, "亚马逊", std::string(titles::AMAZON_BUILTIN_INSTRUCTION),
                                                    "English", "");
    net::Request request;
    request.json(titles::title_request_body(config, prompt, jpeg));
    const auto c = Clock::now();
    compress_ms.push_back(ms(a, b));
    body_ms.push_back(ms(b, c));
    // Sizes are overwritten each round, so those printed come from the last one.
    jpeg_size = jpeg.size();
    body_size = request.body->size();
    // Opened after the last clock reading, so it is in neither median.
    const vips::VImage out = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    width = out.width();
    height = out.height();
  }
  std::printf("photo %s: jpeg %zu bytes at %dx%d\n", file.filename().c_str(), jpeg_size, width, height);
  std::printf("compress median %.1f ms, body (base64 + json) median %.2f ms, body %zu bytes\n", median(compress_ms),
              median(body_ms), body_size);
  std::printf("peak rss %ld MiB\n", peak_rss_mib());
  return 0;
}

}  // namespace

int title_photo_bench_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int workers = 1, rounds = 5;
  std::string body_file, folder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-k" && i + 1 < args.size()) {
      // Text that is not a number becomes 0 in atoi and is raised to 1, so there is always a
      // thread to do the work.
      workers = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "-r" && i + 1 < args.size()) {
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--body" && i + 1 < args.size()) {
      body_file = args[++i];
    } else {
      folder = args[i];
    }
  }
  // Runs before either mode touches an image and before any worker thread starts.
  imaging::ensure_image_library();
  // A body file takes precedence over a folder if both are given.
  if (!body_file.empty()) return body_run(body_file, rounds);
  if (folder.empty()) {
    std::fprintf(stderr, "usage: title_photo_bench DIR [-k WORKERS] | --body FILE [-r ROUNDS]\n");
    return 2;
  }
  return folder_run(folder, workers);
}

}  // namespace kestrune::bench::title_photo_bench
