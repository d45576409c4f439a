// Generation benchmark: whole tasks through one image client shared by worker
// threads, the way a batch run drives it (request context, recovery journal,
// task history, submission, model discovery, result download within the
// shared slots, verification, saving).
//
//   generation_bench [--mode text|image|http|batch] [--url BASE] [--reference FILE]
//                    [--prompts-per-product N] [-t THREADS] [--delay-ms MS] [count ...]
//
//   --mode text   text-to-image (default). Against the built-in provider the
//                 reply names a result address and the result is a PNG of
//                 1 MiB, fetched through the download slots.
//   --mode image  the whole image-to-image task: an upload copy of the
//                 reference (about 60 KB) in a private folder, the multipart
//                 POST, a durable save of the result (temporary file, flush,
//                 rename) and the task-history writes. Every task sends a
//                 product photo of its own unless --prompts-per-product says
//                 how many consecutive tasks share one (the prompts of one
//                 product in a batch: its upload copy is made once).
//   --mode http   the same task with one reference for the whole run: its
//                 upload copy is made once, so what is left is the request
//                 path (POST, reply, durable save, history), against
//                 python_client_reuse.py with one copy for the run.
//   --mode batch  the whole batch engine, headless: one image-to-image batch
//                 run of `count` photos from its plan to its end (records,
//                 output names, task threads, the round with THREADS in
//                 flight and no delay after a submission, settlement, end
//                 status, closing). The provider answers each POST with the
//                 address of a 1024x1024 JPEG result, which every task fetches,
//                 re-encodes and saves. The figures include, separately, what
//                 re-encoding one result costs on its own.
//   --url BASE    a provider of the OpenAI kind at BASE (a loopback address,
//                 e.g. fake_provider.py at http://127.0.0.1:18080); without it
//                 the loopback provider fake of the tests answers, in a process
//                 of its own, after --delay-ms (default 50).
//   --reference   the reference picture of --mode image; without it a
//                 photo-like 512x512 JPEG of about 60 KB is made.
//   count ...     tasks per run (defaults: 100 1000).
//   --serve       only the built-in provider: prints its base address and
//                 answers until standard input closes (to profile the client
//                 on its own, or to drive other clients against it).
//
// "flushes/task" counts the flushes to the disk (of files and folders) that
// the task threads made through the program's own file layer: the journals
// and the saved results, not the task history's database.
//
// Each count runs in a child process of its own (a single count in this
// process), and the built-in provider in another, so the CPU time and the peak
// memory printed are the client's alone; comparing the counts shows whether
// memory grows with the number of tasks.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_run.h"
#include "batch/workflow_hooks.h"
#include "fakes/provider_fake.h"
#include "imaging/result_image.h"
#include "imaging/upload_copy.h"
#include "headless_host.h"
#include "loopback_route.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "imaging/image_bytes.h"
#include "platform/keystore.h"
#include "platform/paths.h"
#include "platform/allocator.h"
#include "platform/files.h"

