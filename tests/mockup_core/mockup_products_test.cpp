/*
 * Pins down how mockup settings and package records become product and template tiles. Settings go
 * through product_config and entrance_config into typed lists, and product_entries,
 * template_entries and merge_entrances combine those lists with the package records into rows.
 * Rows are often compared as whole JSON objects, so a missing key, a null and an empty string
 * count as different results. The last test chains the steps: the default entrances go into
 * merge_entrances, and the merged rows go on into template_entries.
 */
#include <gtest/gtest.h>

#include "mockup_core/mockup_products.h"
#include "mockup_core/package_fixtures.h"

namespace kestrune::mockups {
namespace {

using catalog::MockupEntrance;
using catalog::MockupProduct;

TEST(MockupProducts, TakesTrimmedNamedProductsOnce) {
  // A missing key, a null and an object in place of the array fall back to this one product, while
  // an explicit empty array means no products.
  const std::vector<MockupProduct> builtin = {{"圆桌布", "mockup/round_tablecloth.jpg"}};
  EXPECT_EQ(product_config(ojson::object()), builtin);
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": null})")), builtin);
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": {"name": "x"}})")), builtin);
  EXPECT_TRUE(product_config(ojson::parse(R"({"mockup_products": []})")).empty());
  // Names are trimmed before the duplicate check, so both 抱枕 entries are one product and the
  // first, with a.jpg, wins. The blank name and the bare string are dropped, and a missing image
  // reads as "".
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": [
                {"name": " 抱枕 ", "image": " a.jpg "}, {"name": "抱枕", "image": "b.jpg"}, {"name": "  "},
                "text", {"name": "桌旗"}]})")),
            (std::vector<MockupProduct>{{"抱枕", "a.jpg"}, {"桌旗", ""}}));
}

TEST(MockupProducts, TakesEntrancesWithIdAndGroupOnce) {
  // Only a missing key brings the built-in entrance. Unlike the product list, a null or a
  // non-array here gives no entrances.
  EXPECT_EQ(entrance_config(ojson::object()),
            (std::vector<MockupEntrance>{{"builtin_round_tablecloth_1", "圆桌布", "圆桌布模版1",
                                          "mockup/round_tablecloth.jpg", "", "round_tablecloth", {}}}));
  EXPECT_TRUE(entrance_config(ojson::parse(R"({"mockup_entrances": null})")).empty());
  EXPECT_TRUE(entrance_config(ojson::parse(R"({"mockup_entrances": {"id": "a", "group": "g"}})")).empty());
  // Ids are compared after trimming, so the second "a" is dropped. An entry needs both an id and a
  // group. A blank title becomes 新模版, and previous_template_ids keeps only its strings, or is
  // empty when it is not an array.
  EXPECT_EQ(entrance_config(ojson::parse(R"({"mockup_entrances": [
                {"id": " a ", "group": " 抱枕 ", "title": "  ", "image": " i.png ", "notes": " n ",
                 "template_id": " t ", "previous_template_ids": ["old", 3, null, "older"]},
                {"id": "a", "group": "重复"},
                {"id": "b"},
                {"group": "无编号"},
                7,
                {"id": "c", "group": "桌旗", "title": "标题", "previous_template_ids": "old"}]})")),
            (std::vector<MockupEntrance>{{"a", "抱枕", "新模版", "i.png", "n", "t", {"old", "older"}},
                                         {"c", "桌旗", "标题", "", "", "", {}}}));
}

}  // namespace
}  // namespace kestrune::mockups

