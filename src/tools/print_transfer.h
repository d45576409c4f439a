#pragma once
// The base-photo print transfer: the print of each material picture laid on
// one fixed product base photo. The task page offers it as a reference usage
// and seeds its prompt rows with the workflow's own prompt.
#include <string_view>

namespace kestrune::tools::print_transfer {

// The reference usage that selects the print transfer.
extern const std::string_view MODE;
// The prompt the task page offers while its rows are empty.
extern const std::string_view DEFAULT_PROMPT;

}  // namespace kestrune::tools::print_transfer
