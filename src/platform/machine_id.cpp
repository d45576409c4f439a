/*
 * Tries candidate files in order and returns the first usable first line.
 */
#include "platform/machine_id.h"

#include <fstream>

namespace kestrune::platform {

std::optional<std::string> machine_id(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    std::ifstream in(source, std::ios::binary);
    std::string line;
    // A file that cannot be opened or is empty only moves the search on to the next one.
    if (!in || !std::getline(in, line)) continue;
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r\n");
    // For "\tab \r", first is 1 and last is 2, so two characters remain: "ab".
    return line.substr(first, last - first + 1);
  }
  return std::nullopt;
}

std::optional<std::string> machine_id() {
  return machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace kestrune::platform
