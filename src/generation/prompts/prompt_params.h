#pragma once
// The run's semantic generation parameters as short instruction lines appended
// to a finished prompt: output composition, art style, artist style, pattern
// layout, ornament pattern, similarity to the references and the transparent
// background. Pixel size, quality and format travel as request parameters and
// are never written here.
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

// The prompt with the lines its settings ask for, after two line feeds and one
// line feed between lines (trailing white space of the prompt removed, leading
// white space kept). Nothing is added, and the prompt comes back trimmed, for
// print transfer runs, text-to-image runs ("文生图"), plain single-reference
// image edits ("图生图" without a built-in product entrance, optional or style
// reference, or several references), and when no line applies.
std::string apply_generation_parameter_instructions(std::string_view text, const ojson& settings);

}  // namespace kestrune
