/*
 * Checks that support_items returns, unchanged and in order, the objects of the customer_service
 * array whose image is text that is not blank, and an empty list when that array is absent or is
 * some other JSON type.
 */
#include <gtest/gtest.h>

#include "widgets/customer_service_items.h"

namespace kestrune::widgets {
namespace {

TEST(SupportItems, KeepsObjectsWithAPictureWhole) {
  // The escape reaches the JSON parser as an ideographic space; with b.png after it the text is
  // not blank, so the last object counts even without a name.
  const ojson doc = ojson::parse(R"({"customer_service": [
      {"id": "a", "name": "", "image": "managed/support_a.png", "extra": [1]},
      {"name": "空白", "image": "   "},
      {"name": "无图"},
      {"name": "非文字", "image": 5},
      "text",
      {"image": "\u3000b.png"}]})");
  EXPECT_EQ(support_items(doc), (std::vector<ojson>{doc["customer_service"][0], doc["customer_service"][5]}));
  for (const char* text : {R"({})", R"({"customer_service": null})", R"({"customer_service": {"image": "a.png"}})", "[]"})
    EXPECT_TRUE(support_items(ojson::parse(text)).empty()) << text;
}

}  // namespace
}  // namespace kestrune::widgets
