#pragma once
// The built-in service values: where the built-in relays are, which keys to
// send them, the active image route and the image client's failure limit.
//
// All values that follow the runtime configuration live in one immutable
// snapshot behind a shared pointer. Applying a configuration builds a new
// snapshot and swaps the pointer as a whole, so a worker that takes
// builtin_service() once sees one route: never the endpoints of a new route
// with the models or key of the old one.
//
// Provider keys come from the in-process key store (platform/keystore.h), never
// from the environment.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/active_route.h"
#include "core/builtin_hosts.h"
#include "core/image_routes.h"
#include "core/json_text.h"
#include "core/route_protocols.h"

namespace kestrune {

// Values that never follow the runtime configuration.
inline constexpr std::string_view BUILTIN_VIDEO_URL = RURUZODE_VIDEO_URL;
inline constexpr std::string_view BUILTIN_CHAT_URL = RURUZODE_CHAT_URL;
inline constexpr std::string_view YMAN_VIDEO_URL = YMAN_VIDEO_DEFAULT_URL;
// The public image host whose https links video and Midjourney providers read
// reference photos from; uploads go to its "/api/1/upload".
inline constexpr std::string_view IMAGE_HOST_URL = "https://freeimage.host";
// The built-in chat model: writes and reviews video prompts, recognises
// product aspect ratios.
inline constexpr std::string_view BUILTIN_PROMPT_MODEL = "gpt-5.6-sol";
// The default provider of the image settings: the relay.
inline constexpr std::string_view BUILTIN_PROVIDER = "中转站";

// The literal route defaults, in force until a configuration names others:
// those of the built-in route DEFAULT_ACTIVE_ROUTE (core/image_routes.h).
inline constexpr std::string_view DEFAULT_IMAGE_PROTOCOL = RELAY_ASYNC_PROTOCOL;
inline constexpr std::string_view DEFAULT_BUILTIN_MODEL = "gpt-image-2";
inline constexpr long long DEFAULT_FAILURE_THRESHOLD = 10;
// The name a route without a `name` gets.
inline constexpr std::string_view UNNAMED_IMAGE_ROUTE = "图片线路";

// Key-store variables of the built-in keys.
inline constexpr const char* IMAGE_API_KEY_VAR = "QVRN_IMAGE_API_KEY";
inline constexpr const char* FREEIMAGE_API_KEY_VAR = "QVRN_FREEIMAGE_API_KEY";
inline constexpr const char* KEIK_VIDEO_API_KEY_VAR = "QVRN_KEIK_VIDEO_API_KEY";
inline constexpr const char* YMAN_VIDEO_API_KEY_VAR = "QVRN_YMAN_VIDEO_API_KEY";
// The default video relay's own key. Without it the relay gets the image
// route's key only when that route lives on the relay's origin.
inline constexpr const char* VIDEO_API_KEY_VAR = "QVRN_VIDEO_API_KEY";
inline constexpr const char* CHAT_API_KEY_VAR = "QVRN_CHAT_API_KEY";
inline constexpr const char* TITLE_OPENAI_API_KEY_VAR = "QVRN_TITLE_OPENAI_API_KEY";
inline constexpr const char* TITLE_VOLCENGINE_API_KEY_VAR = "QVRN_TITLE_VOLCENGINE_API_KEY";

struct BuiltinServiceValues {
  // Provider keys.
  std::string api_key;                   // BUILTIN_API_KEY: the active route's key
  std::string freeimage_api_key;         // BUILTIN_FREEIMAGE_API_KEY
  std::string keik_video_api_key;        // KEIK_VIDEO_API_KEY
  std::string yman_video_api_key;        // YMAN_VIDEO_API_KEY
  std::string video_api_key;             // the default video relay's own key
  std::string chat_api_key;              // BUILTIN_CHAT_API_KEY
  std::string title_openai_api_key;      // TITLE_OPENAI_API_KEY
  std::string title_volcengine_api_key;  // TITLE_VOLCENGINE_API_KEY

