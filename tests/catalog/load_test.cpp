// Applying catalogue documents to the tables: which elements are kept, what
// each table holds, the workflow hooks, the migrations and their write-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/catalog_load.h"
#include "catalog_fixture.h"
#include "core/text.h"

namespace kestrune::catalog {
namespace {

using testing::Installation;
using testing::passing_hooks;
using kestrune::testing::read_file;

// Held as a std::string so that it can stand in expected StyleRow values and be compared with a
// loaded prompt directly.
const std::string RULE(DEFAULT_CUSTOM_COMMON_RULE);

// Mixes rows that load with rows that must drop out: a card without a name, entrances lacking an
// id or a name, a playbook without a name and a style without one. The kept rows vary the form of
// their optional keys (absent, null, empty text, wrong type), because the tables tell some of
// these apart. Adding a row here changes the expectations in FillsEveryTableFromTheDocument.
ojson fixture_document() {
  return ojson::parse(R"({
    "version": 2,
    "home": [
      {"id": "remix", "name": "图案裂变", "subtitle": "新的副标题", "image": "entry_cards/remix.png", "category_id": "pattern_remix"},
      {"name": "无编号卡片", "image": "entry_cards/none.png", "category_id": "pattern_remix"},
      {"id": "noname", "subtitle": "没有标题"},
      {"id": "collect", "name": "网页图片采集", "category_id": ""}
    ],
    "categories": [
      {"id": "pattern_remix", "name": "图案裂变", "subtitle": "副", "image": "img2img_thumbs/pattern_remix.png",
       "playbooks": [
         {"name": "自定义图案裂变", "image": "p0.png", "styles": [{"name": "自定义", "prompt": ""}]},
         {"image": "nameless.png", "styles": [{"name": "x"}]},
         {"name": "装饰画", "styles": [
           {"name": "甲", "image": "a.png", "prompt": "P1", "prompts": ["  一  ", "", "   ", 5, null], "reference_enabled": 1},
           {"prompt": "无名"},
           {"name": "乙", "image": null, "prompts": "文字"},
           {"name": "丙", "image": "", "reference_enabled": "", "prompts": []}
         ]},
         {"name": "空样式", "styles": []}
       ]},
      {"name": "没有编号"},
      {"id": "no_name"},
      {"id": "detail_page", "name": "AI一键生成详情图", "custom_title": "自定义详情图", "image": "d.png",
       "playbooks": [{"name": "服装详情图", "styles": [{"name": "s", "prompt": ""}]}]}
    ],
    "customer_service": [{"id": "1", "name": "客服", "image": "managed/support_1.png", "extra": 7}],
    "mockup_products": [{"name": "圆桌布", "image": "mockup/a.jpg"}],
    "mockup_entrances": [{"id": "e1", "group": "圆桌布"}]
  })");
}

// The packaged path goes along with each load, so a test brings the migrations into play just by
// writing a packaged copy beside the chosen one. The tables are input as well as output: what the
// document does not set keeps the value the caller put there. The default hooks are a temporary
// that lives until the call returns.
LoadOutcome load(const Installation& inst, const fs::path& file, CatalogTables& tables,
                 const CatalogHooks& hooks = passing_hooks()) {
  return apply_entry_catalog(file, inst.packaged(), hooks, tables);
}

// Both sides start from the built-in tables, so a table that is not assigned below is expected to
// keep its built-in content.
TEST(CatalogLoad, FillsEveryTableFromTheDocument) {
  Installation inst;
  inst.write(inst.external(), fixture_document());
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);