namespace kestrune::mockups {
namespace {

using catalog::MockupEntrance;
using catalog::MockupProduct;

std::vector<ojson> records(const char* json) { return ojson::parse(json).get<std::vector<ojson>>(); }

// Values are dumped as JSON, so strings keep their quotes. That keeps the bare - for a missing key
// distinct from a real "-" string, which would carry quotes.
std::vector<std::string> field_of(const std::vector<ojson>& rows, const char* key) {
  std::vector<std::string> out;
  for (const ojson& row : rows) out.push_back(row.contains(key) ? row[key].dump() : "-");
  return out;
}

TEST(MockupTiles, NumbersReadAsDecimalTextAndNullAsTheDefault) {
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": [{"name": 0}, {"name": 12.5, "image": null}]})")),
            (std::vector<MockupProduct>{{"0", ""}, {"12.5", ""}}));
  const auto entrances =
      entrance_config(ojson::parse(R"({"mockup_entrances": [{"id": 7, "group": "g", "title": null}]})"));
  // Stops the test here on a wrong count, because indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(entrances.size(), 1u);
  EXPECT_EQ(entrances[0].id, "7");
  EXPECT_EQ(entrances[0].title, "新模版");
  // Trimming also covers the no-break space U+00A0 and the ideographic space U+3000, not just
  // ASCII blanks.
  EXPECT_EQ(text_field(ojson{{"t", " \u00a0x\u3000 "}}, "t"), "x");
}

TEST(MockupTiles, TheBuiltInTemplateComesUnderItsCurrentNames) {
  // Only an absent local_image is filled in: the first row gains the built-in picture, while the
  // null and the "" below stay as they are. A missing group is not added either.
  const auto out = normalized_templates(records(R"([
      {"id": "round_tablecloth", "group": "桌布套图", "title": "圆桌布 · 九图整套", "v": 1},
      {"id": "round_tablecloth", "title": "圆桌布 · 9张整套（场景＋尺寸＋洗涤）", "local_image": null},
      {"id": "round_tablecloth", "title": "圆桌布 ·九图整套", "local_image": ""},
      {"id": "other", "group": "桌布套图", "title": "圆桌布 · 九图整套"}])"));
  EXPECT_EQ(out[0], ojson::parse(R"({"id": "round_tablecloth", "group": "圆桌布", "title": "圆桌布模版1", "v": 1,
                                     "local_image": "mockup/round_tablecloth.jpg"})"));
  EXPECT_EQ(out[1], ojson::parse(R"({"id": "round_tablecloth", "title": "圆桌布模版1", "local_image": null})"));
  EXPECT_EQ(out[2]["title"], "圆桌布 ·九图整套");  // not one of the two legacy titles
  EXPECT_EQ(out[2]["local_image"], "");
  // The renaming depends on the id, so another template with the same legacy group and title is
  // left alone.
  EXPECT_EQ(out[3], ojson::parse(R"({"id": "other", "group": "桌布套图", "title": "圆桌布 · 九图整套"})"));
  // A second pass changes nothing, so rows that are already normalized can go through again.
  EXPECT_EQ(normalized_templates(out), out);
  EXPECT_EQ(fixtures::outcome([] { normalized_templates({ojson("text")}); }), "<type>");
}

TEST(MockupTiles, ProductTilesAreTheConfiguredOnesThenEachFurtherGroupOnce) {
  const auto items = records(R"([{"id": "a", "group": "Q", "local_image": "q1.png", "image": "x.png"},
                                 {"id": "b", "group": "P", "local_image": "p.png"},
                                 {"id": "c", "group": "Q", "local_image": "q2.png"},
                                 {"id": "d", "group": "R"}])");
  // P keeps its configured picture over p.png, and S stays although no template belongs to it. Q
  // takes local_image from its first template, so neither x.png nor q2.png is used. R has no
  // picture to take and gets null.
  EXPECT_EQ(product_entries(items, {{"P", "p-own.png"}, {"S", ""}}), records(R"([
      {"name": "P", "image": "p-own.png", "title": "P", "group": "P"},
      {"name": "S", "image": "", "title": "S", "group": "S"},
      {"name": "Q", "title": "Q", "group": "Q", "image": "q1.png"},
      {"name": "R", "title": "R", "group": "R", "image": null}])"));
  // No configured product: the built-in one first; the legacy group joins it.
  EXPECT_EQ(field_of(product_entries(records(R"([{"id": "round_tablecloth", "group": "桌布套图"},
                                                 {"id": "mine", "group": "我的定制模板"}])"),
                                     {}),
                     "name"),
            (std::vector<std::string>{"\"圆桌布\"", "\"我的定制模板\""}));
  // A record without a group is an error here, whereas template_entries in the next test passes
  // over one.
  EXPECT_EQ(fixtures::outcome([] { product_entries(records(R"([{"id": "a"}])"), {}); }), "<missing field>");
}

