#pragma once
// A fake desktop opener (xdg-open) first on PATH for as long as it lives: it
// records each call as "<argument count>|<first argument>" and exits with 0,
// or with the status that fail_with() set.
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrune::testing {

class FakeOpener {
 public:
  // Keeps its script and records in `dir`.
  explicit FakeOpener(const std::filesystem::path& dir);
  // Every call so far, in order.
  std::vector<std::string> opened() const;
  // The next calls exit with `status`.
  void fail_with(int status);
  // No opener at all on PATH from now on.
  void remove_from_path();

 private:
  std::filesystem::path dir_;
  EnvGuard env_;
};

}  // namespace kestrune::testing
