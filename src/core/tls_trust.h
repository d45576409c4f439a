#pragma once
// The trust store every HTTPS request uses when it names no other bundle.
#include <filesystem>
#include <optional>

namespace kestrune {

void set_default_ca_bundle(const std::filesystem::path& bundle);
std::optional<std::filesystem::path> default_ca_bundle();

}  // namespace kestrune
