#pragma once
// The entries of the customer-service card, taken from a catalogue document.
#include <vector>

#include "core/json_text.h"

namespace kestrune::widgets {

// Copies of the elements of the document's `customer_service` that are
// objects whose `image` is a text with a non-blank character, in order, each
// with all its keys. An absent `customer_service`, or one that is not a list,
// gives none.
std::vector<ojson> support_items(const ojson& document);

}  // namespace kestrune::widgets
