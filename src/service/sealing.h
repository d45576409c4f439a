#pragma once
// Sealing of the service client's per-user caches (the runtime configuration
// and the provider credentials): AES-256-GCM under the per-user key of
// platform/seal.h, with the description and the fixed entropy text
// authenticated, so that only this build's caches of this user open.
#include <string>
#include <string_view>

namespace kestrune::service {

// Stored inside every seal; never read back.
inline constexpr std::string_view SEAL_DESCRIPTION = "QVRN";
// The fixed entropy of every seal and unseal of both caches (31 ASCII
// characters). Another value makes existing caches count as absent.
inline constexpr std::string_view SEAL_ENTROPY = "Pelorin-Runtime-Cache-2026v0507";
static_assert(SEAL_ENTROPY.size() == 31);

// Seals bytes for the current user. Throws kestrune::Error when no key can be
// made or read.
std::string dpapi_protect(std::string_view data);
// Opens sealed bytes. Throws kestrune::Error when they were sealed by another
// user or build, are damaged, or are no sealed data at all.
std::string dpapi_unprotect(std::string_view data);

}  // namespace kestrune::service
