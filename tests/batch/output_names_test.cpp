// The output names a run fixes before its first task: one table of the naming
// rules, and names held against every live run of the process.
#include <gtest/gtest.h>

#include "batch/run_engine.h"
#include "batch_test_support.h"
#include "core/file_names.h"
#include "core/text.h"

namespace kestrune::batch::testing {
namespace {

// Drives fix_output_paths and compares the out_path and png_out_path it leaves in each task with
// the expected ones. The fixture starts a real run, then swaps in hand-made tasks and settings;
// this has to happen before fix_output_paths, which works from them. The table test does so once
// per case on a freshly emptied output folder, while the other tests keep several runs alive or
// mix stored and new names. Runs meet through OutputReservations::process(), shared by the whole
// process, so a name held by one live run is taken for the others.
struct NamedTask {
  std::string base_name;
  long long prompt_index = 1;
  ojson extra = ojson::object();  // further members of the task
};

// The defaults let a case state only what sets it apart. Designated initialisers must follow the
// order of declaration, so moving a member here breaks the cases that name it.
struct NamingCase {
  const char* name;
  std::string storage_mode = "总文件夹";
  std::string prompt_mode = "每组使用全部提示词";
  std::string out_ext = "jpg";
  std::vector<std::string> existing;  // files already in the folders, relative to the temporary folder
  std::vector<NamedTask> tasks;
  // out_path and png_out_path of each task, relative to the temporary folder.
  std::vector<std::pair<std::string, std::string>> expected;
};

class OutputNamesTest : public BatchFixture {
 protected:
  // A run whose records are started, its tasks replaced by `tasks`.
  std::shared_ptr<BatchRun> prepared(const NamingCase& c) {
    photo("seed.png");
    const Outcome o = run(false);
    // ASSERT_* can only be used in a function returning void, so the failure is recorded by hand
    // and null goes back to the caller.
    if (!o.reached_tasks) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    BatchRun& r = *o.run;
    r.storage_mode = c.storage_mode;
    r.prompt_mode = c.prompt_mode;
    r.out_ext = c.out_ext;
    r.batch_output_dir = output / "生成图片_批次";
    r.all_tasks.clear();
    r.tasks.clear();
    for (const auto& t : c.tasks) {
      GenerationTask task = ojson::object();
      task["base_name"] = t.base_name;
      task["prompt_index"] = t.prompt_index;
      // Extra members are written last, so one called base_name or prompt_index would replace the
      // value set just above.
      for (auto it = t.extra.begin(); it != t.extra.end(); ++it) task[it.key()] = it.value();
      // The index is taken before the task is appended, when size() is still the position the task
      // will get: 0 for the first, 1 for the second. After the push it would be one too high.
      r.tasks.push_back(r.all_tasks.size());
      r.all_tasks.push_back(std::move(task));
    }
    return o.run;
  }

