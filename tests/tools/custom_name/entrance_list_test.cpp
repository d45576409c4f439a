// The entrance list a seller is offered, with the workflow hooks the main
// window hands the catalogue: with no catalogue copy the built-in entrances
// and the three workflow entrances, with a copy its entrances and the same
// three; and the custom-name preset starts with the prompt its entry carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "catalog/entry_catalog.h"
#include "catalog/task_prompts.h"
#include "core/error.h"
#include "support/test_support.h"
#include "tools/custom_name/custom_name_batch.h"
#include "tools/custom_name/name_template.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::tools::custom_name_batch {
namespace {

namespace fs = std::filesystem;
using catalog::EntranceRow;

// The hooks exactly as the main window sets them.
catalog::CatalogHooks workflow_hooks() {
  catalog::CatalogHooks hooks;
  hooks.transfer_install_catalog = transfer_pipeline::install_catalog;
  // Inside the lambdas the unqualified names resolve to this namespace, custom_name_batch. The
  // transfer hook needs its qualifier because both namespaces have an install_catalog.
  hooks.custom_name_install_catalog = [](ojson& d) { install_catalog(d); };
  hooks.custom_name_install_extract_catalog = [](ojson& d) { install_extract_catalog(d); };
  return hooks;
}

std::vector<std::string> ids_of(const std::vector<EntranceRow>& rows) {
  std::vector<std::string> ids;
  for (const EntranceRow& row : rows) ids.push_back(row.id);
  return ids;
}

// Each test works in its own temporary folder, with APPDATA and LOCALAPPDATA pointed into it, so
// paths built from those variables do not reach the real user profile. Member order matters:
// program_ is initialised from tmp_, and env_ is destroyed before tmp_.
class EntranceList : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (tmp_ / "roaming").string()).set("LOCALAPPDATA", (tmp_ / "local").string());
    fs::create_directories(program_);
  }
  // Opens a new catalogue on each call, so a test that wants a catalogue copy has to write it into
  // program_ first.
  std::shared_ptr<catalog::EntryCatalog> open() { return catalog::open_entry_catalog(program_, workflow_hooks()); }

  // The page state of `entrance`'s playbook at `playbook_index`.
  static catalog::TaskPageState page(const catalog::CatalogTables& tables, std::string_view entrance,
                                     long long playbook_index, const std::string& playbook) {
    catalog::TaskPageState state;
    const auto& rows = tables.img2img_methods;
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const EntranceRow& r) { return r.id == entrance; });
    EXPECT_NE(at, rows.end()) << entrance;
    // The category index is the entrance's position in the merged list, so it is looked up and not
    // fixed: the workflow entrances move with the number of entrances ahead of them. An id that is
    // not found records a failure above and leaves the index at rows.size().
    state.current_img2img_category = at - rows.begin();
    state.current_playbook_index = playbook_index;
    state.current_playbook_name = playbook;
    return state;
  }

  kestrune::testing::TempDir tmp_;
  kestrune::testing::EnvGuard env_;
  fs::path program_ = tmp_ / "app";
};

// Order counts here: the tests append this list to the other ids and compare whole vectors, so a
// changed sequence fails just as a missing id does.
const std::vector<std::string> WORKFLOW_IDS = {"transfer_pipeline", "custom_name_batch", "extract_custom_name"};

TEST_F(EntranceList, WithoutACatalogueCopyTheBuiltInEntrancesComeWithTheThreeWorkflows) {
  const auto catalogue = open();
  // The second pass reads the tables after the forced reload that ends the first. Comparing the
  // whole id list again shows that a reload does not append the three workflows a second time.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first load" : "forced reload");
    const auto tables = catalogue->tables();
    std::vector<std::string> expected = ids_of(catalog::builtin_img2img_methods());
    expected.insert(expected.end(), WORKFLOW_IDS.begin(), WORKFLOW_IDS.end());
    EXPECT_EQ(ids_of(tables->img2img_methods), expected);
    // The built-in entrances keep their rows; nothing a copy would give is made up.
    EXPECT_TRUE(std::equal(catalog::builtin_img2img_methods().begin(), catalog::builtin_img2img_methods().end(),
                           tables->img2img_methods.begin()));
    for (const auto& [title, playbooks] : catalog::builtin_img2img_playbooks())
      EXPECT_EQ(tables->img2img_playbooks.at(title), playbooks) << title;
    EXPECT_EQ(tables->catalog_transfer_category_ids, std::set<std::string>{"transfer_pipeline"});
    EXPECT_EQ(tables->catalog_custom_name_category_ids,
              (std::set<std::string>{"custom_name_batch", "extract_custom_name"}));
    // The extract entrance stands in two sets: it counts as a custom-name entrance above, and it
    // alone makes up the extract set.
    EXPECT_EQ(tables->catalog_extract_name_category_ids, std::set<std::string>{"extract_custom_name"});
    EXPECT_TRUE(tables->optional_reference_category_keys.count("transfer_pipeline"));
    EXPECT_EQ(tables->img2img_playbooks.at("定制批量改名字"), std::vector<std::string>{"原图定制改名字"});
    EXPECT_EQ(tables->img2img_playbooks.at("服装转印+详情图"), std::vector<std::string>{"通用服装转印"});
    // The key is entrance id, playbook name and style name. at() throws when one of the three has
    // changed, so a renamed style fails the test even before the prompts are compared.
    EXPECT_EQ(tables->catalog_style_prompts.at({"custom_name_batch", "原图定制改名字", "替换 Your Name"}),
              std::vector<std::string>{std::string(DEFAULT_PROMPT)});
    EXPECT_EQ(tables->catalog_style_prompts.at({"transfer_pipeline", "通用服装转印", "正面＋双侧面＋背面"}).size(), 4u);
    catalogue->reload_entry_catalog_if_changed(true);
  }
}

