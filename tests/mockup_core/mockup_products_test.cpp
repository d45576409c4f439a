#include <gtest/gtest.h>

#include "mockup_core/mockup_products.h"

namespace kestrune::mockups {
namespace {

using catalog::MockupEntrance;
using catalog::MockupProduct;

TEST(MockupProducts, TakesTrimmedNamedProductsOnce) {
  const std::vector<MockupProduct> builtin = {{"圆桌布", "mockup/round_tablecloth.jpg"}};
  EXPECT_EQ(product_config(ojson::object()), builtin);
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": null})")), builtin);
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": {"name": "x"}})")), builtin);
  EXPECT_TRUE(product_config(ojson::parse(R"({"mockup_products": []})")).empty());
  EXPECT_EQ(product_config(ojson::parse(R"({"mockup_products": [
                {"name": " 抱枕 ", "image": " a.jpg "}, {"name": "抱枕", "image": "b.jpg"}, {"name": "  "},
                "text", {"name": "桌旗"}]})")),
            (std::vector<MockupProduct>{{"抱枕", "a.jpg"}, {"桌旗", ""}}));
}

TEST(MockupProducts, TakesEntrancesWithIdAndGroupOnce) {
  EXPECT_EQ(entrance_config(ojson::object()),
            (std::vector<MockupEntrance>{{"builtin_round_tablecloth_1", "圆桌布", "圆桌布模版1",
                                          "mockup/round_tablecloth.jpg", "", "round_tablecloth", {}}}));
  EXPECT_TRUE(entrance_config(ojson::parse(R"({"mockup_entrances": null})")).empty());
  EXPECT_TRUE(entrance_config(ojson::parse(R"({"mockup_entrances": {"id": "a", "group": "g"}})")).empty());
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
