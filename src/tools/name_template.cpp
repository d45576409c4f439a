/*
 * Trims a name template and refuses one that is blank or has no token.
 */
#include "tools/name_template.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace kestrune::tools::custom_name_batch {

std::string validate_template(std::string_view name_template) {
  std::string value = text::strip(name_template);
  if (value.empty()) throw Error("当前三级入口没有提示词，请在可见提示词框或管理端填写。");
  // One token from the list is enough; the message shows only the first, but the others pass too.
  if (std::none_of(NAME_TOKENS.begin(), NAME_TOKENS.end(),
                   [&](std::string_view token) { return text::contains(value, token); }))
    throw Error("请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。");
  return value;
}

}  // namespace kestrune::tools::custom_name_batch