  CatalogTables expected = builtin_catalog_tables();
  // The second card has no id and gets one made from its position counted from 0, hence home_1.
  // The third has an id but no name and is dropped, while the fourth stays. In this fixture the
  // position in the document and the number of cards kept so far are both 1, so the test does not
  // tell them apart.
  expected.methods = {{"图案裂变", "新的副标题", "remix"}, {"无编号卡片", "", "home_1"}, {"网页图片采集", "", "collect"}};
  // The card without an id records neither image nor entrance.
  expected.method_category_ids = {{"remix", "pattern_remix"}};
  // The collect card has no image key and still gets an entry, with empty text. Its empty
  // category_id, in contrast, leaves it out of the map above.
  expected.catalog_home_images = {{"remix", "entry_cards/remix.png"}, {"collect", ""}};
  // Two of the four entrances remain, since both an id and a name are needed. An absent subtitle
  // becomes empty text.
  expected.img2img_methods = {{"图案裂变", "副", "pattern_remix"}, {"AI一键生成详情图", "", "detail_page"}};
  // Keyed by the entrance's title, not its id. Without a custom_title the value is 自定义 followed by
  // the title, so 图案裂变 gives 自定义图案裂变; detail_page brings its own.
  expected.custom_img2img_titles = {{"图案裂变", "自定义图案裂变"}, {"AI一键生成详情图", "自定义详情图"}};
  // The playbook whose name equals the custom title is not listed, and the nameless one is
  // dropped. 空样式 is listed although its style list is empty.
  expected.img2img_playbooks = {{"图案裂变", {"装饰画", "空样式"}}, {"AI一键生成详情图", {"服装详情图"}}};
  // This table and the ones for playbooks and styles below are keyed by the entrance's id, unlike
  // the two title-keyed maps above.
  expected.catalog_category_images = {{"pattern_remix", "img2img_thumbs/pattern_remix.png"}, {"detail_page", "d.png"}};
  expected.catalog_playbook_images = {{{"pattern_remix", "自定义图案裂变"}, "p0.png"},
                                      {{"pattern_remix", "装饰画"}, ""},
                                      {{"pattern_remix", "空样式"}, ""},
                                      {{"detail_page", "服装详情图"}, ""}};
  // A style's image has three states: a path, empty text when the document says "", and nullopt
  // when the key is absent or null. 甲, 丙 and 乙 show one each. 空样式 has no entry at all, as it has
  // no styles. The common rule appears once, on the empty first style of the first playbook;
  // detail_page gets none.
  expected.catalog_style_definitions = {
      {{"pattern_remix", "自定义图案裂变"}, {{"自定义", std::nullopt, RULE}}},
      {{"pattern_remix", "装饰画"}, {{"甲", "a.png", "P1"}, {"乙", std::nullopt, ""}, {"丙", "", ""}}},
      {{"detail_page", "服装详情图"}, {{"s", std::nullopt, ""}}},
  };
  // Blank entries go, spaces around words stay; a text instead of a list sets nothing.
  expected.catalog_style_prompts = {{{"pattern_remix", "自定义图案裂变", "自定义"}, {}},
                                    {{"pattern_remix", "装饰画", "甲"}, {"  一  ", "5"}},
                                    {{"pattern_remix", "装饰画", "丙"}, {}},
                                    {{"detail_page", "服装详情图", "s"}, {}}};
  // Each kept style has an entry here, even 乙, which has none among the prompts. The value follows
  // truthiness rather than type: 1 gives true, empty text and an absent key give false.
  expected.catalog_style_reference_enabled = {{{"pattern_remix", "自定义图案裂变", "自定义"}, false},
                                              {{"pattern_remix", "装饰画", "甲"}, true},
                                              {{"pattern_remix", "装饰画", "乙"}, false},
                                              {{"pattern_remix", "装饰画", "丙"}, false},
                                              {{"detail_page", "服装详情图", "s"}, false}};
  // The whole element is compared, so the key "extra", which no table column names, has to survive
  // too.
  expected.catalog_customer_service = {fixture_document()["customer_service"][0]};
  expected.catalog_mockup_products = {{"圆桌布", "mockup/a.jpg"}};
  expected.catalog_mockup_entrances = {{.id = "e1", .group = "圆桌布"}};
  EXPECT_TABLES_EQ(expected, tables);
}

// The same document is written twice, once with the three UTF-8 mark bytes in front. Without their
// removal the parser would see them as part of the text to be matched against the plain copy.
TEST(CatalogLoad, ReadsACopyWithAByteOrderMarkLikeOneWithout) {
  Installation inst;
  inst.write(inst.external(), fixture_document());
  inst.write(inst.persistent(), fixture_document(), "\xEF\xBB\xBF");
  CatalogTables plain = builtin_catalog_tables(), marked = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), plain).result, LoadResult::loaded);
  ASSERT_EQ(load(inst, inst.persistent(), marked).result, LoadResult::loaded);
  EXPECT_TABLES_EQ(plain, marked);
}

