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

// The ROZuza relay answers on two host names; the built-in routes use the first.
inline constexpr std::array<std::string_view, 2> ROZUZA_HOSTS = {"api.rozuza.com", "img.rozuza.com"};
inline constexpr std::string_view ROZUZA_EDIT_URL = "https://api.rozuza.com/v1/images/edits";
inline constexpr std::string_view ROZUZA_GENERATION_URL = "https://api.rozuza.com/v1/images/generations";

// The relay of route 5 and its short name in the route's display name.
inline constexpr std::string_view ROUTE5_RELAY_NAME = "Lumo";
inline constexpr std::string_view ROUTE5_EDIT_URL = "https://api.lumorelay.com/v1/images/edits";
inline constexpr std::string_view ROUTE5_GENERATION_URL = "https://api.lumorelay.com/v1/images/generations";

// The video relays.
inline constexpr std::string_view KEIK_VIDEO_DEFAULT_URL = "https://api.keikvideo.com/v1/videos";
inline constexpr std::string_view YMAN_VIDEO_DEFAULT_URL = "https://api.ymanvideo.com/v1/videos";

}  // namespace kestrune
