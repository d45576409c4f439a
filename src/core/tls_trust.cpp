/*
 * Holds one process-wide bundle path behind a mutex; setting it replaces the last one, and reading
 * returns a copy, empty until one is set.
 */
#include "core/tls_trust.h"

#include <mutex>

namespace kestrune {

namespace {
std::mutex mu;
std::optional<std::filesystem::path> bundle_path;
}  // namespace

void set_default_ca_bundle(const std::filesystem::path& bundle) {
  std::lock_guard<std::mutex> lock(mu);
  bundle_path = bundle;
}

std::optional<std::filesystem::path> default_ca_bundle() {
  std::lock_guard<std::mutex> lock(mu);
  return bundle_path;
}

}  // namespace kestrune