// The only card lacks a name and the only entrance lacks an id, so both lists are present but
// yield no row. That must not empty the tables: the built-in rows stay.
TEST(CatalogLoad, KeepsHomeCardsOrEntrancesWhenTheDocumentKeepsNone) {
  Installation inst;
  inst.write(inst.external(), ojson::parse(R"({"home": [{"id": "x"}], "categories": [{"name": "无编号"}]})"));
  CatalogTables tables = builtin_catalog_tables();
  // A planted entry that no document contains. It would vanish if the load cleared this map before
  // knowing whether a card is kept.
  tables.method_category_ids["extra"] = "kept";
  const CatalogTables before = tables;
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_TABLES_EQ(before, tables);
}

// Two entrances share a title but not an id. Rows in a list and maps keyed by id hold both; maps
// keyed by title can hold one, and the later entrance wins.
TEST(CatalogLoad, EntrancesOfTheSameTitleGiveTwoRowsAndTheLaterPlaybooks) {
  Installation inst;
  inst.write(inst.external(), ojson::parse(R"({"categories": [
      {"id": "a", "name": "同名", "custom_title": "甲的", "playbooks": [{"name": "一"}]},
      {"id": "b", "name": "同名", "playbooks": [{"name": "二"}, {"name": "自定义同名"}]}]})"));
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(tables.img2img_methods, (std::vector<EntranceRow>{{"同名", "", "a"}, {"同名", "", "b"}}));
  // The first entrance's own title 甲的 is overwritten by the default that the second one gets, 自定义
  // plus 同名.
  EXPECT_EQ(tables.custom_img2img_titles, (std::map<std::string, std::string>{{"同名", "自定义同名"}}));
  // The playbook named like the custom title is the custom playbook: it has an
  // image entry but is not listed.
  EXPECT_EQ(tables.img2img_playbooks, (std::map<std::string, std::vector<std::string>>{{"同名", {"二"}}}));
  EXPECT_TRUE(tables.catalog_playbook_images.count({"b", "自定义同名"}));
  // Playbook 一 is gone from the title-keyed list, yet its image entry remains under the id a.
  EXPECT_TRUE(tables.catalog_playbook_images.count({"a", "一"}));
}

// The rule replaces an absent, null or empty prompt, but only on the very first style of an
// entrance. The one-click entrances detail_page and smart_mockup, and documents with the admin
// flag, go without it.
TEST(CatalogLoad, GivesTheCommonRuleOnlyToTheFirstEmptyStyleOutsideTheOneClickEntrances) {
  struct Case {
    const char* name;
    const char* document;
    // The prompt of the one style that the case's document keeps, which need not be the first
    // style written in it.
    std::string expected_first_prompt;
  };
  const std::vector<Case> cases = {
      {"absent prompt", R"({"categories": [{"id": "c", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s"}]}]}]})", RULE},
      {"null prompt", R"({"categories": [{"id": "c", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s", "prompt": null}]}]}]})", RULE},
      {"own prompt", R"({"categories": [{"id": "c", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s", "prompt": "mine"}]}]}]})", "mine"},
      {"detail_page", R"({"categories": [{"id": "detail_page", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s"}]}]}]})", ""},
      {"smart_mockup", R"({"categories": [{"id": "smart_mockup", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s"}]}]}]})", ""},
      {"admin flag", R"({"custom_rules_admin_v1": true, "categories": [{"id": "c", "name": "n", "playbooks": [{"name": "p", "styles": [{"name": "s"}]}]}]})", ""},
      // The first style has no name: no style of the playbook gets the rule.
      {"nameless first style", R"({"categories": [{"id": "c", "name": "n", "playbooks": [{"name": "p", "styles": [{"prompt": ""}, {"name": "s"}]}]}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.write(inst.external(), ojson::parse(c.document));
    CatalogTables tables = builtin_catalog_tables();
    ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
    // Each document defines a single playbook, so the first map entry is taken as its rows.
    const auto& rows = tables.catalog_style_definitions.begin()->second;
    // One row is kept per case, so back() is that row. In the last case the nameless style is
    // dropped but has already used up the first place, and s stays empty.
    EXPECT_EQ(rows.back().prompt, c.expected_first_prompt);
  }
  // Only the first style of the first playbook.
  Installation inst;
  // Three empty styles compete for the rule: s gets it, t is second in its playbook, and u is
  // first in its playbook but belongs to the second one.
  inst.write(inst.external(), ojson::parse(R"({"categories": [{"id": "c", "name": "n", "playbooks": [
      {"name": "p", "styles": [{"name": "s"}, {"name": "t"}]}, {"name": "q", "styles": [{"name": "u"}]}]}]})"));
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(tables.catalog_style_definitions.at({"c", "p"}),
            (std::vector<StyleRow>{{"s", std::nullopt, RULE}, {"t", std::nullopt, ""}}));
  EXPECT_EQ(tables.catalog_style_definitions.at({"c", "q"}), (std::vector<StyleRow>{{"u", std::nullopt, ""}}));
}

