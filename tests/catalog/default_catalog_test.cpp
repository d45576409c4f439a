// The default catalogue document, made from the built-in tables or from the
// tables a load left.
#include <gtest/gtest.h>

#include "catalog/default_catalog.h"
#include "catalog_fixture.h"

namespace kestrune::catalog {
namespace {

// Keeps the order of the list, so comparisons also check the order of the entries. Each entry must
// be an object with a "name" string, because reading a member of a const value does not check that
// it is there.
std::vector<std::string> names_of(const ojson& list) {
  std::vector<std::string> out;
  for (const ojson& e : list) out.push_back(e["name"]);
  return out;
}

TEST(DefaultCatalog, HoldsEveryBuiltInEntrancePlaybookAndStyle) {
  const ojson doc = build_default_entry_catalog();
  // Compares the first three keys by position and not by lookup, because the order of the members
  // in the document is part of what is tested.
  EXPECT_EQ(std::vector<std::string>({"version", "home", "categories"}),
            (std::vector<std::string>{doc.begin().key(), std::next(doc.begin()).key(), std::next(doc.begin(), 2).key()}));
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["home"].size(), 6u);
  ASSERT_EQ(doc["categories"].size(), 16u);
  size_t playbooks = 0, styles = 0;
  for (const ojson& category : doc["categories"]) {
    const auto& builtin = builtin_img2img_playbooks().at(category["name"]);
    // One more than the built-in list, because the entrance's custom playbook is put in front of
    // it. That playbook bears the custom title and has a single style.
    EXPECT_EQ(category["playbooks"].size(), builtin.size() + 1);
    EXPECT_EQ(category["playbooks"][0]["name"], category["custom_title"]);
    EXPECT_EQ(category["playbooks"][0]["styles"].size(), 1u);
    for (const ojson& playbook : category["playbooks"]) {
      ++playbooks;
      styles += playbook["styles"].size();
      for (const ojson& style : playbook["styles"]) {
        EXPECT_EQ(std::vector<std::string>({"name", "image", "prompt"}),
                  (std::vector<std::string>{style.begin().key(), std::next(style.begin()).key(),
                                            std::next(style.begin(), 2).key()}));
      }
    }
  }
  EXPECT_EQ(playbooks, 97u);
  // The two totals fit together: 97 playbooks are 16 custom ones, one for each category, and 81
  // built-in ones. With one style for each custom playbook and six for each of the others, 16 + 81
  // × 6 gives 502. Adding a built-in playbook or style means changing these numbers.
  EXPECT_EQ(styles, 502u);

