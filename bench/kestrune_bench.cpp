// The one program of every benchmark. Its entries are listed by the build
// (bench_entries.inc, one KESTRUNE_BENCH(<name>) per bench/<name>.cpp):
//   kestrune_bench <name> args...   runs that entry
//   <name> args...                  the same, through the link named <name>
//   kestrune_bench                  lists the entries
// Built once, its code shared by all: seventy programs of their own each
// linked the same libraries again.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_entry.h"
#include "support/test_sandbox.h"

#define KESTRUNE_BENCH(name)              \
  namespace kestrune::bench::name {       \
  int name##_main(int argc, char** argv); \
  }
#include "bench_entries.inc"
#undef KESTRUNE_BENCH

namespace kestrune::bench {
namespace {

struct Entry {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

constexpr Entry kEntries[] = {
#define KESTRUNE_BENCH(name) {#name, name::name##_main},
#include "bench_entries.inc"
#undef KESTRUNE_BENCH
};

std::string& current_entry() {
  static std::string name;
  return name;
}

const Entry* find_entry(std::string_view name) {
  for (const Entry& entry : kEntries)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

const std::string& entry_name() { return current_entry(); }

std::vector<std::string> self_command() {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), current_entry()};
}

}  // namespace kestrune::bench

namespace {

int run_entry(int argc, char** argv);

}  // namespace

// Like the tests, a benchmark runs in home and temporary folders of its own:
// none reads the user's settings or leaves files behind.
int main(int argc, char** argv) {
  try {
    kestrune::testing::enter_test_sandbox();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune_bench: %s\n", e.what());
    return 1;
  }
  return run_entry(argc, argv);
}

namespace {

int run_entry(int argc, char** argv) {
  using kestrune::bench::find_entry;
  // Started through an entry's link, the arguments are the entry's own.
  const std::string called = std::filesystem::path(argv[0]).filename().string();
  if (const auto* entry = find_entry(called)) {
    kestrune::bench::current_entry() = called;
    return entry->run(argc, argv);
  }
  if (argc > 1) {
    if (const auto* entry = find_entry(argv[1])) {
      kestrune::bench::current_entry() = argv[1];
      return entry->run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "kestrune_bench: no benchmark named \"%s\"\n", argv[1]);
  }
  std::fprintf(stderr, "usage: kestrune_bench <benchmark> [arguments...]; the benchmarks (bench/README.md):\n");
  for (const auto& entry : kestrune::bench::kEntries)
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(entry.name.size()), entry.name.data());
  return 2;
}

}  // namespace
