// The variable store: the same rules in memory and over Tcl variables, and
// the Tcl store's traces see writes from Tk's side too.
#include <gtest/gtest.h>

#include "tk_fixture.h"
#include "ui/tk.h"
#include "ui/variables.h"

namespace kestrune::ui {
namespace {

// Runs the shared rules against a store of either kind.
void check_store_rules(VariableStore& store) {
  EXPECT_EQ(store.get("absent"), "");
  EXPECT_FALSE(store.exists("absent"));

  std::vector<std::string> seen;
  auto id = store.trace("word", [&](const std::string& name) { seen.push_back(name + "=" + store.get(name)); });
  store.set("word", "一");
  store.set("word", "[exit 3]$x");
  store.set("other", "不相干");
  EXPECT_EQ(seen, (std::vector<std::string>{"word=一", "word=[exit 3]$x"})) << "one call per write, after it";
  EXPECT_TRUE(store.exists("word"));
  EXPECT_EQ(store.get("word"), "[exit 3]$x");

  store.untrace(id);
  store.set("word", "二");
  EXPECT_EQ(seen.size(), 2u);

  // A trace may remove itself while it runs.
  VariableStore::TraceId self = 0;
  int calls = 0;
  self = store.trace("once", [&](const std::string&) {
    ++calls;
    store.untrace(self);
  });
  store.set("once", "a");
  store.set("once", "b");
  EXPECT_EQ(calls, 1);
}

TEST(VariableStore, MemoryStoreRules) {
  MemoryVariableStore store;
  check_store_rules(store);
}

class TkStore : public BareTkTest {
 protected:
  void SetUp() override {
    BareTkTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<TkVariableStore>(*tk_);
    set_callback_error_handler([this](std::exception_ptr e) { reported_.push_back(failure_text(e)); });
  }
  void TearDown() override { set_callback_error_handler({}); }
  std::unique_ptr<TkVariableStore> store_;
  std::vector<std::string> reported_;
};

TEST_F(TkStore, SameRulesOverTclVariables) { check_store_rules(*store_); }

TEST_F(TkStore, WidgetsAndScriptsWriteTheSameVariable) {
  int calls = 0;
  store_->trace("name_var", [&](const std::string&) { ++calls; });
  tk_->eval({"ttk::entry", ".e", "-textvariable", store_->tcl_name("name_var")});
  tk_->eval({".e", "insert", "end", "产品"});
  EXPECT_EQ(store_->get("name_var"), "产品");
  EXPECT_EQ(calls, 1);
  tk_->eval({"set", store_->tcl_name("name_var"), "改过"});
  EXPECT_EQ(tk_->eval({".e", "get"}), "改过");
  EXPECT_EQ(calls, 2);
  // Unset and written again: the store's trace still holds.
  tk_->eval({"unset", store_->tcl_name("name_var")});
  store_->set("name_var", "再写");
  EXPECT_EQ(calls, 3);
}

TEST_F(TkStore, AFailingTraceIsReportedAndTheWriteStands) {
  store_->trace("v", [](const std::string&) { throw Error("跟踪失败"); });
  EXPECT_NO_THROW(store_->set("v", "值"));
  EXPECT_EQ(store_->get("v"), "值");
  EXPECT_EQ(reported_, (std::vector<std::string>{"跟踪失败"}));
}

}  // namespace
}  // namespace kestrune::ui
