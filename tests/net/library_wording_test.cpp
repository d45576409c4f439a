// The wording of the HTTP layer's failures: texts in a library's own
// language reach the seller in Chinese with their code.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/errors.h"
#include "records/client_messages.h"

namespace kestrune {
namespace {

// A failure in a library's own language reaches the seller in Chinese with
// its code; a reply that came but cannot be read is told as such.
TEST(PublicMessage, LibraryFailuresAreToldInChinese) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string shown;
  };
  const Case cases[] = {
      {"JSON nested too deeply", std::make_exception_ptr(net::InvalidJsonReply("JSON nesting deeper than 512")),
       "服务返回内容不完整或无法读取（错误代码：E-GENERATION）"},
      {"reply over the size limit",
       std::make_exception_ptr(net::ContentTooLarge("Response body from https://a.example.com/v1 exceeds the limit of 16777216 bytes")),
       "服务返回内容不完整或无法读取（错误代码：E-GENERATION）"},
      {"libvips", std::make_exception_ptr(std::runtime_error("webpsave: image too large\n")), "图片处理失败（错误代码：E-GENERATION）"},
      {"Chinese text stays", std::make_exception_ptr(Error("已连接 https://a.example.com")), "已连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_display_text(c.failure), c.shown);
  }
}

}  // namespace
}  // namespace kestrune
