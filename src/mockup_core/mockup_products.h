#pragma once
// The mockup products and mockup entrances of a catalogue document: the
// product groups and tiles of the free-mockup page.
#include <vector>

#include "catalog/catalog_tables.h"
#include "core/json_text.h"

namespace kestrune::mockups {

// The picture of the built-in product and entrance.
inline constexpr const char* DEFAULT_IMAGE = "mockup/round_tablecloth.jpg";

// The product list used when a document's `mockup_products` is not a list.
const std::vector<catalog::MockupProduct>& default_products();

// The document's products: of the elements of `mockup_products` (default_products()
// when that is not a list, absent included) that are objects, each gives
// {name, image} as trimmed text; an empty or repeated name is left out.
std::vector<catalog::MockupProduct> product_config(const ojson& document);

// The document's mockup entrances: `mockup_entrances`, or the one built-in
// entrance when it is absent (none when it is present but not a list). Of its
// elements that are objects, each with a trimmed `id` and `group` that are not
// empty and an `id` not taken yet gives a record of trimmed texts, `title`
// "新模版" when blank, and the text entries of `previous_template_ids`.
std::vector<catalog::MockupEntrance> entrance_config(const ojson& document);

}  // namespace kestrune::mockups
