#pragma once
// Large inline assets of a template page moved out for the run. A page whose
// pack has the format "round-tablecloth-pack-v2" holds every scene's
// compressed model map as base64 and its background photograph as a base64
// data address inside one inline pack object. `prepare_runtime_assets`
// decodes them into an in-memory asset map that the template host serves to
// the page, leaves small placeholders and the addresses to fetch from in the
// pack, and patches the page code to fetch each asset where it used to decode
// it inline. Nothing is written to disk.
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::mockups {

// Address path (no scheme, host, query or fragment) to the decoded bytes.
using RuntimeAssets = std::map<std::string, std::string, std::less<>>;

// The page text and its asset map; the unchanged page and an empty map when
// nothing moves. `base_route` is the prefix under which the host serves the
// assets (a path or an address on the page's own origin, no trailing "/").
// Fails (kestrune::Error) on a pack that is not complete JSON, on fields of the
// wrong type and on base64 that is not strict.
std::pair<std::string, RuntimeAssets> prepare_runtime_assets(std::string_view html, std::string_view base_route);

}  // namespace kestrune::mockups
