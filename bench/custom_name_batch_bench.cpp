// Preparing a custom-name batch: ROWS order rows against an image folder of
// PICTURES pictures in sub-folders of 100, each row matching one picture.
//   custom_name_batch_bench ROWS PICTURES [--keep DIR]
// writes the order list and the image folder (into DIR when given), then
// prepares the batch in a child process of its own and prints its wall time,
// peak resident memory and the bytes it copied.
//   custom_name_batch_bench --run DOCUMENT IMAGES DESKTOP
// one preparation and nothing else, for timing the whole process (farm-bench).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_child.h"
#include "core/error.h"
#include "tools/custom_name/batch_preparation.h"

namespace kestrune::bench::custom_name_batch_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;
namespace cn = kestrune::tools::custom_name_batch;

namespace {

constexpr int PER_FOLDER = 100;
constexpr std::size_t PICTURE_BYTES = 8 << 10;

std::uintmax_t bytes_under(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

int run_once(const fs::path& document, const fs::path& images, const fs::path& desktop) {
  const auto start = Clock::now();
  try {
    const cn::PreparedBatch b =
        cn::prepare_batch(document, images.string(), "把名字换成 {{文字内容}}", desktop, cn::SHARED_FOLDER);
    const double wall = ms(start, Clock::now());
    const std::uintmax_t copied = bytes_under(b.batch_dir / "SKU原图") + bytes_under(b.output_dir);
    std::printf("  %zu tasks of %zu rows in %.0f ms, peak RSS %.1f MiB, %.1f MiB of pictures copied\n",
                b.tasks.size(), b.report.size(), wall, peak_mib(), static_cast<double>(copied) / (1 << 20));
  } catch (const Error& e) {
    std::printf("  refused: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

std::string picture(int n) {
  std::string bytes(PICTURE_BYTES, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((n * 131 + i * 7) % 251);
  return bytes;
}

}  // namespace

int custom_name_batch_bench_main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run") return run_once(argv[2], argv[3], argv[4]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: custom_name_batch_bench ROWS PICTURES [--keep DIR] | --run DOCUMENT IMAGES DESKTOP\n");
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int pictures = std::max(1, std::atoi(argv[2]));
  const WorkDir work(argc, argv, "custom_name_batch_bench");
  const fs::path images = work.path / "images";
  if (!fs::exists(images)) {
    for (int i = 0; i < pictures; ++i) {
      const fs::path folder = images / fmt::format("folder{:03d}", i / PER_FOLDER);
      fs::create_directories(folder);
      std::ofstream(folder / fmt::format("SKU{:06d}.{}", i, i % 2 ? "jpg" : "png"), std::ios::binary) << picture(i);
    }
  }
  const fs::path document = work.path / "orders.csv";
  {
    std::ofstream out(document, std::ios::binary);
    out << "SKU货号,文字内容,定制ID\r\n";
    for (long r = 0; r < rows; ++r) out << fmt::format("sku{:06d},名字 {},ID-{:07d}\r\n", r % pictures, r, r);
  }
  const fs::path desktop = work.path / "Desktop";
  std::printf("custom-name batch: %ld rows, %d pictures in %d folders\n", rows, pictures,
              (pictures + PER_FOLDER - 1) / PER_FOLDER);
  const double wall = run_self({"--run", document.string(), images.string(), desktop.string()});
  std::printf("  %.0f ms wall for the preparing process\n", wall);
  fs::remove_all(desktop);
  work.done();
  return wall < 0 ? 1 : 0;
}

}  // namespace kestrune::bench::custom_name_batch_bench
