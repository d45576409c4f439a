#pragma once
// A program folder holding the fake template host as the template host, the
// keeper beside it, and a manifest that matches the host's files, for the
// template page's tests and benchmark.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/sha256_stream.h"
#include "platform/process_tree.h"
#include "service/install_layout.h"
#include "support/test_support.h"

namespace kestrune::testing {

// Writes the manifest of the files now under the host's component folder.
inline void write_mockup_manifest(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  const fs::path component = program / fs::u8path(service::MOCKUP_COMPONENT_DIR);
  nlohmann::json manifest = nlohmann::json::object();
  for (const auto& entry : fs::recursive_directory_iterator(component))
    if (!entry.is_directory())
      manifest[entry.path().lexically_relative(component).generic_string()] = file_sha256(entry.path());
  write_file(program / service::MOCKUP_INTEGRITY_FILE, manifest.dump());
}

// Installs `host` and `keeper` into `program`; returns the component folder.
inline std::filesystem::path install_fake_template_host(const std::filesystem::path& program,
                                                        const std::filesystem::path& host,
                                                        const std::filesystem::path& keeper) {
  namespace fs = std::filesystem;
  const fs::path component = program / fs::u8path(service::MOCKUP_COMPONENT_DIR);
  fs::create_directories(component / service::MOCKUP_DEPENDENCY_DIR);
  fs::copy_file(host, component / fs::u8path(service::MOCKUP_HOST_PROGRAM));
  write_file(component / service::MOCKUP_DEPENDENCY_DIR / "view.dat", "view");
  fs::create_symlink(keeper, program / platform::KEEPER_PROGRAM);
  write_mockup_manifest(program);
  return component;
}

}  // namespace kestrune::testing