// The install hooks change the parsed document itself, so the entrances they add must show up in
// the id sets and the entrance rows of the same load.
TEST(CatalogLoad, WorkflowHooksCompleteTheDocumentBeforeTheIdsAreTaken) {
  Installation inst;
  // The first entrance has the transfer workflow under a different id, which shows that the sets
  // go by workflow. The second has the workflow but no id, so there is nothing to collect.
  inst.write(inst.external(), ojson::parse(R"({"categories": [
      {"id": "old_transfer", "name": "旧", "workflow": "transfer_pipeline"},
      {"name": "无编号", "workflow": "transfer_pipeline"}]})"));
  std::vector<std::string> calls;
  CatalogHooks hooks = passing_hooks();
  // Each replaced hook notes its name in calls, which is captured by reference and so must outlive
  // the load.
  hooks.transfer_install_catalog = [&](ojson& doc) {
    calls.push_back("transfer");
    doc["categories"].push_back({{"id", "transfer_pipeline"}, {"name", "服装转印"}, {"workflow", "transfer_pipeline"}});
  };
  hooks.custom_name_install_catalog = [&](ojson& doc) {
    calls.push_back("custom_name");
    doc["categories"].push_back({{"id", "custom_name_batch"}, {"name", "定制"}, {"workflow", "custom_name_batch"}});
  };
  hooks.custom_name_install_extract_catalog = [&](ojson& doc) {
    calls.push_back("extract");
    doc["categories"].push_back({{"id", "extract_custom_name"}, {"name", "提取"}, {"workflow", "extract_custom_name"}});
  };
  // inner takes a copy of the original hook while the lambda is being built, before the assignment
  // replaces the member. Calling hooks.support_items from inside instead would make the lambda
  // call itself without end.
  hooks.support_items = [&, inner = hooks.support_items](const ojson& doc) {
    calls.push_back("support");
    return inner(doc);
  };
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables, hooks).result, LoadResult::loaded);
  // The order is part of the contract: the three installers run first, and the support rows are
  // then read from the completed document.
  EXPECT_EQ(calls, (std::vector<std::string>{"transfer", "custom_name", "extract", "support"}));
  EXPECT_EQ(tables.catalog_transfer_category_ids, (std::set<std::string>{"old_transfer", "transfer_pipeline"}));
  EXPECT_EQ(tables.catalog_extract_name_category_ids, (std::set<std::string>{"extract_custom_name"}));
  // The extract entrance counts as a custom-name entrance as well, so its id is in both sets.
  EXPECT_EQ(tables.catalog_custom_name_category_ids,
            (std::set<std::string>{"custom_name_batch", "extract_custom_name"}));
  // Transfer ids are added to the built-in keys rather than replacing them; the custom-name and
  // extract ids do not join.
  std::set<std::string> reference = builtin_optional_reference_category_keys();
  reference.insert({"old_transfer", "transfer_pipeline"});
  EXPECT_EQ(tables.optional_reference_category_keys, reference);
  // One entrance with an id from the file plus three from the hooks; the one without an id is
  // dropped.
  EXPECT_EQ(tables.img2img_methods.size(), 4u);
}

