// The personal template folder: `load_items` over a folder of custom templates
// that all have their covers (the listing the template browser makes each time
// it rebuilds its tiles), and `import_package` of a template package near the
// 600 MiB cap, run in a child process whose peak memory is reported beside that
// of a child that only starts (the payload digest is streamed, never held).
//
//   personal_templates_bench [templates] [rounds] [MiB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sha256_stream.h"
#include "imaging/image_bytes.h"
#include "mockup_core/personal_templates.h"
#include "support/raw_zip.h"

namespace kestrune::bench::personal_templates_bench {

namespace fs = std::filesystem;
namespace mockups = kestrune::mockups;
using kestrune::ojson;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void write(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string read(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
  return bytes;
}

std::string hex_digest_of(const std::string& bytes) {
  kestrune::Sha256Stream d;
  d.update(bytes);
  return d.hex_digest();
}

// Runs `work` in a child and returns the child's peak resident memory in KiB
// and its wall time.
template <class Work>
std::pair<long, double> in_child(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      code = 1;
    }
    std::_Exit(code);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the child failed\n");
    std::exit(1);
  }
  return {usage.ru_maxrss, seconds};
}

}  // namespace

int personal_templates_bench_main(int argc, char** argv) {
  const int templates = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 600;

  char pattern[] = "/tmp/personal_templates_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);  // before any thread starts
  const fs::path root = mockups::local_root(dir / "local" / "KestruneAI" / "模版", "bench-machine");

  // A folder of custom templates, each with its package file and its cover.
  const std::string cover = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40000, 'c');
  ojson list = ojson::array();
  for (int i = 0; i < templates; ++i) {
    const std::string digest = hex_digest_of(std::to_string(i));
    const fs::path package = root / (digest + ".xwtemplate");
    write(package, "package " + std::to_string(i));
    write(root / (digest + ".preview.png"), cover);
    list.push_back({{"format", "qvrn-ready-template-v2"}, {"id", fmt::format("tpl_{}", i)}, {"version", 1},
                    {"title", fmt::format("定制模板{}", i)}, {"notes", ""}, {"payload_sha256", digest},
                    {"personal_format", i % 2 ? "encrypted" : "html_zip"}, {"product", mockups::GROUP},
                    {"group", mockups::GROUP}, {"sha256", digest}, {"size", 4096}, {"personal", true},
                    {"local_path", package.string()}, {"preview", ""},
                    {"local_image", (root / (digest + ".preview.png")).string()}});
  }
  write(root / mockups::PERSONAL_LIST, list.dump(-1, ' ', false));

  std::vector<double> ms;
  size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t = std::chrono::steady_clock::now();
    listed = mockups::load_items(root).size();
    ms.push_back(seconds_since(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("load_items, {} custom templates with covers ({} listed), {} rounds: median {:.2f} ms, best {:.2f} ms, "
             "worst {:.2f} ms\n",
             templates, listed, rounds, ms[ms.size() / 2], ms.front(), ms.back());
  std::fflush(stdout);

  // A template package at the size asked (at most the cap): manifest, a small
  // preview picture and a payload of zero bytes lying in a hole of the file.
  // libvips starts threads, and a process that forks after that may deadlock
  // in its child: the picture is made in a child of its own.
  const fs::path preview_file = dir / "preview.jpg";
  in_child([&] {
    kestrune::imaging::ensure_image_library();
    write(preview_file, kestrune::imaging::encode_jpeg(
                            vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)), 85));
  });
  const std::string preview = read(preview_file);
  const std::vector<std::string> names = {"manifest.json", "preview.jpg", "template.xwtemplate"};
  const std::uint64_t total = std::min<std::uint64_t>(mib << 20, mockups::MAX_BYTES);
  auto manifest_with = [](const std::string& digest) {
    return ojson{{"format", "qvrn-ready-template-v2"}, {"id", "big_template"}, {"version", 1}, {"title", ""},
                 {"group", ""}, {"notes", ""}, {"payload_sha256", digest}}
        .dump();
  };
  // The digest's text has the same length whatever its value.
  const std::uint64_t payload =
      total - kestrune::testing::raw_zip_overhead(names) - manifest_with(std::string(64, '0')).size() - preview.size();
  kestrune::Sha256Stream zeros_digest;
  const std::string zeros(std::size_t{1} << 20, '\0');
  for (std::uint64_t left = payload; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
    zeros_digest.update(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  const std::string manifest = manifest_with(zeros_digest.hex_digest());
  const fs::path source = dir / "big.zip";
  kestrune::testing::write_sparse_zip(source, {{.name = "manifest.json", .data = manifest}, {.name = "preview.jpg", .data = preview}},
                                      "template.xwtemplate", static_cast<std::uint32_t>(payload));
  const auto size = fs::file_size(source);

  const auto [idle_kib, idle_s] = in_child([] {});
  const auto [import_kib, import_s] = in_child([&] { mockups::import_package(source, root); });
  fmt::print("import_package of a {:.1f} MiB template package: {:.2f} s, peak memory {:.1f} MiB "
             "(a child that only starts: {:.1f} MiB; growth {:.1f} MiB)\n",
             size / 1048576.0, import_s, import_kib / 1024.0, idle_kib / 1024.0, (import_kib - idle_kib) / 1024.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace kestrune::bench::personal_templates_bench