  // Endpoints and the model of the relay row.
  std::string edit_url;        // BUILTIN_EDIT_URL
  std::string generation_url;  // BUILTIN_GENERATION_URL
  std::string keik_video_url;  // KEIK_VIDEO_URL
  std::string model;           // BUILTIN_MODEL

  // The outside services' addresses: the constants above unless the
  // configuration's `endpoints` block names others.
  std::string video_url;       // the default video relay (BUILTIN_VIDEO_URL)
  std::string yman_video_url;  // YMAN_VIDEO_URL
  std::string chat_url;        // BUILTIN_CHAT_URL
  std::string image_host_url;  // the public image host's base address

  // The active image route.
  ojson image_models = ojson::object();  // _RUNTIME_IMAGE_MODELS: level to model
  std::string image_protocol;            // _RUNTIME_IMAGE_PROTOCOL
  ojson image_tiers = ojson::object();   // _RUNTIME_IMAGE_TIERS: level to tier
  ActiveRoute route;                     // _RUNTIME_IMAGE_ROUTE_NAME, _RUNTIME_IMAGE_ROUTE_CFG
  long long fallback_failure_threshold = DEFAULT_FAILURE_THRESHOLD;  // FALLBACK_FAILURE_THRESHOLD

  // What the values were taken from.
  ojson runtime_api_config = ojson::object();  // _runtime_api_config
  ojson image_cfg = ojson::object();           // _image_cfg
  ojson video_cfg = ojson::object();           // _video_cfg
  ojson active_route_cfg = ojson::object();    // _active_route_cfg
  std::string admin_video_model;               // _ADMIN_VIDEO_MODEL
};

// The current snapshot. Keep the pointer for as long as one consistent view is
// needed (a client's construction, a task).
std::shared_ptr<const BuiltinServiceValues> builtin_service();
// Swaps in a new snapshot as a whole.
void replace_builtin_service(BuiltinServiceValues values);

// The values before any configuration is read: the literal endpoints, models
// and route, keys from the key store (empty when unset).
BuiltinServiceValues builtin_service_defaults();

// The active route record of an image section: a copy of the route that
// `active_route` names in `routes` (for ROUTE6_KEY completed by route6_profile);
// when there is no such route, a copy of the whole section (the older
// single-route layout), or an empty object for an empty-like section.
ojson active_image_route(const ojson& image_section);

// The `endpoints` block of a runtime configuration: its members "video_url",
// "yman_video_url", "chat_url" and "image_host_url", each trimmed, replace the
// values of those names; an absent, empty or non-text member keeps the value.
// The service's published addresses are checked (https or exact loopback)
// before they get here.
void apply_endpoint_block(BuiltinServiceValues& values, const ojson& runtime_config);

// Start-up: the defaults, then the route values of the effective runtime
// configuration that `read_runtime_config` returns, then the failure limit. A
// failure while taking the route values (the configuration cannot be read, a
// section or route member of the wrong kind) keeps every route value at its
// default and leaves the video model empty; the failure limit still follows the
// image section when it was read. Never throws.
BuiltinServiceValues derive_builtin_service(const std::function<ojson()>& read_runtime_config);
// derive_builtin_service, swapped in; the relay row of the provider table gets
// the new edit address. Runs before any worker thread exists.
void initialize_builtin_service(const std::function<ojson()>& read_runtime_config);

// Applying a new runtime configuration before new tasks: the seven non-route keys
// are read again (each keeps its value while its variable is unset) and the
// route values re-derived from `runtime_config`, each falling back to its
// current value. Throws on a configuration it cannot read; then nothing changes.
BuiltinServiceValues applied_builtin_service(const BuiltinServiceValues& current, const ojson& runtime_config);
// applied_builtin_service on the current snapshot, swapped in, and the relay row
// of the provider table updated with the new edit address and model.
void apply_runtime_route_values(const ojson& runtime_config);

}  // namespace kestrune
