#pragma once
// The protocols an image route may name, one record each: everything that
// tells one protocol from another wherever a route is checked, requested,
// polled, recovered or explained. Callers read the record of a name instead
// of comparing names; a name the table does not hold reads the fallback
// record, which requests like a plain relay route and which the runtime
// configuration's check refuses.
//
// The records sit here, below every library that reads them (the built-in
// routes of core, the recovery of records, the runtime check of service);
// generation/formats/route_protocols.h turns a record's request kind into
// the request format that carries the task.
#include <array>
#include <string_view>

namespace kestrune {

inline constexpr std::string_view OPENAI_IMAGE_PROTOCOL = "openai_image";
inline constexpr std::string_view ROZUZA_IMAGE_PROTOCOL = "rozuza_image";
inline constexpr std::string_view RELAY_ASYNC_PROTOCOL = "ruruzode_async";
inline constexpr std::string_view TIER_ASYNC_PROTOCOL = "ruruzode_tier_async";
inline constexpr std::string_view MIDJOURNEY_IMAGE_PROTOCOL = "midjourney_image";

// How the size a task asks for becomes the size its request sends.
enum class RouteSizeRule {
  by_model,       // "gpt-image…" models their fixed sizes, any other model the OpenAI sizes
  rozuza_levels,  // the ROZuza relay's size of the level
  openai_sizes,   // the OpenAI sizes whatever the model
};

// The request format that carries a new task.
enum class RouteRequestKind {
  openai_kind,      // the native request of an image model, else the compatibility chain
  rozuza,           // the ROZuza relay's task
  midjourney_sync,  // one synchronous Midjourney request
};

// Where a task is queried after its creation reply.
enum class RoutePollRule {
  creation_address,         // the address it was created at (or the one its format names)
  edits_under_generations,  // an edit task under the sibling generations entry, outside the Midjourney family
};

struct RouteProtocol {
  std::string_view name;  // "" for the fallback record
  RouteSizeRule size;
  RouteRequestKind request;
  RoutePollRule poll;
  // The Midjourney family sends its task to the relay and polls it there.
  bool midjourney_relay_task;
  // A new submission first reads the provider's model catalogue.
  bool reads_model_catalogue;
  // The native body names its output format instead of asking for an
  // asynchronous reply with a link.
  bool names_output_format;
  // The native body carries the level's tier, so the route must name a tier
  // for every level.
  bool tiered;
  // An earlier task's journal that names no protocol ran under this one when
  // its model (lower case) or its model family is this; "" for neither.
  std::string_view journal_model;
  std::string_view journal_family;
  // The last sentence of a failed attempt's message.
  std::string_view hint;
};

inline constexpr std::string_view STANDARD_ROUTE_HINT =
    "提示：当前使用苍原标准图片线路；有参考图走images/edits，无参考图走images/generations。";

inline constexpr std::array<RouteProtocol, 5> ROUTE_PROTOCOLS = {{
    {OPENAI_IMAGE_PROTOCOL, RouteSizeRule::by_model, RouteRequestKind::openai_kind, RoutePollRule::creation_address,
     false, true, true, false, "", "",
     "提示：当前使用OpenAI兼容图片线路；请确认服务商已向当前KEY开放所填写的图片模型。"},
    {ROZUZA_IMAGE_PROTOCOL, RouteSizeRule::rozuza_levels, RouteRequestKind::rozuza, RoutePollRule::creation_address,
     false, false, false, false, "", "",
     "提示：当前使用ROZuza图片线路，兼容同步图片结果与异步task_id；图生图任务按generations任务入口查询。"},
    {RELAY_ASYNC_PROTOCOL, RouteSizeRule::by_model, RouteRequestKind::openai_kind,
     RoutePollRule::edits_under_generations, true, false, false, false, "mj2-midjourney", "", STANDARD_ROUTE_HINT},
    {TIER_ASYNC_PROTOCOL, RouteSizeRule::openai_sizes, RouteRequestKind::openai_kind,
     RoutePollRule::edits_under_generations, false, false, false, true, "", "",
     "提示：当前使用苍原动态档位线路，模型固定为gpt-image-2-x，并按所选清晰度提交tier档位。"},
    {MIDJOURNEY_IMAGE_PROTOCOL, RouteSizeRule::by_model, RouteRequestKind::midjourney_sync,
     RoutePollRule::creation_address, false, false, false, false, "", "midjourney", STANDARD_ROUTE_HINT},
}};

// What a name the table does not hold (an empty one included) reads.
inline constexpr RouteProtocol FALLBACK_ROUTE_PROTOCOL = {
    "", RouteSizeRule::by_model, RouteRequestKind::openai_kind, RoutePollRule::creation_address,
    false, false, false, false, "", "", STANDARD_ROUTE_HINT};

// The record of a name (exact comparison), nullptr when the table holds none.
const RouteProtocol* find_route_protocol(std::string_view name);
// The record of a name, else FALLBACK_ROUTE_PROTOCOL.
const RouteProtocol& route_protocol_or_fallback(std::string_view name);

// The protocol an earlier task's journal that names none ran under: the first
// record whose journal_model is `model_lower`, else the first whose
// journal_family is `family`; "" when no record claims either.
std::string_view journal_protocol(std::string_view model_lower, std::string_view family);

}  // namespace kestrune