// A copy that does not exist is reported as missing and leaves the tables alone. One that exists
// but cannot be used is failed, with a problem text.
TEST(CatalogLoad, ReportsMissingUnreadableAndWronglyShapedCopies) {
  Installation inst;
  CatalogTables tables = builtin_catalog_tables();
  EXPECT_EQ(load(inst, inst.external(), tables).result, LoadResult::missing);
  EXPECT_TABLES_EQ(builtin_catalog_tables(), tables);

  // From the outside in: text that does not parse, a root that is no object, lists of the wrong
  // type, an element that is no object, a wrong type deep inside a playbook, a name that is a
  // list, and a byte that is not valid UTF-8.
  const std::vector<std::string> broken = {
      "not json", "[1, 2]", "{\"home\": \"x\"}", "{\"categories\": {\"a\": 1}}", "{\"categories\": [1]}",
      "{\"categories\": [{\"id\": \"c\", \"name\": \"n\", \"playbooks\": [{\"name\": \"p\", \"styles\": 3}]}]}",
      "{\"home\": [{\"name\": [\"list\"]}]}", std::string("{\"home\": [{\"name\": \"\xff\"}]}")};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    inst.write_text(inst.external(), text);
    // Fresh tables for each text, so that one failed load cannot influence the next. What a failed
    // load leaves in them is not checked here.
    CatalogTables t = builtin_catalog_tables();
    const LoadOutcome outcome = load(inst, inst.external(), t);
    EXPECT_EQ(outcome.result, LoadResult::failed);
    EXPECT_FALSE(outcome.problem.empty());
  }

  CatalogHooks throwing = passing_hooks();
  // The return type has to be spelled out: a body that only throws would be deduced as void and
  // would not fit the hook. The exception must come back as a result, not leave the load.
  throwing.product_config = [](const ojson&) -> std::vector<MockupProduct> { throw std::runtime_error("boom"); };
  inst.write(inst.external(), fixture_document());
  EXPECT_EQ(load(inst, inst.external(), tables, throwing).result, LoadResult::failed);
}

// ---- Migrations -------------------------------------------------------------

ojson donor(const std::string& id, const std::string& name) {
  // Each playbook serves a purpose in the pairing: the first is to be passed over, the second
  // starts with the custom style that is skipped and ends with a style without prompts, and the
  // third has a style with nothing but a name.
  return {{"id", id},
          {"name", name},
          {"playbooks", ojson::array({
                            {{"name", "自定义"}},
                            {{"name", "捐赠二"},
                             {"styles", ojson::array({{{"name", "自定义提示词"}},
                                                      {{"name", "新样式"}, {"prompt", "新提示"}, {"prompts", {"a", "b"}}},
                                                      {{"name", "多余"}}})}},
                            {{"name", "捐赠三"}, {"styles", ojson::array({{{"name", "只名"}}})}},
                        })}};
}

// With both donors the first migration swaps in the donor's entrance whole. With one donor it does
// not run and sets no flag, while the second migration still renames the entrance.
TEST(CatalogMigrations, SchemaMigrationNeedsBothDonors) {
  for (bool both : {true, false}) {
    SCOPED_TRACE(both);
    Installation inst;
    ojson packaged = {{"categories", ojson::array({donor("detail_page", "包详情")})}};
    if (both) packaged["categories"].push_back(donor("smart_mockup", "包套图"));
    inst.write(inst.packaged(), packaged);
    inst.write(inst.external(), ojson::parse(R"({"categories": [
        {"id": "detail_page", "name": "旧详情", "own": 1}, {"id": "other", "name": "别的"}]})"));
    CatalogTables tables = builtin_catalog_tables();
    ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
    const ojson written = ojson::parse(read_file(inst.external()));
    EXPECT_EQ(written.contains("one_click_schema_v3"), both);
    EXPECT_EQ(written["one_click_doc_full_v2"], true);
    EXPECT_FALSE(written.contains("one_click_single_prompt_doc_v1"));
    // Replaced whole, or only renamed by the second migration.
    EXPECT_EQ(written["categories"][0].contains("own"), !both);
    EXPECT_EQ(written["categories"][0]["name"], "包详情");
    // An entrance with another id is left as it was.
    EXPECT_EQ(written["categories"][1]["name"], "别的");
  }
}

