/*
 * Defines two constant-initialized texts, readable even by static initializers in other source
 * files.
 */
#include "tools/print_transfer.h"

namespace kestrune::tools::print_transfer {

constinit const std::string_view MODE = "印花套图（底图锁定）";
constinit const std::string_view DEFAULT_PROMPT =
    "将当前素材图片上的原有印花，准确套用到固定产品底图的可印刷表面。保持印花内容，不重新设计；保持底图产品、拍摄角度、背景和标注不变。";

}  // namespace kestrune::tools::print_transfer
