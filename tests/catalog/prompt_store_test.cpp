// The saved prompt lists: store keys, reading the store in its many shapes,
// and the save that never loses a list.
#include <gtest/gtest.h>

#include "catalog/prompt_store.h"
#include "catalog_fixture.h"
#include "core/error.h"
#include "task_page_fixture.h"

namespace kestrune::catalog {
namespace {

using kestrune::testing::read_file;
using testing::page;
using testing::styles;
using testing::with_entrance;

// Checks that a task page's prompt rows survive a round trip through one JSON file that holds the
// lists of many pages. The tables built here feed a page state. The store key is derived from that
// state and those tables, and saving and reading must agree on it. Saves are compared with the
// exact bytes on disk, reads with the rows handed back. Damaged, read-only and misplaced files are
// then tried, to show that a save either keeps the old content somewhere or leaves it untouched.
CatalogTables key_tables() {
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "后台改名", "cat_custom");
  tables.catalog_custom_name_category_ids = {"cat_custom"};
  tables.catalog_style_definitions[{"detail_page", "服装详情图"}] = styles({"自定义详情", "乙", "丙"});
  tables.catalog_style_definitions[{"cat_custom", "改名"}] = styles({"替换名字", "第二"});
  return tables;
}

TEST(PromptStoreKey, StylePartOnlyForOneClickAndCustomNameEntrances) {
  const CatalogTables tables = key_tables();
  struct Case {
    TaskPageState state;
    std::string key;
  };
  // Each state names its entrance by row index and its playbook by name, and the key joins
  // entrance id, playbook name and style with "::". Where the style does not count, the last part
  // stays empty but its separator remains. With the three styles of the detail page, index 5
  // clamps to the third name and -1 to the first.
  const std::vector<Case> cases = {
      {page(tables, "custom_img2img", 1, "商品重绘", 0), "custom_img2img::商品重绘::"},
      {page(tables, "custom_img2img", 1, "商品重绘", 4), "custom_img2img::商品重绘::"},
      // The style is not read for such an entrance.
      {page(tables, "custom_img2img", 1, "商品重绘", std::nullopt), "custom_img2img::商品重绘::"},
      // Names, not positions: two playbooks of one name share a list.
      {page(tables, "custom_img2img", 3, "商品重绘", 0), "custom_img2img::商品重绘::"},
      {page(tables, "custom_img2img", 0, "", 0), "custom_img2img::::"},
      // The selected style clamped to the list.
      {page(tables, "detail_page", 1, "服装详情图", 0), "detail_page::服装详情图::自定义详情"},
      {page(tables, "detail_page", 1, "服装详情图", 1), "detail_page::服装详情图::乙"},
      {page(tables, "detail_page", 1, "服装详情图", 5), "detail_page::服装详情图::丙"},
      {page(tables, "detail_page", 1, "服装详情图", -1), "detail_page::服装详情图::自定义详情"},
      {page(tables, "smart_mockup", 0, "自定义套图", 0), "smart_mockup::自定义套图::自定义套图"},
      {page(tables, "cat_custom", 1, "改名", 0), "cat_custom::改名::替换名字"},
      // Colons inside the parts are not escaped.
      {page(tables, "smart_mockup", 2, "a::b", 0), "smart_mockup::a::b::自定义a::b"},
  };
  for (const Case& c : cases) EXPECT_EQ(task_prompt_store_key(c.state, tables), c.key);

  // The same missing style that custom_img2img ignores above is an error here, because this key
  // needs a style name.
  EXPECT_THROW(task_prompt_store_key(page(tables, "detail_page", 1, "服装详情图", std::nullopt), tables), Error);
  TaskPageState outside = page(tables, "detail_page", 1, "服装详情图");
  // No entrance row means no id to build a key from, so the call throws instead of returning a key
  // that would match nothing.
  outside.current_img2img_category = 17;
  EXPECT_THROW(task_prompt_store_key(outside, tables), Error);
}

// The base class is constructed before the members, so paths is ready when file copies its path
// from it.
struct StoreFixture : testing::Installation {
  CatalogTables tables = key_tables();
  fs::path file = paths.saved_prompts_file;

  std::vector<std::string> saved(const TaskPageState& state) const {
    return saved_prompts_for_current(file, state, tables);
  }
  // Style 0 matters for saving: another style is skipped and a missing one throws, as the save
  // test below shows.
  TaskPageState custom_page(std::vector<std::string> rows) const {
    TaskPageState state = page(tables, "custom_img2img", 1, "商品重绘", 0);
    state.prompt_rows = std::move(rows);
    return state;
  }
  // Iterating throws if the folder does not exist, so call this only after a save or write_text
  // has created it. Only the start of the name is compared, so whatever follows "bad-" may vary.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind("saved_custom_prompts.json.bad-", 0) == 0) out.push_back(entry.path());
    return out;
  }
};