// The schema flag is already set in the document, so the whole replacement stays out and the finer
// pairing can be seen.
TEST(CatalogMigrations, NameAndPromptMigrationPairsSecondAndThirdPlaybooksByPosition) {
  Installation inst;
  inst.write(inst.packaged(), {{"categories", ojson::array({donor("detail_page", "包详情")})}});
  inst.write(inst.external(), ojson::parse(R"({"one_click_schema_v3": true, "categories": [{"id": "detail_page", "playbooks": [
      {"name": "第一", "styles": [{"name": "不动", "prompt": "留"}]},
      {"name": "第二", "styles": [{"name": "旧", "prompt": "旧提示", "prompts": ["x"]}, {"name": "自定义提示词", "prompt": "留"}, {"name": "旧二"}, {"name": "剩余"}]},
      {"styles": [{"name": "三样", "prompt": "p", "prompts": ["q"]}]},
      {"name": "第四"}]}]})"));
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  const ojson category = ojson::parse(read_file(inst.external()))["categories"][0];
  EXPECT_EQ(category["name"], "包详情");
  EXPECT_EQ(category["playbooks"][0], ojson::parse(R"({"name": "第一", "styles": [{"name": "不动", "prompt": "留"}]})"));
  // Styles called 自定义提示词 are skipped on both sides and the rest pair in order: 旧 takes 新样式, 旧二
  // takes 多余, and 剩余 finds no partner and stays. A donor style without prompts still overwrites,
  // giving empty text and an empty list.
  EXPECT_EQ(category["playbooks"][1], ojson::parse(R"({"name": "捐赠二", "styles": [
      {"name": "新样式", "prompt": "新提示", "prompts": ["a", "b"]}, {"name": "自定义提示词", "prompt": "留"},
      {"name": "多余", "prompt": "", "prompts": []}, {"name": "剩余"}]})"));
  // The target had no name, so the key is added after styles. The old prompt p and list q give way
  // to the donor's empty ones.
  EXPECT_EQ(category["playbooks"][2], ojson::parse(R"({"styles": [{"name": "只名", "prompt": "", "prompts": []}], "name": "捐赠三"})"));
  // The donor has three playbooks, so the fourth has no counterpart.
  EXPECT_EQ(category["playbooks"][3], ojson::parse(R"({"name": "第四"})"));
}

// Both earlier flags are set, which leaves this migration alone at work. It matches playbooks and
// styles by name, not position, and replaces the prompt only: 一 takes 新一, while 二 and 三 keep
// theirs because the donor's are blank and null.
TEST(CatalogMigrations, SinglePromptMigrationTakesNonBlankPromptsByName) {
  Installation inst;
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "smart_mockup", "playbooks": [
      {"name": "甲", "styles": [{"name": "一", "prompt": "新一"}, {"name": "二", "prompt": "  "}, {"name": "三", "prompt": null}]}]}]})"));
  inst.write(inst.external(), ojson::parse(R"({"one_click_schema_v3": true, "one_click_doc_full_v2": true, "categories": [
      {"id": "smart_mockup", "name": "套图", "playbooks": [{"name": "甲", "styles": [
        {"name": "一", "prompt": "旧一", "prompts": ["留"]}, {"name": "二", "prompt": "旧二"}, {"name": "三", "prompt": "旧三"}]}]}]})"));
  const std::string before = read_file(inst.external());
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(tables.catalog_style_definitions.at({"smart_mockup", "甲"}),
            (std::vector<StyleRow>{{"一", std::nullopt, "新一"}, {"二", std::nullopt, "旧二"}, {"三", std::nullopt, "旧三"}}));
  EXPECT_EQ(tables.catalog_style_prompts.at({"smart_mockup", "甲", "一"}), std::vector<std::string>{"留"});
  // Its flag reaches no file: this load wrote nothing.
  EXPECT_EQ(read_file(inst.external()), before);
}

// The document carries no migration flags, so only the choice of copy, or the mark on the packaged
// one, keeps the migrations from running.
TEST(CatalogMigrations, NothingRunsForTheChosenPackagedCopyOrAPackagedCopyWithAByteOrderMark) {
  const ojson doc = ojson::parse(R"({"categories": [{"id": "detail_page", "name": "详情"}]})");
  {
    Installation inst;
    inst.write(inst.packaged(), doc);
    const std::string before = read_file(inst.packaged());
    CatalogTables tables = builtin_catalog_tables();
    ASSERT_EQ(load(inst, inst.packaged(), tables).result, LoadResult::loaded);
    EXPECT_EQ(read_file(inst.packaged()), before);
  }
  {
    Installation inst;
    // Both donors are there, so without the mark the entrance would be replaced whole. A marked
    // file can be loaded as the chosen copy but does not serve as a donor.
    inst.write(inst.packaged(), {{"categories", ojson::array({donor("detail_page", "包"), donor("smart_mockup", "包")})}},
               "\xEF\xBB\xBF");
    inst.write(inst.external(), doc);
    const std::string before = read_file(inst.external());
    CatalogTables tables = builtin_catalog_tables();
    ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
    EXPECT_EQ(read_file(inst.external()), before);
    // The title is still the document's own, so the migrations did not change the parsed document
    // in memory either.
    EXPECT_EQ(tables.img2img_methods, (std::vector<EntranceRow>{{"详情", "", "detail_page"}}));
  }
}