namespace kestrune::bench::generation_bench {

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderReply;

namespace {

constexpr std::size_t kResultBytes = std::size_t{1} << 20;
constexpr const char* kResultPath = "/files/result.png";

struct Options {
  bool image_mode = false;  // also for --mode http
  bool http_mode = false;
  bool batch_mode = false;
  int prompts_per_product = 1;
  std::string url;  // empty: the built-in fake
  fs::path reference;
  int threads = 20;
  int delay_ms = 50;
  bool serve = false;
  std::vector<int> counts;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: generation_bench [--mode text|image|http|batch] [--url BASE] [--reference FILE] "
               "[--prompts-per-product N] [-t THREADS] [--serve] [--delay-ms MS] [count ...]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--mode") {
      const std::string mode = value();
      if (mode != "text" && mode != "image" && mode != "http" && mode != "batch")
        usage("--mode is text, image, http or batch");
      o.image_mode = mode == "image" || mode == "http";
      o.http_mode = mode == "http";
      o.batch_mode = mode == "batch";
    } else if (arg == "--url") {
      o.url = value();
      while (!o.url.empty() && o.url.back() == '/') o.url.pop_back();
    } else if (arg == "--reference") {
      o.reference = value();
    } else if (arg == "--prompts-per-product") {
      o.prompts_per_product = std::atoi(value().c_str());
    } else if (arg == "-t" || arg == "--threads") {
      o.threads = std::atoi(value().c_str());
    } else if (arg == "--serve") {
      o.serve = true;
    } else if (arg == "--delay-ms") {
      o.delay_ms = std::atoi(value().c_str());
    } else if (!arg.empty() && arg[0] != '-') {
      o.counts.push_back(std::atoi(arg.c_str()));
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  if (o.counts.empty()) o.counts = {100, 1000};
  if (o.threads < 1) usage("-t needs at least one thread");
  if (o.prompts_per_product < 1) usage("--prompts-per-product needs at least one prompt");
  return o;
}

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

// A photo-like reference of about 60 KB: blurred noise over gradients, as a
// small product photo compresses.
void write_reference(const fs::path& file) {
  using vips::VImage;
  const int side = 512;
  VImage noise = VImage::gaussnoise(side / 2, side / 2, VImage::option()->set("sigma", 60.0)->set("mean", 128.0))
                     .resize(2.0, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
  VImage ramp = VImage::xyz(side, side)[0] * (255.0 / side);
  VImage picture = noise.bandjoin(ramp).bandjoin(noise.rot90()).gaussblur(0.6).cast(VIPS_FORMAT_UCHAR);
  for (int quality = 95; quality >= 20; quality -= 5) {
    VipsBlob* blob = picture.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
    std::size_t length = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &length));
    const std::string bytes(data, length);
    vips_area_unref(VIPS_AREA(blob));
    if (length <= 60 * 1024 || quality == 20) {
      std::ofstream(file, std::ios::binary) << bytes;
      return;
    }
  }
}

constexpr const char* kPictureResultPath = "/files/result.jpg";

// A 1024x1024 photo-like JPEG, the size of a 1K result: what the batch mode's
// provider hands out.
std::string result_jpeg() {
  using vips::VImage;
  kestrune::imaging::ensure_image_library();
  const int side = 1024;
  VImage noise = VImage::gaussnoise(side / 4, side / 4, VImage::option()->set("sigma", 50.0)->set("mean", 128.0))
                     .resize(4.0, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
  VImage ramp = VImage::xyz(side, side)[0] * (255.0 / side);
  VImage picture = noise.bandjoin(ramp).bandjoin(noise.rot90()).cast(VIPS_FORMAT_UCHAR);
  VipsBlob* blob = picture.jpegsave_buffer(VImage::option()->set("Q", 95)->set("strip", true));
  std::size_t length = 0;
  const auto* data = static_cast<const char*>(vips_blob_get(blob, &length));
  std::string bytes(data, length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// The calling thread's own processor time.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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

// The built-in provider in a process of its own: answers until the pipe that
// `stop_fd` reads from closes. Returns its base address ("http://127.0.0.1:<port>").
struct FakeProcess {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string base;
};

FakeProcess start_fake(const Options& o) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) usage("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    {
      ProviderFake fake;
      fake.set_recording(false);
      fake.set_standing("/v1/models", ProviderReply::model_list({"gpt-image-1", "gpt-image-2"}));
      ProviderReply text = ProviderReply::image_url(fake.url(kResultPath));
      ProviderReply edit = ProviderReply::image();
      text.delay = edit.delay = std::chrono::milliseconds(o.delay_ms);
      if (o.batch_mode) {
        edit = ProviderReply::image_url(fake.url(kPictureResultPath));
        edit.delay = std::chrono::milliseconds(o.delay_ms);
        fake.set_standing(kPictureResultPath, ProviderReply::image_file(result_jpeg(), "image/jpeg"));
      }
      fake.set_standing(kestrune::testing::PROVIDER_GENERATIONS_PATH, text);
      fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, edit);
      fake.set_standing(kResultPath, ProviderReply::image_file(result_png(kResultBytes)));
      const std::string base = fake.url("");
      if (write(ready[1], base.data(), base.size()) != static_cast<ssize_t>(base.size())) _exit(1);
      close(ready[1]);
      char c;
      while (read(stop[0], &c, 1) > 0) {
      }
      fake.stop();
    }
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  FakeProcess p;
  p.pid = pid;
  p.stop_fd = stop[1];
  char buffer[256];
  const ssize_t n = read(ready[0], buffer, sizeof buffer);
  close(ready[0]);
  if (n <= 0) usage("the provider fake did not start");
  p.base.assign(buffer, static_cast<std::size_t>(n));
  while (!p.base.empty() && p.base.back() == '/') p.base.pop_back();
  return p;
}

int run(const Options& o, const std::string& base, int count) {
  // Every per-user folder and temporary file inside one private folder.
  const fs::path root = kestrune::platform::make_temp_dir("kestrune-generation-bench-");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
    setenv(name, (root / name).c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  const fs::path out_dir = root / "out";
  fs::create_directories(out_dir);
  kestrune::platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench");

  fs::path reference = o.reference;
  if (o.image_mode && reference.empty()) {
    kestrune::imaging::ensure_image_library();
    reference = root / "reference.jpg";
    write_reference(reference);
  }
  // The products' photos: the reference under a name of each product's own,
  // so that only the tasks of one product share an upload copy. Each name is
  // a link to the one file: a copy for each would make the run's setup create
  // (and its end free) a thousand files, which the task's figures leave out
  // but a measure of the whole process would count, and which make every
  // later file of the run and of the next run on the disk dearer.
  std::vector<fs::path> products;
  if (o.image_mode && !o.http_mode) {
    const fs::path photos = root / "photos";
    fs::create_directories(photos);
    const fs::path original = photos / "reference.jpg";
    fs::copy_file(reference, original);
    for (int p = 0; p * o.prompts_per_product < count; ++p) {
      products.push_back(photos / ("商品" + std::to_string(p) + ".jpg"));
      fs::create_hard_link(original, products.back());
    }
  }

  kestrune::bench::use_loopback_route(base);

  kestrune::ImageClientSettings settings;
  settings.provider = "中转站";
  settings.model = "gpt-image-2";
  settings.size = "1024x1024";
  settings.quality = "high";
  settings.output_format = "png";
  settings.timeout = 180;
  settings.log_callback = [](const std::string&) {};
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> flushes{0};  // the workers' own, through the program's file layer
  // The benchmark's own emptying of the results, which no run makes: kept out
  // of the client's figure (it frees a mebibyte of blocks a task).
  std::atomic<std::int64_t> emptying_ns{0};
  double cpu = 0, wall = 0;
  {
    kestrune::MultiProviderImageClient client(settings);
    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < o.threads; ++w) {
      workers.emplace_back([&] {
        const std::uint64_t flushes_before = kestrune::platform::thread_disk_flushes();
        for (int i = next++; i < count; i = next++) {
          try {
            // Written once and kept, as a run keeps its results (text-to-image
            // results, 1 MiB each, are emptied at once so that 10,000 tasks fit
            // the disk, outside the figure; deleting them would add a deletion
            // per task that a run does not make).
            const fs::path out = out_dir / ("task_" + std::to_string(i) + ".png");
            client.set_size("1024x1024");
            client.reset_submission();
            client.request_context().task_label = "商品" + std::to_string(i) + " 第 1 张";
            kestrune::ResultTicket& ticket = client.set_result_destination(out, out, "png", "1024x1024");
            const fs::path sent = o.http_mode || !o.image_mode ? reference : products[i / o.prompts_per_product];
            const std::string bytes = o.image_mode
                                          ? client.generate_from_images({sent}, "白色背景产品图，柔和阴影")
                                          : client.generate_from_text("白色背景上的陶瓷杯，柔和光线");
            kestrune::save_generated_bytes_with_retry(out, bytes);
            ticket.complete();
            if (!o.image_mode) {
              const double before = thread_cpu_seconds();
              fs::resize_file(out, 0);
              emptying_ns += static_cast<std::int64_t>((thread_cpu_seconds() - before) * 1e9);
            }
          } catch (const std::exception& e) {
            if (failures++ == 0) std::fprintf(stderr, "task %d failed: %s\n", i, e.what());
          }
        }
        flushes += kestrune::platform::thread_disk_flushes() - flushes_before;
      });
    }
    for (auto& worker : workers) worker.join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    cpu = cpu_seconds() - cpu_start - static_cast<double>(emptying_ns.load()) / 1e9;
  }
  std::printf("tasks %5d  in flight %d  wall %7.2f s  %6.1f tasks/s  cpu/task %6.2f ms  peak rss %7.1f MiB  "
              "flushes/task %.3f  failures %d\n",
              count, o.threads, wall, count / wall, cpu * 1000.0 / count, peak_rss_kib() / 1024.0,
              static_cast<double>(flushes.load()) / count, failures.load());
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failures.load() == 0 ? 0 : 1;
}

// One batch run of `count` photos from its plan to its end.
int run_batch(const Options& o, const std::string& base, int count) {
  const fs::path root = kestrune::platform::make_temp_dir("kestrune-batch-bench-");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
    setenv(name, (root / name).c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  kestrune::platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench");
  kestrune::imaging::ensure_image_library();
  const fs::path input = root / "input", output = root / "output";
  fs::create_directories(input);
  fs::create_directories(output);
  fs::path reference = o.reference;
  if (reference.empty()) {
    reference = root / "reference.jpg";
    write_reference(reference);
  }
  for (int i = 0; i < count; ++i) fs::copy_file(reference, input / ("商品" + std::to_string(i) + ".jpg"));
  kestrune::bench::use_loopback_route(base);

  ojson settings = ojson::object();
  settings["input_dir"] = input.string();
  settings["output_dir"] = output.string();
  settings["storage_mode"] = "总文件夹";
  settings["group_mode"] = "每张图片一个产品";
  settings["max_refs"] = 1;
  settings["concurrency"] = o.threads;
  settings["prompt_source_mode"] = "手动10条提示词";
  settings["user_prompts"] = ojson::array({"白色背景产品图，柔和阴影"});
  settings["provider"] = "中转站";
  settings["api_key"] = "sk-bench-user";
  settings["base_url"] = base + kestrune::testing::PROVIDER_EDITS_PATH;
  settings["model"] = "gpt-image-2";
  settings["size"] = "1024x1024";
  settings["quality"] = "high";
  settings["format"] = "jpg";
  settings["timeout"] = 180;
  settings["retries"] = 0;
  settings["delay"] = 0;  // the product's fixed 1 s would only measure sleep

  auto host = std::make_shared<kestrune::bench::HeadlessHost>();
  kestrune::batch::RunRequest request;
  request.settings = settings;
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  kestrune::batch::run_generation(host, request, kestrune::batch::testing::test_hooks());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const long peak = peak_rss_kib();

  int saved = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output))
    if (entry.is_regular_file() && entry.path().extension() == ".jpg") ++saved;

