// The table-runner questions, answered from the catalogue copy on disk, and
// the cache of its parsed document.
#include <gtest/gtest.h>

#include "catalog/entry_catalog.h"
#include "catalog/runner_playbook.h"
#include "catalog/task_styles.h"
#include "catalog_fixture.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "task_page_fixture.h"

namespace kestrune::catalog {
namespace {

using testing::page;
using testing::with_entrance;

constexpr std::string_view DEFAULT_TEXT = "默认文字层提示词";

struct RunnerFixture : testing::Installation {
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "爆款元素重绘", "hot");
  fs::path file = paths.packaged_catalog_file();
  std::shared_ptr<CatalogDocumentCache> cache;

  CatalogView view() const { return {std::make_shared<const CatalogTables>(tables), file, paths, cache}; }
  void write_doc(const std::string& json, const std::string& prefix = "") const {
    write(file, ojson::parse(json), prefix);
  }
  ojson config(const std::string& id, const std::string& playbook) const {
    return runner_playbook_config(page(tables, id, 1, playbook), view());
  }
};

const char* DOC = R"({"version": 3, "categories": [
  {"id": "print_extract", "playbooks": [{"name": "桌旗"}]},
  {"id": "pattern_remix", "name": "图案裂变", "playbooks": [
    {"name": "别的"},
    {"name": "桌旗", "generation_pipeline": "table_runner_v1", "extra": [1, 2], "styles": [
      {"name": "跟随玩法"},
      {"name": "空管线", "generation_pipeline": ""},
      {"name": "别的管线", "generation_pipeline": "other"},
      {"name": "空文字", "runner_text_prompt": ""},
      {"name": "有文字", "runner_text_prompt": "写上名字"}]},
    {"name": "普通", "styles": [
      {"name": "桌旗款", "generation_pipeline": "table_runner_v1"},
      {"name": "普通款"}]},
    {"name": "桌旗"}]},
  {"id": "hot", "playbooks": [{"name": "桌旗爆款设计", "styles": [{"name": "甲", "generation_pipeline": "other"}]}]}]})";

TEST(RunnerPlaybookConfig, ReturnsTheStoredPlaybookElementOrAnEmptyObject) {
  RunnerFixture f;
  f.write_doc(DOC);
  const ojson expected = ojson::parse(DOC)["categories"][1]["playbooks"][1];
  EXPECT_EQ(f.config("pattern_remix", "桌旗"), expected);
  EXPECT_EQ(f.config("pattern_remix", "桌旗").dump(), expected.dump());  // member order as stored
  EXPECT_EQ(f.config("pattern_remix", "缺"), ojson::object());
  EXPECT_EQ(f.config("detail_page", "桌旗"), ojson::object());

  // A byte-order mark is skipped.
  f.write_doc(DOC, "\xEF\xBB\xBF");
  EXPECT_EQ(f.config("pattern_remix", "桌旗"), expected);

  struct Case {
    const char* doc;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"({"categories": [{"id": "pattern_remix", "playbooks": [{"name": "桌旗", "k": 1}]}, 5]})", true},
      {R"({"categories": [5, {"id": "pattern_remix", "playbooks": [{"name": "桌旗"}]}]})", false},
      {R"({"categories": [{"name": "无id"}, {"id": "pattern_remix", "playbooks": [{"name": "桌旗"}]}]})", false},
      {R"({"categories": [{"id": 7}, {"id": "pattern_remix", "playbooks": [{"name": "桌旗"}]}]})", true},
      {R"({"categories": [{"id": "pattern_remix", "playbooks": [{"x": 1}, {"name": "桌旗"}]}]})", false},
      {R"({"categories": [{"id": "pattern_remix", "playbooks": [[], {"name": "桌旗"}]}]})", false},
      {R"({"categories": [{"id": "pattern_remix"}]})", false},
      {R"({"categories": [{"id": "pattern_remix", "playbooks": {"name": "桌旗"}}]})", false},
      {R"({"categories": {"id": "pattern_remix"}})", false},
      {R"({"home": []})", false},
      {R"([{"id": "pattern_remix"}])", false},
      {R"({"categories": [)", false},
  };
  for (const Case& c : cases) {
    f.write_text(f.file, c.doc);
    EXPECT_EQ(f.config("pattern_remix", "桌旗").empty(), !c.found) << c.doc;
  }

  f.write_doc(DOC);
  TaskPageState outside = page(f.tables, "pattern_remix", 1, "桌旗");
  outside.current_img2img_category = 40;
  EXPECT_EQ(runner_playbook_config(outside, f.view()), ojson::object());
  fs::remove(f.file);
  EXPECT_EQ(f.config("pattern_remix", "桌旗"), ojson::object());
}

