/*
 * Filters one array of a JSON document down to the entries that carry a usable picture text,
 * passing over malformed ones instead of failing.
 */
#include "widgets/customer_service_items.h"

#include "core/text.h"

namespace kestrune::widgets {

std::vector<ojson> support_items(const ojson& document) {
  std::vector<ojson> items;
  if (!document.is_object()) return items;
  const auto list = document.find("customer_service");
  if (list == document.end() || !list->is_array()) return items;
  for (const ojson& entry : *list) {
    if (!entry.is_object()) continue;
    const auto image = entry.find("image");
    // The tests run left to right: the end iterator must not be dereferenced, and the text is
    // taken only from a value known to be a string.
    if (image == entry.end() || !image->is_string() || text::strip(image->get_ref<const std::string&>()).empty())
      continue;
    items.push_back(entry);
  }
  return items;
}

}  // namespace kestrune::widgets
