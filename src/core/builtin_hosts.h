#pragma once
// The hosts and endpoints of the built-in relays. The runtime configuration
// published by the control-plane service may name others; these are the values
// the program carries for when it has none.
#include <array>
#include <string_view>

namespace kestrune {

// The Ruruzode relay's direct API host: image edits and generations, videos and
// the chat endpoint that writes prompts.
inline constexpr std::string_view RURUZODE_HOST = "api.ruruzode.com";
inline constexpr std::string_view RURUZODE_EDIT_URL = "https://api.ruruzode.com/v1/images/edits";
inline constexpr std::string_view RURUZODE_GENERATION_URL = "https://api.ruruzode.com/v1/images/generations";
inline constexpr std::string_view RURUZODE_VIDEO_URL = "https://api.ruruzode.com/v1/videos";
inline constexpr std::string_view RURUZODE_CHAT_URL = "https://api.ruruzode.com/v1/chat/completions";
// The base address of the direct host, which the Midjourney family and the
// built-in "gpt image2.6" profile reach; "/v1/images/..." follows it.
inline constexpr std::string_view RURUZODE_DIRECT_BASE = "https://api.ruruzode.com";
// The relay's public host and its base address: the built-in "gpt image2-3"
// profile. Midjourney is never sent there.
inline constexpr std::string_view RURUZODE_PUBLIC_HOST = "open.ruruzode.com";
inline constexpr std::string_view RURUZODE_PUBLIC_BASE = "https://open.ruruzode.com";

// The ROZuza relay answers on two host names; the built-in routes use the first.
inline constexpr std::array<std::string_view, 2> ROZUZA_HOSTS = {"api.rozuza.com", "img.rozuza.com"};
// Whether a lower-case host is one of ROZUZA_HOSTS.
constexpr bool is_rozuza_host(std::string_view host) {
  for (std::string_view known : ROZUZA_HOSTS)
    if (host == known) return true;
  return false;
}
inline constexpr std::string_view ROZUZA_EDIT_URL = "https://api.rozuza.com/v1/images/edits";
inline constexpr std::string_view ROZUZA_GENERATION_URL = "https://api.rozuza.com/v1/images/generations";
// The image endpoints of the "gpt image2-2" family: "/edits" and
// "/generations" follow it.
inline constexpr std::string_view ROZUZA_URL = "https://api.rozuza.com/v1/images";

// The relay of route 5 and its short name in the route's display name.
inline constexpr std::string_view ROUTE5_RELAY_NAME = "Lumo";
inline constexpr std::string_view ROUTE5_EDIT_URL = "https://api.lumorelay.com/v1/images/edits";
inline constexpr std::string_view ROUTE5_GENERATION_URL = "https://api.lumorelay.com/v1/images/generations";

// The video relays.
inline constexpr std::string_view KEIK_VIDEO_DEFAULT_URL = "https://api.keikvideo.com/v1/videos";
inline constexpr std::string_view YMAN_VIDEO_DEFAULT_URL = "https://api.ymanvideo.com/v1/videos";

}  // namespace kestrune
