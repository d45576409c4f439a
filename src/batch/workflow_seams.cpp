/*
 * Builds the one gate a seams record passes before a run uses it: the empty slots are gathered
 * first, so a single exception names them together, and a full record comes back unchanged.
 */
#include "batch/workflow_seams.h"

#include <stdexcept>
#include <string>

namespace kestrune::batch {

WorkflowSeams required(WorkflowSeams seams) {
  std::string missing;
  auto check = [&missing](bool filled, const char* name) {
    if (filled) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  // A slot added to WorkflowSeams needs its own line here; otherwise an empty one passes and
  // throws std::bad_function_call when called.
  check(static_cast<bool>(seams.prepare_batch), "prepare_batch");
  check(static_cast<bool>(seams.base_photo), "base_photo");
  check(static_cast<bool>(seams.expand_reference_tasks), "expand_reference_tasks");
  check(static_cast<bool>(seams.expand_tasks), "expand_tasks");
  check(static_cast<bool>(seams.product_ratio_resolver), "product_ratio_resolver");
  check(static_cast<bool>(seams.generate_entry_bytes), "generate_entry_bytes");
  check(static_cast<bool>(seams.transfer_prompt), "transfer_prompt");
  check(static_cast<bool>(seams.stage_prompt), "stage_prompt");
  if (!missing.empty()) throw std::invalid_argument("batch run built without its workflow functions: " + missing);
  return seams;
}

}  // namespace kestrune::batch
