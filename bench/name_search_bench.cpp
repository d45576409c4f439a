// Finding images by a list of names over a large tree.
//   name_search_bench IMAGES FOLDERS NAMES
// builds a tree of IMAGES small images spread over FOLDERS folders and a list
// of NAMES names (one in ten matching nothing), runs the search once in exact
// and once in contains mode, and prints the wall time of each with the peak
// resident memory; everything is removed afterwards.
//   name_search_bench --make DIR IMAGES FOLDERS NAMES
// only builds DIR/tree and DIR/names.txt (for python_name_search.py).
//   name_search_bench --run DIR OUT [--contains]
// one search of DIR/tree for DIR/names.txt into OUT, for timing the whole
// process side by side with the Python baseline (farm-bench).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_child.h"
#include "tools/namesearch/name_search.h"

namespace kestrune::bench::name_search_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

void make(const fs::path& dir, long images, long folders, long names) {
  fs::create_directories(dir / "tree");
  for (long f = 0; f < folders; ++f) fs::create_directories(dir / "tree" / fmt::format("shop{:04}", f));
  for (long i = 0; i < images; ++i) {
    const fs::path p = dir / "tree" / fmt::format("shop{:04}", i % folders) / fmt::format("SKU{:07}_主图.jpg", i);
    std::ofstream(p, std::ios::binary) << "jpeg";
  }
  // Names spread over the whole tree; every tenth one names no image.
  std::ofstream list(dir / "names.txt", std::ios::binary);
  const long step = std::max(1L, images / std::max(1L, names));
  for (long n = 0; n < names; ++n) {
    if (n % 10 == 9) {
      list << fmt::format("缺货{:07}\n", n);
    } else {
      list << fmt::format("SKU{:07}_主图\n", (n * step) % std::max(1L, images));
    }
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const fs::path& dir, const fs::path& out, bool contains) {
  fs::create_directories(out);
  tools::namesearch::NameSearchOptions o;
  o.contains = contains;
  o.desktop = out;
  const auto start = Clock::now();
  const auto r = tools::namesearch::find_and_copy((dir / "tree").string(), slurp(dir / "names.txt"), o);
  std::printf("  %s: scanned %zu, found %zu, copied %zu, missing %zu in %.0f ms, peak RSS %.1f MiB\n",
              contains ? "contains" : "exact", r.scanned, r.found, r.copied, r.missing.size(),
              ms(start, Clock::now()), peak_mib());
  return 0;
}

}  // namespace

int name_search_bench_main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--make") {
    make(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--run")
    return run(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "--contains");
  if (argc != 4) {
    std::fprintf(stderr, "usage: name_search_bench IMAGES FOLDERS NAMES | --make DIR I F N | --run DIR OUT [--contains]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("name_search_bench_{}", getpid());
  make(dir, std::atol(argv[1]), std::atol(argv[2]), std::atol(argv[3]));
  std::printf("name search over %s images in %s folders with %s names\n", argv[1], argv[2], argv[3]);
  for (bool contains : {false, true}) {
    const double ran = run_self({"--run", dir.string(), (dir / (contains ? "out_c" : "out_e")).string(),
                                 contains ? "--contains" : "--exact"});
    if (ran < 0) return 1;
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::name_search_bench