TEST(PromptStoreRead, StoresOfEveryShape) {
  StoreFixture f;
  const TaskPageState state = f.custom_page({});
  EXPECT_EQ(load_prompt_store(f.file), ojson::object());
  EXPECT_TRUE(f.saved(state).empty());

  struct Case {
    std::string text;
    std::vector<std::string> rows;
  };
  // Rows come only from an array under exactly this key; a key with "x" appended does not match.
  // Empty strings keep their position, and elements that are not strings become their JSON text,
  // so 5 reads as "5". The last case cuts a three-byte UTF-8 character after two bytes, which
  // makes the whole store unreadable.
  const std::vector<Case> cases = {
      {R"(["custom_img2img::商品重绘::"])", {}},
      {R"("custom_img2img::商品重绘::")", {}},
      {"null", {}},
      {"{broken", {}},
      {R"({"custom_img2img::商品重绘::": "一条"})", {}},
      {R"({"custom_img2img::商品重绘::": {"0": "一条"}})", {}},
      {R"({"custom_img2img::商品重绘::x": ["别的"]})", {}},
      {R"({"custom_img2img::商品重绘::": []})", {}},
      {R"({"custom_img2img::商品重绘::": ["甲", "", 5, -3, 1.5, true, null, ["x", 1], {"k": "中"}]})",
       {"甲", "", "5", "-3", "1.5", "true", "null", R"(["x", 1])", R"({"k": "中"})"}},
      // Line feeds and a byte-order mark, as an editor may leave them.
      {"\xEF\xBB\xBF{\n  \"custom_img2img::商品重绘::\": [\n    \"甲\"\n  ]\n}\n", {"甲"}},
      {"{\"custom_img2img::商品重绘::\": [\"\xE7\x94\"]}", {}},
  };
  for (const Case& c : cases) {
    f.write_text(f.file, c.text);
    EXPECT_EQ(f.saved(state), c.rows) << c.text;
  }

  // Member order is kept as read.
  f.write_text(f.file, R"({"z": 1, "a": [2], "m": "3"})");
  EXPECT_EQ(load_prompt_store(f.file).dump(), R"({"z":1,"a":[2],"m":"3"})");

  // A folder in the file's place reads as an empty store.
  fs::remove(f.file);
  fs::create_directories(f.file);
  EXPECT_EQ(load_prompt_store(f.file), ojson::object());
}

TEST(PromptStoreSave, WritesTheWholeStoreInItsTextForm) {
  StoreFixture f;
  ASSERT_FALSE(fs::exists(f.file.parent_path()));
  // Ten rows go in and ten come out: the ends are trimmed and blank rows become empty strings, but
  // none is dropped, since a row's position is its identity on the page. The line feed inside the
  // third row stays.
  const TaskPageState first =
      f.custom_page({"  第一条 ", "", "第二条\n换行", "   ", "", "", "", "", "", "\t"});
  const PromptSaveResult saved = save_task_prompts(f.file, first, f.tables);
  EXPECT_EQ(saved.outcome, PromptSaveResult::Outcome::saved);
  EXPECT_EQ(saved.text, "提示词已保存");
  EXPECT_EQ(saved.values, (std::vector<std::string>{"第一条", "", "第二条\n换行", "", "", "", "", "", "", ""}));
  // Lines end in CR LF with no newline after the last brace. The line feed inside a row is written
  // as an escape, so it cannot be mistaken for a line ending.
  EXPECT_EQ(read_file(f.file),
            "{\r\n  \"custom_img2img::商品重绘::\": [\r\n    \"第一条\",\r\n    \"\",\r\n    \"第二条\\n换行\",\r\n"
            "    \"\",\r\n    \"\",\r\n    \"\",\r\n    \"\",\r\n    \"\",\r\n    \"\",\r\n    \"\"\r\n  ]\r\n}");

  // A new key goes last; a key saved again keeps its place with its new list.
  TaskPageState detail = page(f.tables, "detail_page", 1, "服装详情图", 0);
  detail.prompt_rows = {"详情"};
  ASSERT_EQ(save_task_prompts(f.file, detail, f.tables).outcome, PromptSaveResult::Outcome::saved);
  ASSERT_EQ(save_task_prompts(f.file, f.custom_page({"新的", "\"引号\" \\ 斜线"}), f.tables).outcome,
            PromptSaveResult::Outcome::saved);
  // The two new rows replace the earlier ten entirely; nothing of the longer list is left behind.
  EXPECT_EQ(read_file(f.file),
            "{\r\n  \"custom_img2img::商品重绘::\": [\r\n    \"新的\",\r\n    \"\\\"引号\\\" \\\\ 斜线\"\r\n  ],\r\n"
            "  \"detail_page::服装详情图::自定义详情\": [\r\n    \"详情\"\r\n  ]\r\n}");
  EXPECT_EQ(f.saved(f.custom_page({})), (std::vector<std::string>{"新的", "\"引号\" \\ 斜线"}));
  EXPECT_EQ(f.saved(detail), (std::vector<std::string>{"详情"}));

  // With another style selected nothing is saved or kept.
  TaskPageState other = f.custom_page({"别的"});
  // The key of this entrance has no style part, so a save from style 2 would otherwise overwrite
  // the list that belongs to style 0.
  other.task_style = 2;
  const std::string before = read_file(f.file);
  const PromptSaveResult skipped = save_task_prompts(f.file, other, f.tables);
  EXPECT_EQ(skipped.outcome, PromptSaveResult::Outcome::skipped);
  EXPECT_TRUE(skipped.values.empty());
  EXPECT_EQ(read_file(f.file), before);
  other.task_style = std::nullopt;
  EXPECT_THROW(save_task_prompts(f.file, other, f.tables), Error);
  EXPECT_TRUE(f.set_aside().empty());
}

