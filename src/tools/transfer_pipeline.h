#pragma once
// The garment-transfer workflow's part in the entrance catalogue.
#include "core/json_text.h"

namespace kestrune::tools::transfer_pipeline {

// Completes a catalogue document with the transfer entrance. The garment
// transfer run is not in this build, so the document stays as it is: its
// entrance shows only when a catalogue carries one.
void install_catalog(ojson& document);

}  // namespace kestrune::tools::transfer_pipeline