  std::string relative(const std::string& path) const {
    // Works on the path text alone, so the named files need not exist.
    return fs::path(path).lexically_relative(tmp.path()).string();
  }
};

TEST_F(OutputNamesTest, NamingRules) {
  const std::string in = "输入";
  // Names are compared without regard to case, so "cup" after "Cup" becomes cup_1_2. The JPG and
  // its PNG twin are numbered apart: with A_1.jpg and A_1_2.jpg on disk the JPG moves to A_1_3,
  // while A_1.png is still free and is used. Multi-style tasks pad the prompt index to two digits,
  // 3 giving 03 and 12 staying 12, while an ordinary task gives B_3.
  const std::vector<NamingCase> cases = {
      {.name = "letter case collides",
       .tasks = {{"Cup"}, {"cup"}},
       .expected = {{"输出/生成图片_批次/Cup_1.jpg", "输出/生成图片_批次/Cup_1.png"},
                    {"输出/生成图片_批次/cup_1_2.jpg", "输出/生成图片_批次/cup_1_2.png"}}},
      {.name = "an existing file is never chosen",
       .existing = {"输出/生成图片_批次/A_1.jpg", "输出/生成图片_批次/A_1_2.jpg"},
       .tasks = {{"A"}},
       .expected = {{"输出/生成图片_批次/A_1_3.jpg", "输出/生成图片_批次/A_1.png"}}},
      {.name = "prompts dealt in order",
       .prompt_mode = "按顺序分配提示词",
       .tasks = {{"A", 1}, {"A", 2}, {"B", 3}},
       .expected = {{"输出/生成图片_批次/A_1.jpg", "输出/生成图片_批次/A_1.png"},
                    {"输出/生成图片_批次/A_1_2.jpg", "输出/生成图片_批次/A_1_2.png"},
                    {"输出/生成图片_批次/B_1.jpg", "输出/生成图片_批次/B_1.png"}}},
      {.name = "multi-style numbering",
       .tasks = {{"A", 3, {{"multi_style_selection", true}}},
                 {"A", 12, {{"multi_style_selection", true}}},
                 {"B", 3}},
       .expected = {{"输出/生成图片_批次/A_03.jpg", "输出/生成图片_批次/A_03.png"},
                    {"输出/生成图片_批次/A_12.jpg", "输出/生成图片_批次/A_12.png"},
                    {"输出/生成图片_批次/B_3.jpg", "输出/生成图片_批次/B_3.png"}}},
      {.name = "custom names",
       .tasks = {{"订单1", 1, {{"custom_name", true}, {"custom_output_dir", "{tmp}/定制/订单"}}},
                 {"订单2", 1, {{"custom_name", true}}}},
       .expected = {{"定制/订单/订单1.jpg", "定制/订单/订单1.png"},
                    {"输出/生成图片_批次/订单2.jpg", "输出/生成图片_批次/订单2.png"}}},
      {.name = "png twin is the file itself",
       .out_ext = "png",
       .tasks = {{"A"}, {"A"}},
       .expected = {{"输出/生成图片_批次/A_1.png", "输出/生成图片_批次/A_1.png"},
                    {"输出/生成图片_批次/A_1_2.png", "输出/生成图片_批次/A_1_2.png"}}},
      {.name = "no folder: beside the last source inside the input folder",
       .storage_mode = "无文件夹",
       .tasks = {{"A", 1, {{"refs", {"{tmp}/输入/一/a.png", "{tmp}/输入/二/b.png", "{tmp}/外面/c.png"}}}},
                 {"B", 1, {{"refs", {"{tmp}/外面/一/c.png", "{tmp}/外面/二/d.png"}}}}},
       .expected = {{"输入/二/A_1.jpg", "输入/二/A_1.png"}, {"外面/二/B_1.jpg", "外面/二/B_1.png"}}},
      {.name = "own folder per source",
       .storage_mode = "单独文件夹",
       .tasks = {{"A", 1, {{"source_base_name", "源:图"}}}, {"B"}},
       .expected = {{"输出/源_图/A_1.jpg", "输出/源_图/A_1.png"}, {"输出/B/B_1.jpg", "输出/B/B_1.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left from an earlier case would push the numbers up, so the folder is emptied before
    // this case's existing files are written.
    fs::remove_all(output);
    fs::create_directories(output);
    for (const auto& file : c.existing) write_file(tmp.path() / fs::u8path(file), "old");
    NamingCase resolved = c;
    // Replacing inside the dumped JSON reaches strings at any depth, such as the entries of refs,
    // without walking the tree. The 5 is the length of "{tmp}", and the loop ends when no marker
    // is left.
    for (auto& t : resolved.tasks) {
      std::string dumped = t.extra.dump();
      for (std::size_t at; (at = dumped.find("{tmp}")) != std::string::npos;) dumped.replace(at, 5, tmp.path().string());
      t.extra = ojson::parse(dumped);
    }
    // The run lives for one turn of the loop. Later cases expect names such as A_1.png again in
    // the same folder, so they rely on its names being free once it is gone.
    auto r = prepared(resolved);
    ASSERT_TRUE(r);
    fix_output_paths(*r);
    // Stops the case here on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(r->all_tasks.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(relative(r->all_tasks[i]["out_path"]), c.expected[i].first) << i;
      EXPECT_EQ(relative(r->all_tasks[i]["png_out_path"]), c.expected[i].second) << i;
    }
    for (const auto& file : c.existing) EXPECT_EQ(read_file(tmp.path() / fs::u8path(file)), "old");
    // With png output the file and its twin are one path, so two tasks hold 2 names; with jpg they
    // hold 4.
    const std::size_t distinct = c.out_ext == "png" ? c.tasks.size() : 2 * c.tasks.size();
    EXPECT_EQ(r->output_names.size(), distinct);
  }
}

TEST_F(OutputNamesTest, TwoLiveRunsNeverGetOneName) {
  NamingCase c{.name = "shared", .tasks = {{"A"}, {"a"}}};
  // Both runs are prepared before either fixes its names, so they are alive together and nothing
  // but the shared reservations keeps them apart.
  auto older = prepared(c);
  auto newer = prepared(c);
  ASSERT_TRUE(older && newer);
  fix_output_paths(*older);
  fix_output_paths(*newer);
  std::set<std::string> names;
  for (const auto* r : {older.get(), newer.get()})
    for (const auto& task : r->all_tasks) {
      // Lower-casing first makes names that differ only in case count as one. Two runs of two
      // tasks with two names each must then leave 8 entries.
      names.insert(text::lower(task["out_path"].get<std::string>()));
      names.insert(text::lower(task["png_out_path"].get<std::string>()));
    }
  EXPECT_EQ(names.size(), 8u);

  // Once the older run has ended its names are free for the next run.
  const std::string first = older->all_tasks[0]["out_path"];
  older->output_names.release();
  EXPECT_FALSE(OutputReservations::process().reserved(first));
  auto next = prepared(c);
  fix_output_paths(*next);
  EXPECT_EQ(next->all_tasks[0]["out_path"], first);
}

TEST_F(OutputNamesTest, AResumedTaskKeepsItsStoredNamesAndHoldsThem) {
  photo("seed.png");
  run(false);
  // The first run's outcome is dropped; the one started with true is the run whose tasks are
  // replaced below.
  const Outcome o = run(true);
  ASSERT_TRUE(o.reached_tasks) << failure;
  BatchRun& r = *o.run;
  r.storage_mode = "总文件夹";
  r.out_ext = "jpg";
  r.batch_output_dir = output / "生成图片_批次";
  const fs::path batch = output / "生成图片_批次";
  GenerationTask kept = ojson{{"base_name", "A"}, {"prompt_index", 1},
                              {"out_path", (batch / "A_1.jpg").string()},
                              {"png_out_path", (batch / "A_1.png").string()}};
  GenerationTask fresh = ojson{{"base_name", "A"}, {"prompt_index", 1}, {"out_path", (batch / "A_1.jpg").string()}};
  // The kept task's own image is now on disk. Its stored name must survive that, though an
  // existing file makes a newly named task move on to the next number.
  write_file(batch / "A_1.jpg", "saved since");
  r.all_tasks = {kept, fresh};
  // Both indices point into all_tasks, with the kept task first.
  r.tasks = {0, 1};
  fix_output_paths(r);
  EXPECT_EQ(r.all_tasks[0]["out_path"], (batch / "A_1.jpg").string());
  EXPECT_EQ(r.all_tasks[0]["png_out_path"], (batch / "A_1.png").string());
  // A task whose snapshot lacks a name is named afresh, around the names the
  // kept task holds.
  EXPECT_EQ(r.all_tasks[1]["out_path"], (batch / "A_1_2.jpg").string());
  EXPECT_EQ(r.all_tasks[1]["png_out_path"], (batch / "A_1_2.png").string());
  // The name was stored as A_1.png, so finding it under this spelling shows that the lookup
  // ignores case.
  EXPECT_TRUE(OutputReservations::process().reserved(batch / "a_1.PNG"));
}

}  // namespace
}  // namespace kestrune::batch::testing