TEST(MockupTiles, TemplateTilesOfOneGroupWithTheBuiltInFallback) {
  const auto items = records(R"([{"id": "a", "group": "抱枕"}, {"id": "b"}, {"id": "c", "group": "抱枕"},
                                 {"id": "round_tablecloth", "group": "桌布套图"}])");
  struct Case {
    const char* group;
    bool fallback;
    std::vector<std::string> ids;
  };
  // 圆桌布 finds the record filed under the legacy group 桌布套图. The fallback serves only the built-in
  // group, so 桌旗 stays empty even with it switched on.
  for (const Case& c : {Case{"抱枕", true, {"\"a\"", "\"c\""}}, Case{"圆桌布", true, {"\"round_tablecloth\""}},
                        Case{"桌旗", true, {}}, Case{"桌旗", false, {}}})
    EXPECT_EQ(field_of(template_entries(items, c.group, c.fallback), "id"), c.ids) << c.group;
  // The omitted third argument defaults to the fallback being on. With no records it yields a
  // stand-by row marked pending.
  EXPECT_EQ(template_entries({}, "圆桌布"), records(R"([{"id": "round_tablecloth", "title": "圆桌布模版1",
      "group": "圆桌布", "local_image": "mockup/round_tablecloth.jpg", "pending": true}])"));
  EXPECT_TRUE(template_entries({}, "圆桌布", false).empty());
}

