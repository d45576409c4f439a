// The neighbour the task page's launch asks before a garment transfer: it
// refuses in this build with its own sentence.
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"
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

TEST(LaunchSeams, TransferReferencesRefuse) {
  kestrune::testing::TempDir dir;
  EXPECT_EQ(refusal_of([&] { transfer_pipeline::references(dir.path()); }), "服装转印流程尚未接入本版本。");
}

}  // namespace
}  // namespace kestrune::tools
