#include "entry/runtime_paths.h"

#include <cstdlib>

#include "core/tls_trust.h"

namespace kestrune::entry {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first candidate folder that holds `marker` goes into `variable`.
void point_library(const fs::path& runtime_dir, const char* folder, const char* marker,
                   const char* variable) {
  for (const fs::path& candidate : {runtime_dir / "tcl" / folder, runtime_dir / folder}) {
    if (is_file(candidate / marker)) {
      ::setenv(variable, candidate.c_str(), 1);
      return;
    }
  }
}

}  // namespace

void configure_runtime_paths(const fs::path& runtime_dir) {
  point_library(runtime_dir, "tcl8.6", "init.tcl", "TCL_LIBRARY");
  point_library(runtime_dir, "tk8.6", "tk.tcl", "TK_LIBRARY");

  for (const fs::path& bundle : {runtime_dir / CERTIFICATE_FOLDER / "cacert.pem", runtime_dir / "cacert.pem"}) {
    if (is_file(bundle)) {
      // libcurl reads no variable of its own; the HTTP layer takes the bundle
      // from the process-wide default trust store.
      ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
      set_default_ca_bundle(bundle);
      return;
    }
  }
  // No bundle of our own: drop variables that point at nothing, since a
  // missing bundle would make every HTTPS request fail.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    if (!is_file(fs::path(value))) ::unsetenv(name);
  }
}

}  // namespace kestrune::entry