TEST_F(EntranceList, ACatalogueCopyGivesItsOwnEntrancesAndTheSameThree) {
  kestrune::testing::write_file(program_ / "entry_catalog.json", R"({"version": 3, "categories": [
    {"id": "mine", "name": "我的入口", "playbooks": [{"name": "我的玩法", "styles": [{"name": "甲", "prompt": "P"}]}]}]})");
  const auto tables = open()->tables();
  // Only "mine" is expected ahead of the workflows: the entrances of a copy replace the built-in
  // ones and are not added to them.
  std::vector<std::string> expected = {"mine"};
  expected.insert(expected.end(), WORKFLOW_IDS.begin(), WORKFLOW_IDS.end());
  EXPECT_EQ(ids_of(tables->img2img_methods), expected);
  EXPECT_EQ(tables->catalog_custom_name_category_ids,
            (std::set<std::string>{"custom_name_batch", "extract_custom_name"}));
}

// The preset sends its own prompt; the custom playbook and the extract
// entrance's custom style still take the seller's prompt rows.
TEST_F(EntranceList, TheCustomNamePresetStartsWithItsOwnPrompt) {
  const auto tables = open()->tables();
  const catalog::TemplateCheck check = [](std::string_view t) { return validate_template(t); };

  // Index 1 goes with the first playbook the table lists for this entrance, because index 0 is
  // taken by the custom playbook used further down.
  auto preset = page(*tables, "custom_name_batch", 1, "原图定制改名字");
  const auto run = catalog::prompts_for_task_style(preset, *tables, 0, "custom_name_batch", check, {});
  EXPECT_FALSE(run.custom);
  EXPECT_EQ(run.style.name, "替换 Your Name");
  // The expectation passes DEFAULT_PROMPT through validate_template as well, since the run holds
  // the checked form of the prompt.
  EXPECT_EQ(run.prompts, std::vector<std::string>{validate_template(DEFAULT_PROMPT)});
  EXPECT_FALSE(catalog::style_takes_prompt_rows(preset, *tables, 0));
  EXPECT_EQ(catalog::update_task_prompt_summary(preset, *tables).hint, "内置提示词已隐藏 · 本次使用 1 条");

  const std::string one_prompt = "定制改名需要一条有效提示词：自定义入口请填写；预设入口请由管理端配置。";
  auto custom = page(*tables, "custom_name_batch", 0, "自定义定制改名字");
  EXPECT_TRUE(catalog::style_takes_prompt_rows(custom, *tables, 0));
  // prompt_rows is still empty here, so the start must be refused. ADD_FAILURE covers the case
  // where nothing is thrown, which would otherwise pass unnoticed.
  try {
    catalog::prompts_for_task_style(custom, *tables, 0, "custom_name_batch", check, {});
    ADD_FAILURE() << "an empty custom playbook started";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), one_prompt);
  }
  // The page state is the same as in the refused call except for this one row, so the row alone
  // turns the refusal into a run marked custom.
  custom.prompt_rows = {"把名字换成 {{文字内容}}"};
  const auto own = catalog::prompts_for_task_style(custom, *tables, 0, "custom_name_batch", check, {});
  EXPECT_TRUE(own.custom);
  EXPECT_EQ(own.prompts, std::vector<std::string>{"把名字换成 {{文字内容}}"});

  auto extract = page(*tables, "extract_custom_name", 1, "提取图案并定制改名");
  // Whether rows are taken depends on the style and not on the playbook alone: within this one
  // playbook style 0 takes them, while style 1 brings EXTRACT_PROMPT.
  EXPECT_TRUE(catalog::style_takes_prompt_rows(extract, *tables, 0));
  EXPECT_FALSE(catalog::style_takes_prompt_rows(extract, *tables, 1));
  const auto extracted = catalog::prompts_for_task_style(extract, *tables, 1, "extract_custom_name", check, {});
  EXPECT_FALSE(extracted.custom);
  EXPECT_EQ(extracted.prompts, std::vector<std::string>{validate_template(EXTRACT_PROMPT)});
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
