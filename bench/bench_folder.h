#pragma once
// The temporary folder a window benchmark runs in: its per-user folders
// ("roaming", "local") and its runtime folder ("runtime"), with the key store
// read after the per-user folders are set. The caller removes it.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/keystore.h"

namespace kestrune::bench {

inline std::optional<std::filesystem::path> window_bench_folder(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const std::filesystem::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  platform::KeyStore::instance().load_from_environment();
  std::error_code ec;
  std::filesystem::create_directories(dir / "runtime", ec);
  if (ec) return std::nullopt;
  return dir;
}

}  // namespace kestrune::bench
