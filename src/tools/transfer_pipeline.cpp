/*
 * Leaves the catalogue document untouched, so repeated calls change nothing.
 */
#include "tools/transfer_pipeline.h"

namespace kestrune::tools::transfer_pipeline {

void install_catalog(ojson& /*document*/) {}

}  // namespace kestrune::tools::transfer_pipeline
