#pragma once
// Points Tcl/Tk at the script libraries beside the executable and HTTPS at the
// certificate bundle shipped beside it. Runs before any other thread exists:
// it changes the process environment.
#include <filesystem>

namespace kestrune::entry {

// The folder in the runtime folder searched first for "cacert.pem".
inline constexpr const char* CERTIFICATE_FOLDER = "certs";

void configure_runtime_paths(const std::filesystem::path& runtime_dir);

}  // namespace kestrune::entry
