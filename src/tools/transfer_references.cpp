/*
 * Refuses every folder without looking at it, so even a complete set of pictures ends in the
 * exception.
 */
#include "tools/transfer_references.h"

#include "core/error.h"
#include "tools/placeholder_texts.h"

namespace kestrune::tools::transfer_pipeline {

std::map<std::string, std::filesystem::path> references(const std::filesystem::path& /*folder*/) {
  throw Error(std::string(TRANSFER_REFERENCES_PLACEHOLDER));
}

}  // namespace kestrune::tools::transfer_pipeline
