// The neighbours the task page's launch asks before a custom-name batch or a
// garment transfer: both refuse in this build with their own sentence.
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"
#include "tools/order_document.h"
#include "tools/transfer_references.h"

namespace kestrune::tools {
namespace {

template <class Fn>
std::string refusal_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no refusal)";
}

TEST(LaunchSeams, OrderDocumentAndTransferReferencesRefuse) {
  kestrune::testing::TempDir dir;
  kestrune::testing::write_file(dir / "orders.csv", "SKU货号,文字内容,定制ID\nA1,Anna,7\n");
  EXPECT_EQ(refusal_of([&] { custom_name_batch::read_orders(dir / "orders.csv"); }), "定制文档读取功能尚未接入本版本。");
  EXPECT_EQ(refusal_of([&] { custom_name_batch::read_orders(dir / "missing.xlsx"); }),
            "定制文档读取功能尚未接入本版本。");
  EXPECT_EQ(refusal_of([&] { transfer_pipeline::references(dir.path()); }), "服装转印流程尚未接入本版本。");
}

}  // namespace
}  // namespace kestrune::tools