TEST(CatalogMigrations, AWrongShapeEndsOnlyThatMigration) {
  Installation inst;
  // The donor's playbooks are a text: the second migration stops after renaming
  // the entrance, its flag stays unset and nothing is written; the load goes on.
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "包", "playbooks": "x"}]})"));
  // The schema migration does not apply, as the packaged copy lacks smart_mockup. The second
  // playbook gives the next migration something to pair, which leads it to the donor's wrongly
  // typed list.
  inst.write(inst.external(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "旧", "playbooks": [{"name": "a"}, {"name": "b"}]}]})"));
  const std::string before = read_file(inst.external());
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(read_file(inst.external()), before);
  // The rename made before the stop is not undone in memory, so the tables show 包 while the file
  // still says 旧.
  EXPECT_EQ(tables.img2img_methods, (std::vector<EntranceRow>{{"包", "", "detail_page"}}));
}

TEST(CatalogMigrations, WritesTheChosenCopyBackInTheReadableForm) {
  Installation inst;
  // This donor has no playbooks key at all. Unlike a playbooks value of the wrong type, that does
  // not stop the migration, so its flag is set and the file is written.
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "新名"}]})"));
  // Written as raw text so that the input differs from the output form: a byte order mark,
  // everything on one line, and unknown keys with several value types.
  inst.write_text(inst.external(),
                  "\xEF\xBB\xBF{\"version\": 3, \"zeta\": {\"未知\": [1, 2.5, null, true, {}]}, \"categories\": "
                  "[{\"id\": \"detail_page\", \"name\": \"旧名\", \"playbooks\": []}], \"one_click_schema_v3\": true}");
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  // The mark is gone, lines end in CR LF, each level is indented by two spaces, an empty list or
  // object stays on one line and no line end follows the last brace. Non-ASCII text is not
  // escaped, key order and unknown keys are kept, and the new flag goes to the end.
  EXPECT_EQ(read_file(inst.external()),
            "{\r\n  \"version\": 3,\r\n  \"zeta\": {\r\n    \"未知\": [\r\n      1,\r\n      2.5,\r\n      null,\r\n"
            "      true,\r\n      {}\r\n    ]\r\n  },\r\n  \"categories\": [\r\n    {\r\n      \"id\": \"detail_page\",\r\n"
            "      \"name\": \"新名\",\r\n      \"playbooks\": []\r\n    }\r\n  ],\r\n  \"one_click_schema_v3\": true,\r\n"
            "  \"one_click_doc_full_v2\": true\r\n}");
  // A second load finds the flag and writes nothing.
  const auto stamp = fs::last_write_time(inst.external());
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(fs::last_write_time(inst.external()), stamp);
}

// Failing to write back is no failure of the load: the result is still loaded.
TEST(CatalogMigrations, AWriteProtectedCopyStaysAsItIs) {
  Installation inst;
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "新名"}]})"));
  inst.write(inst.external(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "旧名"}]})"));
  ::chmod(inst.external().c_str(), 0444);
  const std::string before = read_file(inst.external());
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  EXPECT_EQ(read_file(inst.external()), before);
  // The tables hold the migrated name although the file keeps the old one, so the migration works
  // on the document in memory whether or not it can be stored.
  EXPECT_EQ(tables.img2img_methods, (std::vector<EntranceRow>{{"新名", "", "detail_page"}}));
  ::chmod(inst.external().c_str(), 0644);
}

TEST(CatalogMigrations, WritesThroughALinkToTheFileItNames) {
  Installation inst;
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "新名"}]})"));
  const fs::path real = inst.tmp / "real.json";
  inst.write(real, ojson::parse(R"({"categories": [{"id": "detail_page", "name": "旧名"}]})"));
  // Creating a link does not create the folders above it, so they have to exist first.
  fs::create_directories(inst.external().parent_path());
  fs::create_symlink(real, inst.external());
  CatalogTables tables = builtin_catalog_tables();
  ASSERT_EQ(load(inst, inst.external(), tables).result, LoadResult::loaded);
  // Putting a new file in the place of the given path would turn the link into a plain file and
  // leave the real one outdated. This check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(inst.external()));
  EXPECT_TRUE(text::contains(read_file(real), "新名"));
}

}  // namespace
}  // namespace kestrune::catalog