  // What the picture work of one task costs on its own (the result's
  // re-encoding, the reference's upload copy), for the share of the figure
  // above that is not the engine's.
  const std::string result = result_jpeg();
  const int samples = 20;
  double start = cpu_seconds();
  for (int i = 0; i < samples; ++i) kestrune::resize_generated_image_bytes(result, "1024x1024", "jpg");
  const double encode = (cpu_seconds() - start) / samples;
  const fs::path copies = root / "copies";
  fs::create_directories(copies);
  start = cpu_seconds();
  for (int i = 0; i < samples; ++i) kestrune::prepare_upload_reference_images({reference}, copies);
  const double upload = (cpu_seconds() - start) / samples;

  std::printf("tasks %5d  in flight %d  wall %7.2f s  %6.1f tasks/s  cpu/task %6.2f ms (result re-encoding %.2f ms, "
              "upload copy %.2f ms, the rest %.2f ms)  peak rss %7.1f MiB  saved %d  result %zu KiB\n",
              count, o.threads, wall, count / wall, cpu * 1000.0 / count, encode * 1000.0, upload * 1000.0,
              cpu * 1000.0 / count - (encode + upload) * 1000.0, peak / 1024.0, saved, result.size() / 1024);
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return saved == count ? 0 : 1;
}

}  // namespace

