#pragma once
// Which host an address names, for core's rules that choose a key by host.
// Core reads no addresses itself: the reader is the network library's
// (net/url.h, `url_host`), the one the connection reads the address with, and
// the network library fills it in as it joins the program. Until it does, no
// address names a host, so no key follows one.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

using AddressHostReader = std::optional<std::string> (*)(std::string_view address);

void set_address_host_reader(AddressHostReader reader);

// The host `address` names by the reader filled in, nullopt without one; the
// built-in image endpoints answer without it.
std::optional<std::string> address_host(std::string_view address);

}  // namespace kestrune
