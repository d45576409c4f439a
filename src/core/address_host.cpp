#include "core/address_host.h"

#include <array>
#include <atomic>
#include <utility>

#include "core/builtin_hosts.h"
#include "core/text.h"

namespace kestrune {

namespace {

// Constant-initialised, so a reader filled in while other libraries start is
// never overwritten by this one's start.
constinit std::atomic<AddressHostReader> installed_address_host_reader{nullptr};

// The built-in image endpoints name their hosts without being read, so that a
// start on the built-in route 6 opens no network library before the window
// shows (the reader's tests hold each pair to what it reads).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBuiltinEndpointHosts = {{
    {RURUZODE_EDIT_URL, RURUZODE_HOST},
    {RURUZODE_GENERATION_URL, RURUZODE_HOST},
    {ROZUZA_EDIT_URL, ROZUZA_HOSTS[0]},
    {ROZUZA_GENERATION_URL, ROZUZA_HOSTS[0]},
}};

}  // namespace

void set_address_host_reader(AddressHostReader reader) { installed_address_host_reader.store(reader); }

std::optional<std::string> address_host(std::string_view address) {
  const std::string trimmed = text::strip(address);
  for (const auto& [endpoint, host] : kBuiltinEndpointHosts)
    if (trimmed == endpoint) return std::string(host);
  const AddressHostReader reader = installed_address_host_reader.load();
  if (!reader) return std::nullopt;
  return reader(trimmed);
}

}  // namespace kestrune
