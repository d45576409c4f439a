#pragma once
// The host bridge: the object through which a page shown by our template host
// reads its inputs, saves its results and learns the theme. The host is our
// own program, so the object's name and its ready event are ours too; this
// header is their one definition, used by the scripts injected into template
// and tool pages and by the host that provides the object.
//
// Contract with the host:
// - `window.kestruneHost.api` holds the methods below; each returns a promise.
// - Once that object is in place and the document has loaded, the host
//   dispatches the event "kestrunehostready" on `window`; the injected scripts
//   wire their buttons in its handler and never before.
// - The path given to save_result is named by the page (a template's worker,
//   a tool's file name), so the host takes it as outside input and writes only
//   inside the chosen output folder. A name already taken (by an earlier run
//   or another program) is kept and the result gets the next free name;
//   `saved_as` of a successful save is the relative path it got.
//
// | method        | arguments                      | fulfils with                               |
// |---------------|--------------------------------|--------------------------------------------|
// | pick_inputs   | folder flag (true: a folder)   | list of {id, name, ...}; empty on cancel   |
// | read_input    | an input's id                  | base64 of that input's bytes               |
// | save_result   | relative path, base64 of bytes | {ok, message, saved_as}                    |
// | pick_output   | none                           | chosen output folder; empty on cancel      |
// | theme         | none                           | "light" or "dark"                          |
// | begin_batch   | list of {folder, id}           | anything; a rejection stops the batch      |
#include <string_view>

// Script text is made by splicing these literals, so that the injected
// scripts are compile-time constants.
#define KESTRUNE_HOST_OBJECT "kestruneHost"
#define KESTRUNE_HOST_API "window." KESTRUNE_HOST_OBJECT ".api"
#define KESTRUNE_HOST_READY_EVENT "kestrunehostready"

namespace kestrune::mockups::host_bridge {

inline constexpr std::string_view OBJECT = KESTRUNE_HOST_OBJECT;  // property of window
inline constexpr std::string_view API = KESTRUNE_HOST_API;        // the methods' object, as script
inline constexpr std::string_view READY_EVENT = KESTRUNE_HOST_READY_EVENT;

inline constexpr std::string_view PICK_INPUTS = "pick_inputs";
inline constexpr std::string_view READ_INPUT = "read_input";
inline constexpr std::string_view SAVE_RESULT = "save_result";
inline constexpr std::string_view PICK_OUTPUT = "pick_output";
inline constexpr std::string_view THEME = "theme";
inline constexpr std::string_view BEGIN_BATCH = "begin_batch";

}  // namespace kestrune::mockups::host_bridge