int generation_bench_main(int argc, char** argv) {
  // The allocator behaves as in the program.
  kestrune::platform::configure_allocator();
  Options o = parse(argc, argv);
  if (o.serve) {
    FakeProcess fake = start_fake(o);
    std::printf("%s\n", fake.base.c_str());
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    close(fake.stop_fd);
    waitpid(fake.pid, nullptr, 0);
    return 0;
  }
  FakeProcess fake;
  std::string base = o.url;
  if (base.empty()) {
    fake = start_fake(o);
    base = fake.base;
  }
  std::string what = "text-to-image, 1024 KiB result by address";
  if (o.batch_mode) {
    what = "whole batch runs (records, names, task threads, round, settlement, closing), 1024x1024 JPEG result by "
           "address";
  } else if (o.http_mode) {
    what = "image-to-image request path (one upload copy for the run; POST, durable save, history)";
  } else if (o.image_mode) {
    what = "image-to-image task (upload copy, POST, durable save, history)";
    if (o.prompts_per_product > 1)
      what += ", " + std::to_string(o.prompts_per_product) + " prompts per product (one upload copy per product)";
  }
  std::printf("generation benchmark: %s, one client, %d tasks in flight, provider %s%s (CPU and memory: the "
              "client process alone)\n",
              what.c_str(), o.threads, o.url.empty() ? "built-in fake at " : "", base.c_str());
  int status = 0;
  if (o.counts.size() == 1) {
    // One count runs in this process, so that a measurement of the process
    // tree from outside sees the client alone (and the fake when it is ours).
    status = o.batch_mode ? run_batch(o, base, o.counts.front()) : run(o, base, o.counts.front());
    o.counts.clear();
  }
  for (int count : o.counts) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      _exit(o.batch_mode ? run_batch(o, base, count) : run(o, base, count));
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  if (fake.pid > 0) {
    close(fake.stop_fd);
    waitpid(fake.pid, nullptr, 0);
  }
  return status;
}

}  // namespace kestrune::bench::generation_bench
