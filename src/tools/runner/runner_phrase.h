#pragma once
// The centre phrase of a table-runner design: asked of the title vision model
// (a short English phrase, a font style class and a colour for the print), or
// picked by keywords of the file name. No run calls these; the drawing of
// the phrase takes the record they make.
#include <chrono>
#include <filesystem>
#include <functional>

#include "core/json_text.h"
#include "platform/paths.h"

namespace kestrune::tools::table_runner {

// The instruction sent with the print.
extern const char* const RUNNER_PHRASE_INSTRUCTION;

// What the request needs besides the print; the defaults are the program's.
struct PhraseRequestOptions {
  // Where the program's copy of "title_models.json" lies.
  std::filesystem::path program_dir = platform::runtime_dir();
  // The pause after a busy or failing status.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The phrase record ("text", "line1", "line2", "layout", "style", "color",
// "rotation") the title model chose for the print at `path`. One request;
// every failure is an error with a Chinese sentence.
ojson auto_runner_phrase(const std::filesystem::path& path, const PhraseRequestOptions& options = {});

// A fixed record by keywords of the lower-cased file stem.
ojson fallback_runner_phrase(const std::filesystem::path& path);

}  // namespace kestrune::tools::table_runner