TEST(RunnerPredicates, StylePipelineDecidesThenPlaybookThenTheHotElementName) {
  RunnerFixture f;
  f.write_doc(DOC);
  struct Case {
    std::string id, playbook;
    std::optional<long long> index;
    bool runner;
  };
  const std::vector<Case> cases = {
      {"pattern_remix", "桌旗", 0, true},    // no pipeline of its own: the playbook's
      {"pattern_remix", "桌旗", 1, true},    // an empty pipeline counts as none
      {"pattern_remix", "桌旗", 2, false},   // another pipeline wins over the playbook's
      {"pattern_remix", "桌旗", -1, true},   // outside the styles: the playbook decides
      {"pattern_remix", "桌旗", 5, true},
      {"pattern_remix", "普通", 0, true},
      {"pattern_remix", "普通", 1, false},
      {"pattern_remix", "普通", 2, false},
      {"pattern_remix", "别的", 0, false},
      // Only while the hot-element redraw holds does the playbook name count,
      // and a style's own pipeline still decides first.
      {"hot", "桌旗爆款设计", 0, false},
      {"hot", "桌旗爆款设计", 1, true},
      {"print_extract", "桌旗爆款设计", 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_runner_design(page(f.tables, c.id, 1, c.playbook), f.view(), c.index), c.runner)
        << c.id << " / " << c.playbook << " #" << c.index.value_or(-99);

  // Without an index the selected style is asked; a control without an
  // integer is the caller's failure.
  EXPECT_FALSE(is_runner_design(page(f.tables, "pattern_remix", 1, "桌旗", 2), f.view()));
  EXPECT_TRUE(is_runner_design(page(f.tables, "pattern_remix", 1, "桌旗", 0), f.view()));
  EXPECT_THROW(is_runner_design(page(f.tables, "pattern_remix", 1, "桌旗", std::nullopt), f.view()), Error);

  // An unreadable copy leaves only the hot-element playbook name.
  f.write_text(f.file, "not json");
  EXPECT_FALSE(is_runner_design(page(f.tables, "pattern_remix", 1, "桌旗"), f.view(), 0));
  EXPECT_TRUE(is_runner_design(page(f.tables, "hot", 1, "桌旗爆款设计"), f.view(), 0));
  EXPECT_FALSE(is_runner_design(page(f.tables, "pattern_remix", 1, "桌旗爆款设计"), f.view(), 0));
}

TEST(RunnerPredicates, TextPromptIsTheStylesOwnEvenWhenEmptyElseTheDefault) {
  RunnerFixture f;
  f.write_doc(DOC);
  const TaskPageState runner = page(f.tables, "pattern_remix", 1, "桌旗");
  EXPECT_EQ(runner_text_prompt(runner, f.view(), 3, DEFAULT_TEXT), "");
  EXPECT_EQ(runner_text_prompt(runner, f.view(), 4, DEFAULT_TEXT), "写上名字");
  EXPECT_EQ(runner_text_prompt(runner, f.view(), 0, DEFAULT_TEXT), DEFAULT_TEXT);
  EXPECT_EQ(runner_text_prompt(runner, f.view(), 5, DEFAULT_TEXT), DEFAULT_TEXT);
  EXPECT_EQ(runner_text_prompt(page(f.tables, "pattern_remix", 1, "缺"), f.view(), 0, DEFAULT_TEXT), DEFAULT_TEXT);
}

// A style the loader drops (no object, no name) has no card, so it must not
// shift the index of the styles after it.
TEST(RunnerPredicates, IndexNamesTheStyleOfTheSameCardPastNamelessStyles) {
  RunnerFixture f;
  const char* doc = R"({"version": 9, "categories": [{"id": "pattern_remix", "name": "图案裂变", "playbooks": [
    {"name": "自定义裂变", "styles": [{"name": "自定义裂变"}]},
    {"name": "桌旗", "styles": [
      {"name": "普通款", "runner_text_prompt": "普通"},
      {"generation_pipeline": "table_runner_v1", "runner_text_prompt": "无名"},
      {"name": "", "generation_pipeline": "table_runner_v1"},
      {"name": null, "generation_pipeline": "table_runner_v1"},
      {"name": "桌旗款", "generation_pipeline": "table_runner_v1", "runner_text_prompt": "桌旗"}]}]}]})";
  f.write_doc(doc);
  EntryCatalog catalog(f.paths, testing::passing_hooks());
  const CatalogView view = catalog_view(catalog);
  ASSERT_EQ(view.catalog_file, f.file);
  const TaskPageState state = page(*view.tables, "pattern_remix", 1, "桌旗");
  const auto cards = task_style_definitions(state, *view.tables);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].name, "桌旗款");
  EXPECT_FALSE(is_runner_design(state, view, 0));
  EXPECT_TRUE(is_runner_design(state, view, 1));
  EXPECT_FALSE(is_runner_design(state, view, 2));
  EXPECT_EQ(runner_text_prompt(state, view, 1, DEFAULT_TEXT), "桌旗");
  EXPECT_EQ(runner_text_prompt(state, view, 2, DEFAULT_TEXT), DEFAULT_TEXT);

  // Non-object elements are passed over the same way.
  f.write_text(f.file, R"({"categories": [{"id": "pattern_remix", "playbooks": [{"name": "桌旗", "styles":
      ["文字", 3, null, {"name": "甲"}, {"name": "桌旗款", "generation_pipeline": "table_runner_v1"}]}]}]})");
  EXPECT_TRUE(is_runner_design(state, CatalogView{view.tables, f.file, f.paths, nullptr}, 1));
}

