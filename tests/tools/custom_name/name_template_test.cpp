// The custom-name batch's name template check.
#include <gtest/gtest.h>

#include "core/error.h"
#include "tools/custom_name/name_template.h"

namespace kestrune::tools::custom_name_batch {
namespace {

TEST(NameTemplate, TrimsAndNeedsANameToken) {
  const std::string empty = "当前三级入口没有提示词，请在可见提示词框或管理端填写。";
  const std::string no_token = "请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。";
  struct Case {
    std::string input, result, refusal;
  };
  const std::vector<Case> cases = {
      {"  把名字换成 {{文字内容}}\n", "把名字换成 {{文字内容}}", ""},
      {"{{姓名}}", "{{姓名}}", ""},
      {"\u3000Name: {{name}}\u3000", "Name: {{name}}", ""},
      {"", "", empty},
      {" \t\u3000\n", "", empty},
      {"把名字换成新名字", "", no_token},
      {"{{NAME}} 与 {文字内容} 与 {{ 姓名 }}", "", no_token},
  };
  for (const Case& c : cases) {
    if (c.refusal.empty()) {
      EXPECT_EQ(validate_template(c.input), c.result);
      continue;
    }
    try {
      validate_template(c.input);
      ADD_FAILURE() << "accepted: " << c.input;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.refusal) << c.input;
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
