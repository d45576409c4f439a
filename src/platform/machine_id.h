#pragma once
// The identifier of this computer that stays the same across restarts: the
// systemd machine id, else the one D-Bus keeps.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// The first of /etc/machine-id and /var/lib/dbus/machine-id that holds an
// identifier (its first line, white space trimmed, not empty); nullopt when
// neither does.
std::optional<std::string> machine_id();

// The same over the files given, in order.
std::optional<std::string> machine_id(const std::vector<std::filesystem::path>& sources);

}  // namespace kestrune::platform
