/*
 * Both installers leave the catalogue document untouched, whatever entrances it already holds.
 */
#include "tools/custom_name_batch.h"

namespace kestrune::tools::custom_name_batch {

void install_catalog(ojson& /*document*/) {}

void install_extract_catalog(ojson& /*document*/) {}

}  // namespace kestrune::tools::custom_name_batch
