// The custom-name batch's name template check.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.h"
#include "tools/custom_name/name_template.h"

namespace kestrune::tools::custom_name_batch {
namespace {

// Trimming includes U+3000, so a template of nothing but blanks gets the "empty" sentence and not
// the one about the token. {{文字内容}}, {{姓名}} and {{name}} count as tokens; upper case, single
// braces and blanks inside the braces do not.
TEST(NameTemplate, TrimsAndNeedsANameToken) {
  const std::string empty = "当前三级入口没有提示词，请在可见提示词框或管理端填写。";
  const std::string no_token = "请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。";
  // An empty refusal marks an input that must be accepted and come back as result.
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

TEST(NameTemplate, NamePromptQuotesTheNameAsJson) {
  struct Case {
    std::string name_template, name, prompt;
  };
  const std::vector<Case> cases = {
      {" 换成 {{文字内容}}。 ", "Anna", "换成 \"Anna\"。"},
      {"{{姓名}}/{{name}}/{{姓名}}", "Bo", "\"Bo\"/\"Bo\"/\"Bo\""},
      {"{{文字内容}}", "say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\""},
      {"{{文字内容}}", "a\nb\tc\rd\be\ff\x01g\x1f", "\"a\\nb\\tc\\rd\\be\\ff\\u0001g\\u001f\""},
      {"{{文字内容}}", "李小明 Ünï", "\"李小明 Ünï\""},
      // A token inside the name is replaced again by the later token's step.
      {"{{文字内容}}", "x{{name}}y", "\"x\"x{{name}}y\"y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(name_prompt(c.name_template, c.name), c.prompt) << c.name;
  // A template without a token is refused here too, so no prompt goes out without the name.
  EXPECT_THROW(name_prompt("没有占位", "Anna"), Error);
}

TEST(NameTemplate, BuiltInPromptsHoldTheTextTokenOnce) {
  for (std::string_view prompt : {DEFAULT_PROMPT, LEGACY_PROMPT, EXTRACT_PROMPT}) {
    const std::string text(prompt);
    // The first and last positions agree when the token occurs once; a second one would put rfind
    // further on.
    EXPECT_EQ(text.find("{{文字内容}}"), text.rfind("{{文字内容}}"));
    EXPECT_EQ(validate_template(text), text);
  }
  // Six line breaks in a text that trimming leaves unchanged make seven lines.
  EXPECT_EQ(std::count(DEFAULT_PROMPT.begin(), DEFAULT_PROMPT.end(), '\n'), 6);
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
