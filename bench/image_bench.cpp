// Image path benchmark over a folder of photos (those of the baselines'
// make_photos.py): per photo, an upload copy under the 204800-byte budget in a
// private folder of its own, and the result resizing of the photo's bytes to
// each size text, on K worker threads. The command line and the statistics
// follow the Pillow baseline (pillow_upload_copies.py), so that a script can
// run both on the same folder and compare them line by line. Beside the copy
// stands what telling a file that is no picture costs: within the copy it is
// the copy's own decode (reported as its share of the copy, and the files
// refused); the op "check" (not run unless asked, so the wall times stay
// those of the baseline's work) times the check of the routes that send
// references without copies, a decode of its own.
//
//   image_bench FOLDER [-k WORKERS] [--ops upload,resize,check] [--sizes 2048x2048,3:4]
//               [--result-format jpg] [--out DIR] [--limit N]
//
// WORKERS defaults to all cores. Peak memory of the whole run is best taken
// from outside (peak_rss.py); the line "peak RSS" is this process's own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "core/module_records.h"
#include "imaging/result_image.h"
#include "imaging/upload_copy.h"
#include "platform/allocator.h"

namespace kestrune::bench::image_bench {

namespace fs = std::filesystem;

namespace {

// `workers` is filled in by parse. An empty `out` means that copies and results are not kept, and
// a `limit` of 0 takes all the photos.
struct Options {
  fs::path folder;
  int workers = 0;
  bool upload = true;
  bool resize = true;
  bool check = false;
  std::vector<std::string> sizes = {"2048x2048", "3:4"};
  std::string format = "jpg";
  fs::path out;
  int limit = 0;
};

// The outcome of one photo at one size; `bytes` is the length of the input when the call failed.
struct ResizeResult {
  double ms = 0;
  std::size_t bytes = 0;
  bool unchanged = false;  // the bytes came back as received, or the call failed
};

// One worker fills each of these. `resized` has one entry per requested size, in the order of
// Options::sizes, and the report relies on that when it picks a size by index.
struct PhotoResult {
  std::string name;
  double upload_ms = 0;
  std::optional<std::uintmax_t> upload_bytes;  // none: the source itself came back
  kestrune::UploadCopyStats stats;
  bool refused = false;  // no picture: nothing would be sent
  double check_ms = 0;   // the check alone, as the routes without copies make it
  std::vector<ResizeResult> resized;
};

// Cuts at commas, trims blanks and drops empty items: "a, ,b" gives a and b. The last item ends at
// the end of the text, which moves `at` one past it and stops the loop.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string item = text.substr(at, comma - at);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(item);
    at = comma + 1;
  }
  return out;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: image_bench FOLDER [-k WORKERS] [--ops upload,resize,check] [--sizes 2048x2048,3:4]\n"
               "                   [--result-format jpg] [--out DIR] [--limit N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  const unsigned cores = std::thread::hardware_concurrency();
  // The library may answer 0 when it cannot tell the number of cores; one worker is used then.
  o.workers = static_cast<int>(cores ? cores : 1);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Gives the text after the equals sign of a long option, as in --sizes=3:4, or else takes the
    // next argument and moves `i` past it. It must therefore be called just once for each option.
    auto value = [&]() -> std::string {
      const std::size_t eq = arg.find('=');
      if (arg.rfind("--", 0) == 0 && eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    const std::string key = arg.substr(0, arg.find('='));
    if (key == "-k" || key == "--workers") {
      o.workers = std::atoi(value().c_str());
    } else if (key == "--ops") {
      // The list replaces the defaults instead of adding to them, so "--ops check" turns the
      // upload copy and the resizing off.
      const auto ops = split(value());
      o.upload = std::find(ops.begin(), ops.end(), "upload") != ops.end();
      o.resize = std::find(ops.begin(), ops.end(), "resize") != ops.end();
      o.check = std::find(ops.begin(), ops.end(), "check") != ops.end();
    } else if (key == "--sizes") {
      o.sizes = split(value());
    } else if (key == "--result-format") {
      o.format = value();
    } else if (key == "--out") {
      o.out = fs::absolute(value());
    } else if (key == "--limit") {
      o.limit = std::atoi(value().c_str());
    } else if (key == "-h" || key == "--help") {
      usage("image path benchmark");
    } else if (!arg.empty() && arg[0] == '-') {
      usage(("unknown option " + arg).c_str());
    } else if (o.folder.empty()) {
      o.folder = arg;
    } else {
      usage("one folder only");
    }
  }
  if (o.folder.empty()) usage("no folder given");
  return o;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which the bytes of a
  // non-ASCII name can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the files directly in the folder by their extension, in either case. No extension in the
// list is the ending of another, so a file is added once at most.
std::vector<fs::path> photos_of(const Options& o) {
  static const char* const exts[] = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tif", ".tiff"};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(o.folder)) {
    const std::string name = lower(entry.path().filename().string());
    for (const char* ext : exts)
      if (name.size() >= std::strlen(ext) && name.compare(name.size() - std::strlen(ext), std::string::npos, ext) == 0)
        files.push_back(entry.path());
  }
  // The directory comes in no particular order; sorting before the cut makes --limit pick the same
  // photos on each run.
  std::sort(files.begin(), files.end());
  if (o.limit > 0 && static_cast<std::size_t>(o.limit) < files.size()) files.resize(static_cast<std::size_t>(o.limit));
  return files;
}

// The photo's bytes, as a result would arrive: mapped from the file, so that
// the harness itself adds no buffer to the process's heaps.
class FileBytes {
 public:
  // If the file cannot be opened or mapped, or is empty, the object stays empty and the view has
  // length 0. The size is checked first because a mapping of zero bytes is an error. The
  // descriptor can be closed right away, as a mapping stays valid without it.
  explicit FileBytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~FileBytes() {
    if (data_) ::munmap(data_, size_);
  }
  // A copy would unmap the same memory a second time.
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  // Points into the mapping, so it must not be used after the object is gone.
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Makes a size text fit for a folder name: "3:4" becomes "3_4", and "2048x2048" stays as it is.
std::string sanitized(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return out;
}

// Runs the chosen operations on one photo, each under a clock of its own. A file that is no
// picture is noted as refused, and the operations after it still run.
PhotoResult one_photo(const Options& o, const fs::path& path) {
  PhotoResult r;
  r.name = path.filename().string();
  const std::string stem = path.stem().string();
  if (o.upload) {
    const auto start = std::chrono::steady_clock::now();
    // Holds the private folder only when no --out is given; with --out the copy goes to a lasting
    // folder named after the photo.
    std::optional<kestrune::UploadFolder> folder;
    fs::path dir;
    if (o.out.empty()) {
      folder.emplace();
      dir = folder->path();
    } else {
      dir = o.out / "upload" / stem;
      fs::create_directories(dir);
    }
    try {
      const fs::path copy = kestrune::upload_copy_or_refuse(path, dir, 1, kestrune::UPLOAD_IMAGE_MAX_BYTES, &r.stats);
      // Getting the source path back means that no copy was made, so the size stays unset and the
      // report counts the photo as returned.
      if (copy != path) r.upload_bytes = fs::file_size(copy);
    } catch (const kestrune::ReferenceNotPicture&) {
      r.refused = true;
    }
    // Giving up the folder before the clock is read puts its end into the measured time, as its
    // creation already is.
    folder.reset();
    r.upload_ms = ms_since(start);
  }
  if (o.check) {
    const auto start = std::chrono::steady_clock::now();
    try {
      kestrune::require_pictures({path});
    } catch (const kestrune::ReferenceNotPicture&) {
      r.refused = true;
    }
    r.check_ms = ms_since(start);
  }
  if (o.resize) {
    for (const auto& size : o.sizes) {
      const auto start = std::chrono::steady_clock::now();
      // Opened within the timed part, once per size, so mapping the file and the first touch of
      // its pages count as part of the resizing.
      const FileBytes file(path);
      const std::string_view data = file.view();
      ResizeResult one;
      // Declared outside the try block because `out` may point into it until the file below has
      // been written.
      std::string result;
      std::string_view out = data;  // the bytes received when the call fails
      try {
        result = kestrune::resize_generated_image_bytes(data, size, o.format);
        out = result;
        one.unchanged = out == data;
      } catch (...) {
        one.unchanged = true;
      }
      // Read before the result is written, so --out does not add its disk time to the figure.
      one.ms = ms_since(start);
      one.bytes = out.size();
      if (!o.out.empty()) {
        const fs::path dir = o.out / ("resize_" + sanitized(size));
        fs::create_directories(dir);
        std::ofstream(dir / (stem + "." + o.format), std::ios::binary).write(out.data(),
                                                                              static_cast<std::streamsize>(out.size()));
      }
      r.resized.push_back(one);
    }
  }
  return r;
}

// Takes the values by copy because it sorts them, and needs at least one. The 95th percentile is
// the value at the nearest rank: for 20 values 0.95 * 19 = 18.05 gives index 18, the second
// largest.
void ms_line(const std::string& label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(n);
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  const auto p95_at = static_cast<std::size_t>(std::nearbyint(0.95 * static_cast<double>(n - 1)));
  std::printf("%-22s n=%zu mean=%.1f median=%.1f p95=%.1f max=%.1f ms\n", label.c_str(), n, mean, median,
              v[std::min(n - 1, p95_at)], v.back());
}

// The list must not be empty, since the smallest and largest elements are read straight from it.
// The total is in millions of bytes.
std::string bytes_line(const std::string& label, const std::vector<std::uintmax_t>& v) {
  const double total = std::accumulate(v.begin(), v.end(), 0.0);
  char line[256];
  std::snprintf(line, sizeof line, "%-22s mean=%.0f min=%ju max=%ju total=%.2f MB", label.c_str(),
                total / static_cast<double>(v.size()), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()), total / 1e6);
  return line;
}

// Adds user and system time, which the system sums over all threads of the process, so with
// several workers it can exceed the wall time.
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int image_bench_main(int argc, char** argv) {
  // The allocator behaves as in the program.
  kestrune::platform::configure_allocator();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options o = parse(argc, argv);
  // Also catches a worker count that is not a number, which atoi turns into 0.
  if (o.workers < 1) usage("at least one worker");
  const std::vector<fs::path> files = photos_of(o);
  if (files.empty()) {
    std::fprintf(stderr, "no images in %s\n", o.folder.c_str());
    return 1;
  }
  std::uintmax_t in_bytes = 0;
  for (const auto& f : files) in_bytes += fs::file_size(f);

  // Sized before the workers start and never resized, so each can write its own slot without a
  // lock.
  std::vector<PhotoResult> results(files.size());
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    // The shared counter hands out each index once, so a worker that gets quick photos simply
    // takes more of them. Each worker stops at the first index past the end.
    for (std::size_t i = next++; i < files.size(); i = next++) results[i] = one_photo(o, files[i]);
  };
  // A single worker runs on the main thread, without the cost of starting another.
  if (o.workers == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (int w = 0; w < o.workers; ++w) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  const double wall = ms_since(start) / 1000.0;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  const std::size_t n = results.size();
  std::string ops;
  if (o.upload) ops = "upload";
  if (o.resize) ops += ops.empty() ? "resize" : ",resize";
  if (o.check) ops += ops.empty() ? "check" : ",check";
  std::printf("KestruneAI libvips %s  images=%zu (%.1f MB in)  workers=%d  cores=%u  ops=%s\n", vips_version_string(),
              n, static_cast<double>(in_bytes) / 1e6, o.workers, std::thread::hardware_concurrency(), ops.c_str());
  // Elapsed time divided by the number of photos, not the time one photo takes: with four busy
  // workers it is about a quarter of that.
  std::printf("total wall %.2f s  -> %.1f ms wall per image\n", wall, wall * 1000 / static_cast<double>(n));
  // Linux reports the peak in KiB, hence the division by 1024.
  std::printf("cpu %.2f s  peak RSS %.1f MB (this process)\n", cpu_seconds(usage),
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (o.upload) {
    std::vector<double> ms;
    std::vector<std::uintmax_t> ok;
    int over = 0, last_resort = 0, passes_max = 0, encodes_max = 0;
    double passes = 0, encodes = 0;
    std::map<int, int, std::greater<>> qualities;
    std::size_t refused = 0;
    for (const auto& r : results) {
      refused += r.refused;
      ms.push_back(r.upload_ms);
      if (r.upload_bytes) {
        ok.push_back(*r.upload_bytes);
        over += *r.upload_bytes > kestrune::UPLOAD_IMAGE_MAX_BYTES;
      }
      last_resort += r.stats.last_resort;
      passes += r.stats.passes;
      encodes += r.stats.encodes;
      passes_max = std::max(passes_max, r.stats.passes);
      encodes_max = std::max(encodes_max, r.stats.encodes);
      // A quality of 0 means that none was recorded for the photo, and it is left out of the
      // tally.
      if (r.stats.quality) ++qualities[r.stats.quality];
    }
    ms_line("upload copy:", ms);
    if (!ok.empty()) std::printf("%s\n", bytes_line("  copy bytes:", ok).c_str());
    // What is neither copied nor refused came back as the source: of 10 photos with 7 copies and 1
    // refusal, 2 did.
    std::printf("  over 204800 B: %d  returned src: %zu  last resort: %d  passes mean=%.1f max=%d  encodes mean=%.1f max=%d\n",
                over, n - ok.size() - refused, last_resort, passes / static_cast<double>(n), passes_max,
                encodes / static_cast<double>(n), encodes_max);
    std::string line = "  winning quality:";
    // The map is ordered from high to low, so the best quality is printed first.
    for (const auto& [q, count] : qualities) line += " q" + std::to_string(q) + ":" + std::to_string(count);
    std::printf("%s\n", line.c_str());
    std::vector<double> decodes;
    double decode_total = 0, copy_total = 0;
    for (const auto& r : results) {
      // Refused files are left out of both sums, so the share compares decoding with copying for
      // the same photos. It is a ratio of totals, in which slow photos weigh more.
      if (r.refused) continue;
      decodes.push_back(r.stats.decode_ms);
      decode_total += r.stats.decode_ms;
      copy_total += r.upload_ms;
    }
    if (!decodes.empty()) {
      ms_line("  picture check:", decodes);
      std::printf("  check share: the copy's own decode, no decode of its own (%.0f%% of the copy)  refused: %zu\n",
                  copy_total > 0 ? 100.0 * decode_total / copy_total : 0.0, refused);
    }
  }
  if (o.check) {
    std::vector<double> ms;
    std::size_t refused = 0;
    for (const auto& r : results) {
      ms.push_back(r.check_ms);
      refused += r.refused;
    }
    ms_line("check without copy:", ms);
    std::printf("  refused: %zu\n", refused);
  }
  if (o.resize) {
    // Prints one block per size, gathering entry `s` of each photo.
    for (std::size_t s = 0; s < o.sizes.size(); ++s) {
      std::vector<double> ms;
      std::vector<std::uintmax_t> bytes;
      int unchanged = 0;
      for (const auto& r : results) {
        ms.push_back(r.resized[s].ms);
        bytes.push_back(r.resized[s].bytes);
        unchanged += r.resized[s].unchanged;
      }
      ms_line("resize " + o.sizes[s] + "->" + o.format + ":", ms);
      std::printf("%s  unchanged(failed): %d\n", bytes_line("  result bytes:", bytes).c_str(), unchanged);
    }
  }
  return 0;
}

}  // namespace kestrune::bench::image_bench