TEST(MockupTiles, EntrancesKeepTheirPlaceWhetherOrNotTheirPackageIsPublished) {
  // Its template_id is not in the catalogue below, but its previous id old_pkg is.
  const MockupEntrance moved{"e1", "抱枕", "抱枕模版", "", "说明", "new_pkg", {"old_pkg"}};
  const MockupEntrance pictured{"e2", "桌旗", "桌旗模版", "mine.png", "", "shared", {}};
  const MockupEntrance twin{"e3", "桌旗", "桌旗二", "", "", "shared", {}};
  const MockupEntrance unnamed{"e4", "桌布", "无包", "", "", "", {}};
  const auto catalogue = records(R"([
      {"id": "old_pkg", "version": 1, "title": "旧", "group": "x"},
      {"id": "shared", "version": 2, "image": "pkg.png", "title": "包", "notes": "包说明"},
      {"id": "loose", "version": 1, "group": "散"},
      {"id": "loose2", "version": 1, "group": "散"},
      {"id": "loose", "version": 5, "group": "散"}])");

  // Entrances come first in their configured order, followed by packages that no entrance claims.
  // old_pkg is hidden because e1 lists it as a previous id, and e4, having no template id, is
  // identified by its own id.
  const auto rows = merge_entrances(catalogue, {moved, pictured, twin, unnamed});
  EXPECT_EQ(field_of(rows, "id"),
            (std::vector<std::string>{"\"new_pkg\"", "\"shared\"", "\"shared\"", "\"e4\"", "\"loose\"", "\"loose2\""}));
  EXPECT_EQ(field_of(rows, "pending"), (std::vector<std::string>{"true", "false", "false", "true", "-", "-"}));
  EXPECT_EQ(field_of(rows, "entry_id"), (std::vector<std::string>{"\"e1\"", "\"e2\"", "\"e3\"", "\"e4\"", "-", "-"}));
  // An entrance's own picture wins, an empty one gives way to the package's pkg.png, and with
  // neither the key is left out.
  EXPECT_EQ(field_of(rows, "image"), (std::vector<std::string>{"-", "\"mine.png\"", "\"pkg.png\"", "-", "-", "-"}));
  EXPECT_EQ(rows[0], ojson::parse(R"({"title": "抱枕模版", "group": "抱枕", "notes": "说明", "entry_id": "e1",
                                      "template_id": "new_pkg", "id": "new_pkg", "pending": true})"));
  // The entrance's values are laid over the package record, whose version survives. Unlike an
  // empty image, empty notes do replace the package's 包说明.
  EXPECT_EQ(rows[2], ojson::parse(R"({"id": "shared", "version": 2, "image": "pkg.png", "title": "桌旗二",
      "notes": "", "group": "桌旗", "entry_id": "e3", "template_id": "shared", "pending": false})"));
  EXPECT_EQ(rows[4]["version"], 5);  // a repeated id: its later record at its first place

  // Once the new package is published the entrance is served by it; the old one stays hidden.
  auto with_new = catalogue;
  with_new.push_back(ojson::parse(R"({"id": "new_pkg", "version": 1, "sha256": "ab", "title": "新"})"));
  const auto served = merge_entrances(with_new, {moved});
  EXPECT_EQ(field_of(served, "id"), (std::vector<std::string>{"\"new_pkg\"", "\"shared\"", "\"loose\"", "\"loose2\""}));
  // The digest comes from the package record, while the title still comes from the entrance and
  // not from the package's 新.
  EXPECT_EQ(served[0]["sha256"], "ab");
  EXPECT_EQ(served[0]["title"], "抱枕模版");
  EXPECT_EQ(served[0]["pending"], false);

  // The administrator's view names entrances by their own id and packages by package_id.
  const auto admin = merge_entrances(catalogue, {moved, unnamed}, true);
  // No entrance in this call names shared, so it is listed as a plain package under its own id.
  EXPECT_EQ(field_of(admin, "id"),
            (std::vector<std::string>{"\"e1\"", "\"e4\"", "\"shared\"", "\"loose\"", "\"loose2\""}));
  EXPECT_EQ(field_of(admin, "package_id"),
            (std::vector<std::string>{"\"new_pkg\"", "\"\"", "\"shared\"", "\"loose\"", "\"loose2\""}));

  // No entrances: every package once, in catalogue order, without pending.
  EXPECT_EQ(field_of(merge_entrances(catalogue, {}), "pending"), (std::vector<std::string>(4, "-")));
  EXPECT_EQ(fixtures::outcome([] { merge_entrances(records(R"([{"group": "g"}])"), {}); }), "<missing field>");
}

TEST(MockupTiles, TheBuiltInEntranceReachesTheBuiltInTemplateThroughTheCatalogue) {
  const auto entrances = entrance_config(ojson::object());
  const auto pending = merge_entrances({}, entrances);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], "round_tablecloth");
  EXPECT_EQ(pending[0]["pending"], true);
  EXPECT_EQ(pending[0]["image"], "mockup/round_tablecloth.jpg");
  const auto published = merge_entrances(
      records(R"([{"id": "round_tablecloth", "version": 3, "group": "桌布套图", "title": "圆桌布 · 九图整套"}])"),
      entrances);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["version"], 3);
  // The entrance's group replaces the legacy one carried by the package record.
  EXPECT_EQ(published[0]["group"], "圆桌布");
  // The published record had no local_image, so the merge must have supplied it.
  EXPECT_EQ(published[0]["local_image"], "mockup/round_tablecloth.jpg");
  // With the fallback off, this row can only come from the merged list, and its pending value
  // shows that the published package was found.
  EXPECT_EQ(field_of(template_entries(published, "圆桌布", false), "pending"), (std::vector<std::string>{"false"}));
}

}  // namespace
}  // namespace kestrune::mockups
