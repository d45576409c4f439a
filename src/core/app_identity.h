#pragma once
// The application's identity and the base colours of the dark look.
//
// Start-up order of the shared constants and tables. The tables are built once,
// on the main thread, when the start-up sequence first constructs the main
// window (after the provider keys are in the key store), each step seeing what
// the steps before it set:
//   1. the sibling modules (model families, task history, auto-hiding
//      scrollbar, video prompt templates);
//   2. identity and look: APP_TITLE, app_dir(), then the UI_ colours in the
//      order they are declared below;
//   3. the web page collector's parser attributes (PAGE_IMAGE_PARSER_IMAGE_ATTRS
//      in core/module_records.h);
//   4. the built-in service values and the runtime configuration's route block,
//      the only guarded step and the only one that reads the environment;
//   5. the video model catalogue and its request bodies;
//   6. the settings-file functions;
//   7. SUPPORTED_EXTS, MAX_PROMPTS, then the size, ratio and provider tables of
//      core/image_tables.h: initialize_image_tables() computes the pixel size of
//      every ratio preset at every level and builds PROVIDER_DEFAULTS with the
//      relay row copied from the route block's edit URL, so it must run after
//      step 4;
//   8. the prompt, language, style and framework tables;
//   9. COST_MODE_CONFIGS and GENERATION_MODES (constant, nothing to build);
//  10. the product group record, the failure classes and the process-wide
//      result-download slots (core/module_records.h), then the image client and
//      main window declarations.
// A failure in any step but 4 stops the start-up and takes the crash path.
// Nothing here reads a file or the environment, starts a thread or opens a
// window; the result-download slots are the only process-wide object created.
#include <array>
#include <filesystem>
#include <string_view>

namespace kestrune {

// Title of the main window and of its own title bar. It stays fixed: it does not
// follow the installed client version.
inline constexpr std::string_view APP_TITLE = "KestruneAI 2026v05.07";

// The folder of logs in the runtime folder: run logs, crash logs, the native
// fault log (and, in the per-user folder, the UI-stall log).
inline constexpr const char* LOG_FOLDER_NAME = "日志";

// The folder of the program's own files (the executable's folder, absolute, links
// resolved). The header icon lives in its "ui_assets" folder.
const std::filesystem::path& app_dir();

// Base colours of the dark look, "#rrggbb".
inline constexpr std::string_view UI_BG = "#1e1e1e";             // window background
inline constexpr std::string_view UI_PANEL = "#2b2b2b";          // panels and cards
inline constexpr std::string_view UI_FIELD = "#1f1f1f";          // entry fields and text areas
inline constexpr std::string_view UI_BORDER = "#343434";         // borders
inline constexpr std::string_view UI_TEXT = "#d6d6d6";           // normal text
inline constexpr std::string_view UI_TEXT_MUTED = "#a6a6a6";     // secondary text
inline constexpr std::string_view UI_DISABLED = "#707070";       // disabled text
inline constexpr std::string_view UI_ACCENT = "#31a8ff";         // primary buttons, mode switch, title bar
inline constexpr std::string_view UI_ACCENT_ACTIVE = "#1684d8";  // accent while pressed or hovered
inline constexpr std::string_view UI_SUCCESS = "#65c98b";        // success state
inline constexpr std::string_view UI_WARNING = "#d96f3f";        // warning state

// The first seven entries of the dark palette: palette key and colour, in order.
struct PaletteEntry {
  std::string_view key;
  std::string_view colour;
};
inline constexpr std::array<PaletteEntry, 7> DARK_PALETTE_BASE = {{
    {"root", UI_BG},
    {"panel", UI_PANEL},
    {"field", UI_FIELD},
    {"border", UI_BORDER},
    {"text", UI_TEXT},
    {"muted", UI_TEXT_MUTED},
    {"disabled", UI_DISABLED},
}};

}  // namespace kestrune
