#include "tools/custom_name/name_template.h"

#include <algorithm>

#include "core/error.h"
#include "core/json_text.h"
#include "core/text.h"

namespace kestrune::tools::custom_name_batch {

namespace {

// The name as a JSON string literal with every non-ASCII character kept as it
// is: the model reads the name exactly as the seller typed it.
std::string quoted(std::string_view name) {
  JsonStyle style;
  style.ensure_ascii = false;
  return dumps(ojson(std::string(name)), style);
}

void replace_all(std::string& text, std::string_view token, const std::string& with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string validate_template(std::string_view name_template) {
  std::string value = text::strip(name_template);
  if (value.empty()) throw Error("当前三级入口没有提示词，请在可见提示词框或管理端填写。");
  if (std::none_of(NAME_TOKENS.begin(), NAME_TOKENS.end(),
                   [&](std::string_view token) { return text::contains(value, token); }))
    throw Error("请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。");
  return value;
}

std::string name_prompt(std::string_view name_template, std::string_view name) {
  std::string result = validate_template(name_template);
  const std::string literal = quoted(name);
  for (std::string_view token : NAME_TOKENS) replace_all(result, token, literal);
  return result;
}

}  // namespace kestrune::tools::custom_name_batch
