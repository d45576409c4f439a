#pragma once
// Where the client's outside programs lie in the program folder, and the
// check of the template host's files against the manifest that the build
// writes beside the program.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace kestrune::service {

// The template host program's file name.
inline constexpr const char* MOCKUP_HOST_PROGRAM = "免费套图运行器";
// The template host's folder under the program folder, its folder of
// dependencies, and the manifest of its files beside the program.
inline constexpr const char* MOCKUP_COMPONENT_DIR = "components/mockup";
inline constexpr const char* MOCKUP_DEPENDENCY_DIR = "lib";
inline constexpr const char* MOCKUP_INTEGRITY_FILE = "mockup_integrity.json";

// A check of the template host's files that failed; the text is for the user.
KESTRUNE_ERROR_CLASS(MockupIntegrityError, Error);

// The path of the outside program `name`: the first existing file among
// root/components/mockup/name (for the template host only),
// root/components/name and root/name; root/components/name when none exists.
std::filesystem::path helper_executable(const std::filesystem::path& root, const std::string& name);

// Compares every file under root/components/mockup with the manifest
// root/mockup_integrity.json (relative "/" path -> lower-case SHA-256). Returns
// when they match, and when the manifest is missing and not `required`.
// Throws MockupIntegrityError for a missing manifest that is required, a
// manifest that is not a JSON object or differs in any way, a missing host
// program or dependency folder, and an empty dependency folder; FileError for
// a file that cannot be read.
void verify_mockup_manifest(const std::filesystem::path& root, bool required = false);

}  // namespace kestrune::service