  EXPECT_EQ(doc["home"][0], ojson::parse(R"({"id": "collect", "name": "网页图片采集", "subtitle": "采集网页商品素材",
                                              "image": "entry_cards/collect.png", "category_id": ""})"));
  EXPECT_EQ(doc["home"][1]["category_id"], "pattern_remix");
}

TEST(DefaultCatalog, GivesPatternRemixItsPlaybookImagesAndIronArtStyles) {
  // Copied by value, since the document is a temporary and a reference into it would dangle after
  // this line.
  const ojson remix = build_default_entry_catalog()["categories"][0];
  EXPECT_EQ(remix["id"], "pattern_remix");
  EXPECT_EQ(remix["image"], "img2img_thumbs/pattern_remix.png");
  const ojson& playbooks = remix["playbooks"];
  EXPECT_EQ(names_of(playbooks), (std::vector<std::string>{"自定义裂变", "铁艺画裂变", "装饰画印花裂变", "挂钟印花裂变",
                                                           "手机壳印花裂变", "铁皮画印花裂变", "服装印花裂变"}));
  std::vector<std::string> images;
  for (const ojson& p : playbooks) images.push_back(p["image"]);
  EXPECT_EQ(images, (std::vector<std::string>{
                        "img2img_thumbs/pattern_remix.png", "tertiary/iron_art/mandala_fill/reference.png",
                        "img2img_thumbs/pattern_remix.png", "img2img_thumbs/seamless_pattern.png",
                        "img2img_thumbs/style_transfer.png", "img2img_thumbs/print_extract.png",
                        "img2img_thumbs/smart_mockup.png"}));
  // The first row is the custom style, with an empty prompt and the category's picture. The rows
  // after it come from the iron art table, and the second one's picture is also the picture of the
  // whole playbook.
  const ojson& iron = playbooks[1]["styles"];
  ASSERT_EQ(iron.size(), 6u);
  EXPECT_EQ(iron[0], ojson::parse(R"({"name": "自定义铁艺画裂变", "image": "img2img_thumbs/pattern_remix.png", "prompt": ""})"));
  EXPECT_EQ(iron[1]["image"], "tertiary/iron_art/mandala_fill/reference.png");
  EXPECT_EQ(iron[1]["prompt"], iron_art_styles()[1].prompt);
  // A playbook without a style table of its own gets general styles, whose prompt is a sentence
  // built from the playbook's name and the style's name.
  const ojson& decor = playbooks[2]["styles"];
  EXPECT_EQ(decor[0]["name"], "自定义装饰画印花裂变");
  EXPECT_EQ(decor[1], ojson::parse(R"({"name": "经典复刻风格", "image": "img2img_thumbs/pattern_remix.png",
      "prompt": "针对“装饰画印花裂变”执行“经典复刻风格”：保持输入图主体与核心内容，生成新的原创结果，画面完整、细节清晰、符合该功能用途。"})"));
}

TEST(DefaultCatalog, FollowsTheLoadedEntrancesAndFallsBackForUnknownTitles) {
  // Starts from the built-in tables and replaces only those the test is about. "新入口" has no custom
  // title, so one must be made from its name, while "图案裂变" is given a custom title equal to its
  // own listed playbook.
  CatalogTables tables = builtin_catalog_tables();
  tables.img2img_methods = {{"新入口", "副", "new_one"}, {"图案裂变", "", "pattern_remix"}};
  tables.custom_img2img_titles = {{"图案裂变", "铁艺画裂变"}};
  tables.img2img_playbooks = {{"新入口", {"自定义已有", "普通"}}, {"图案裂变", {"铁艺画裂变"}}};
  tables.methods = {{"卡", "", "card"}};
  tables.method_category_ids = {{"card", "new_one"}};
  const ojson doc = build_default_entry_catalog(tables);
  // The picture path is made from the entrance's id, card, and the category comes from the
  // method_category_ids table.
  EXPECT_EQ(doc["home"], ojson::parse(R"([{"id": "card", "name": "卡", "subtitle": "", "image": "entry_cards/card.png", "category_id": "new_one"}])"));

  const ojson& fresh = doc["categories"][0];
  // The missing title is made by putting "自定义" before the entrance's name.
  EXPECT_EQ(fresh["custom_title"], "自定义新入口");
  EXPECT_EQ(names_of(fresh["playbooks"]), (std::vector<std::string>{"自定义新入口", "自定义已有", "普通"}));
  // A name that already begins with the prefix names its custom style itself.
  EXPECT_EQ(names_of(fresh["playbooks"][1]["styles"]),
            (std::vector<std::string>{"自定义已有", "经典风格", "简约风格", "写实风格", "创意风格", "高级风格"}));
  EXPECT_EQ(fresh["playbooks"][2]["styles"][0]["name"], "自定义普通");

  // A listed playbook bearing the custom title gets the single custom style.
  const ojson& remix = doc["categories"][1];
  // The custom playbook is put in front without looking for the same name in the list, so the name
  // appears twice.
  EXPECT_EQ(names_of(remix["playbooks"]), (std::vector<std::string>{"铁艺画裂变", "铁艺画裂变"}));
  EXPECT_EQ(remix["playbooks"][1]["styles"].size(), 1u);
}

TEST(DefaultCatalog, IronArtStylesNeedTheirEntranceTitle) {
  // The arguments are the entrance title, the playbook and the entrance's custom title. The
  // playbook differs from the custom title here, so the full table is returned and not the single
  // custom style.
  EXPECT_EQ(builtin_style_rows("图案裂变", "铁艺画裂变", "自定义裂变"), iron_art_styles());
  // The same playbook name under another entrance gets that entrance's general styles: still six
  // rows, the custom one first.
  const auto other = builtin_style_rows("风格转换", "铁艺画裂变", "自定义风格转换");
  ASSERT_EQ(other.size(), 6u);
  EXPECT_EQ(other[1].name, "卡通风格");
}

}  // namespace
}  // namespace kestrune::catalog
