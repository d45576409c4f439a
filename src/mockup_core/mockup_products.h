#pragma once
// The mockup products and mockup entrances of a catalogue document, and the
// tiles of the free-mockup page: product tiles at its home level and template
// tiles inside one product group, joining the configured entrances with the
// packages the template service publishes.
//
// Every function here is pure: it reads its arguments, never changes them and
// returns new records. Template records are JSON objects (catalogue items of
// the template service or personal templates) whose other fields pass through
// unchanged.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_tables.h"
#include "core/json_text.h"

namespace kestrune::mockups {

// The picture of the built-in product, entrance and template.
inline constexpr const char* DEFAULT_IMAGE = "mockup/round_tablecloth.jpg";
// The product group of the built-in template.
inline constexpr const char* BUILTIN_GROUP = "圆桌布";

// The product list used when a document's `mockup_products` is not a list.
const std::vector<catalog::MockupProduct>& default_products();

// A member read as text: `fallback` when it is absent or null, a text as it
// is, a number in decimal, anything else in its text form; then trimmed of
// Unicode white space.
std::string text_field(const ojson& object, std::string_view key, std::string_view fallback = "");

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

// Copies of the records, the built-in template ("round_tablecloth") under its
// current group, title and picture: its legacy group "桌布套图" becomes "圆桌布",
// its two legacy titles become "圆桌布模版1", and a missing `local_image` becomes
// DEFAULT_IMAGE. Idempotent. A record that is not an object is a FieldTypeError.
std::vector<ojson> normalized_templates(const std::vector<ojson>& items);

// The product tiles: each configured product (default_products() when none is
// configured) as {name, image, title, group}, then one tile {name, title,
// group, image} for each further group the records name, in the order of the
// group's first record, pictured by that record's `local_image` (null when it
// has none). A record without `group` is a MissingFieldError.
std::vector<ojson> product_entries(const std::vector<ojson>& items,
                                   const std::vector<catalog::MockupProduct>& configured);

// The records of one group, in order (a record without `group` never matches).
// With `fallback`, an empty result for the built-in group gives the built-in
// template, marked pending.
std::vector<ojson> template_entries(const std::vector<ojson>& items, std::string_view group, bool fallback = true);

// One row per configured entrance, then one per published package that no
// entrance names (as current or previous template id), in catalogue order.
// An entrance row is a copy of the package its `template_id` names (none when
// that is not published) with the entrance's title, group, notes, picture (when
// it has one), `entry_id`, `template_id` and `pending` (no package found).
// In the browser's view its `id` is the template id, or the entrance's id when
// it names none; in the `admin` view the entrance's id, with `package_id`. A
// repeated catalogue id keeps its first place and its last record. A catalogue
// item without `id` is a MissingFieldError.
std::vector<ojson> merge_entrances(const std::vector<ojson>& items,
                                   const std::vector<catalog::MockupEntrance>& configured, bool admin = false);

}  // namespace kestrune::mockups
