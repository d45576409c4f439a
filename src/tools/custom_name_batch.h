#pragma once
// The custom-name workflows' part in the entrance catalogue.
#include "core/json_text.h"

namespace kestrune::tools::custom_name_batch {

// Complete a catalogue document with the custom-name entrance and the
// extract-and-rename entrance. The custom-name order batch is not in this
// build, so the document stays as it is: these entrances show only when a
// catalogue carries them.
void install_catalog(ojson& document);
void install_extract_catalog(ojson& document);

}  // namespace kestrune::tools::custom_name_batch
