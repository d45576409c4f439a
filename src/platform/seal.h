#pragma once
// Per-user sealing of cached secrets: AES-256-GCM under a random 32-byte key
// kept in a 0600 file inside a 0700 per-user folder. The associated text (a
// cache's description and entropy) is authenticated, never used as the key.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// Seals `plain`; throws PlatformError when no key can be made or read. An
// unusable key file (wrong size, another owner, open to others) is replaced.
std::string seal(std::string_view plain, std::string_view associated);
// Opens a sealed blob; nullopt for a damaged, foreign or truncated blob, or when
// the key is missing. Never throws.
std::optional<std::string> unseal(std::string_view sealed, std::string_view associated);

// The key file (under the local per-user folder).
std::string seal_key_path();

}  // namespace kestrune::platform