TEST(CatalogDocumentCache, ParsesOncePerFileStatusAndSeesEveryChange) {
  RunnerFixture f;
  f.cache = std::make_shared<CatalogDocumentCache>();
  const std::string a = R"({"categories": [{"id": "pattern_remix", "playbooks": [{"name": "桌旗", "v": "A"}]}]})";
  const std::string b = R"({"categories": [{"id": "pattern_remix", "playbooks": [{"name": "桌旗", "v": "B"}]}]})";
  f.write_text(f.file, a);
  testing::set_mtime(f.file, 1'600'000'000, 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.config("pattern_remix", "桌旗")["v"], "A");
  EXPECT_EQ(f.cache->reads(), 1u);

  // A copy replaced on disk (a new file renamed over it), even one given the
  // same time and size, is seen at the next call.
  atomic_write_bytes(f.file, b);
  testing::set_mtime(f.file, 1'600'000'000, 5);
  EXPECT_EQ(f.config("pattern_remix", "桌旗")["v"], "B");
  EXPECT_EQ(f.cache->reads(), 2u);

  // Rewritten in place with the same size and its time set back: the change
  // time still tells.
  f.write_text(f.file, a);
  testing::set_mtime(f.file, 1'600'000'000, 5);
  EXPECT_EQ(f.config("pattern_remix", "桌旗")["v"], "A");

  // A file written just now is read at every call, since a second write in
  // the same clock tick would leave its times as they are.
  f.write_text(f.file, b);
  const auto before = f.cache->reads();
  EXPECT_EQ(f.config("pattern_remix", "桌旗")["v"], "B");
  f.write_text(f.file, a);
  EXPECT_EQ(f.config("pattern_remix", "桌旗")["v"], "A");
  EXPECT_EQ(f.cache->reads(), before + 2);

  // Another copy in use, a vanished copy.
  RunnerFixture other;
  other.write_text(other.file, b);
  testing::set_mtime(other.file, 1'600'000'000, 5);
  EXPECT_EQ(runner_playbook_config(page(f.tables, "pattern_remix", 1, "桌旗"),
                                   CatalogView{other.view().tables, other.file, other.paths, f.cache})["v"],
            "B");
  fs::remove(f.file);
  EXPECT_EQ(f.config("pattern_remix", "桌旗"), ojson::object());
  EXPECT_EQ(f.cache->document(f.file), nullptr);
}

}  // namespace
}  // namespace kestrune::catalog