TEST(PromptStoreSave, KeepsWhatItDidNotWriteAndReadsEditedFiles) {
  StoreFixture f;
  f.write_text(f.file,
               "\xEF\xBB\xBF{\n  \"旧::键::\": [\"甲\", 3, null],\n  \"数字\": 1.5,\n  \"对象\": {\"b\": [], \"a\": {}}\n}\n");
  ASSERT_EQ(save_task_prompts(f.file, f.custom_page({"新"}), f.tables).outcome, PromptSaveResult::Outcome::saved);
  // Foreign values keep their type and order: 3 stays a number, although reading it as a row would
  // give text, and "b" stays before "a". The byte-order mark is gone and the line ends are
  // converted, because the whole document is written anew.
  EXPECT_EQ(read_file(f.file),
            "{\r\n  \"旧::键::\": [\r\n    \"甲\",\r\n    3,\r\n    null\r\n  ],\r\n  \"数字\": 1.5,\r\n"
            "  \"对象\": {\r\n    \"b\": [],\r\n    \"a\": {}\r\n  },\r\n"
            "  \"custom_img2img::商品重绘::\": [\r\n    \"新\"\r\n  ]\r\n}");
  EXPECT_TRUE(f.set_aside().empty());
}

TEST(PromptStoreSave, MovesADamagedStoreAsideBeforeReplacingIt) {
  // Cut-off JSON, valid JSON whose root is a list, bytes that are not UTF-8, and an empty file. A
  // fresh fixture per round keeps the count of set-aside files at one.
  for (const std::string damaged : {"{\"custom_img2img::商品重绘::\": [\"半", "[\"列表\"]", "\xFF\xFE{}", ""}) {
    StoreFixture f;
    f.write_text(f.file, damaged);
    const PromptSaveResult saved = save_task_prompts(f.file, f.custom_page({"新"}), f.tables);
    ASSERT_EQ(saved.outcome, PromptSaveResult::Outcome::saved) << saved.text;
    EXPECT_EQ(read_file(f.file), "{\r\n  \"custom_img2img::商品重绘::\": [\r\n    \"新\"\r\n  ]\r\n}");
    const auto aside = f.set_aside();
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(read_file(aside[0]), damaged);
  }
}

TEST(PromptStoreSave, AFileItMayNotReplaceFailsTheSaveAndStaysAsItIs) {
  StoreFixture f;
  ASSERT_EQ(save_task_prompts(f.file, f.custom_page({"旧"}), f.tables).outcome, PromptSaveResult::Outcome::saved);
  const std::string before = read_file(f.file);
  ::chmod(f.file.c_str(), 0444);
  // On POSIX, renaming over a file needs write permission on the folder, not on the file, so the
  // file's mode must be respected by the save itself.
  const PromptSaveResult failed = save_task_prompts(f.file, f.custom_page({"新"}), f.tables);
  EXPECT_EQ(failed.outcome, PromptSaveResult::Outcome::failed);
  EXPECT_NE(failed.text.find(f.file.string()), std::string::npos) << failed.text;
  // The rows are still handed back, for the page to keep in memory.
  EXPECT_EQ(failed.values, std::vector<std::string>{"新"});
  EXPECT_EQ(read_file(f.file), before);
  ::chmod(f.file.c_str(), 0644);

  // A damaged file without write permission is neither moved nor replaced.
  f.write_text(f.file, "{broken");
  ::chmod(f.file.c_str(), 0400);
  // The file can still be read and found broken, so the permission has to be checked before the
  // move aside, not just before the write.
  EXPECT_EQ(save_task_prompts(f.file, f.custom_page({"新"}), f.tables).outcome, PromptSaveResult::Outcome::failed);
  EXPECT_EQ(read_file(f.file), "{broken");
  EXPECT_TRUE(f.set_aside().empty());
  ::chmod(f.file.c_str(), 0644);

  // A folder in the file's place.
  fs::remove(f.file);
  // Reading treats such a folder as an empty store, but saving must fail; the inner folder shows
  // that nothing was cleared away.
  fs::create_directories(f.file / "inner");
  EXPECT_EQ(save_task_prompts(f.file, f.custom_page({"新"}), f.tables).outcome, PromptSaveResult::Outcome::failed);
  EXPECT_TRUE(fs::is_directory(f.file / "inner"));
}

}  // namespace
}  // namespace kestrune::catalog
