/*
 * Exercises saving planned tasks as a JSON snapshot, reading them back, and computing the digest
 * that identifies a task across runs. Tasks are planned or built by hand, serialized with defaults
 * filled in, and restored only if they carry a resume_key; restoring can also hold their paths to
 * given folders, for the whole list or task by task. The identity tests use real files in a
 * temporary folder, because a reference's size and modification time are part of the key. The
 * closing test loads resume files, where unusable content becomes a fixed fallback.
 */
#include "core/task_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/task_plan.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Gives the file a known time, which the expected identity texts contain. The nanoseconds are
// split into whole seconds and a rest: 1714000000123456700 becomes 1714000000 s and 123456700 ns.
void set_mtime_ns(const fs::path& p, long long ns) {
  struct timespec times[2];
  times[0].tv_sec = ns / 1000000000LL;
  times[0].tv_nsec = ns % 1000000000LL;
  times[1] = times[0];
  // ASSERT_EQ returns from the function it stands in, so this helper has to return void.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Lists the members in the object's own order, so that a comparison with SNAPSHOT_ORDER checks the
// order too.
std::vector<std::string> keys_of(const ojson& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// One group and one prompt give exactly one task. The limit of 10 references keeps the whole list
// as long as a test passes no more than that.
GenerationTask planned_task(const std::vector<fs::path>& refs) {
  ProductGroup g{"杯子", refs, "杯子"};
  auto tasks = build_task_plan({g}, {"主图"}, 10);
  return tasks.at(0);
}

// The exact member order of a serialized task. Both the serializing and the round-trip test
// compare against it, so a member added to the snapshot must be added here at its place as well.
const std::vector<std::string> SNAPSHOT_ORDER = {
    "group_index", "group_total", "refs", "base_name", "source_base_name", "prompt_index", "prompt_total",
    "base_prompt", "style_name", "style_reference", "multi_style_selection", "pipeline_stage", "pipeline_id",
    "pipeline_parent", "pipeline_reference", "runner_design", "runner_text_prompt", "_submission_state",
    "_service_task_id", "_failure_code", "history_id", "custom_name", "custom_extract_name", "custom_id",
    "custom_output_dir", "verification_source", "sku", "out_path", "png_out_path", "_attempted_once", "_retrieval",
    "resume_key"};

TEST(SerializeGenerationTasks, PlannedTaskGetsAll32MembersWithDefaults) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "x");
  GenerationTask task = planned_task({tmp / "a.jpg"});
  // These three members are not in SNAPSHOT_ORDER, so the key comparison below also proves that
  // they are left out of the snapshot.
  task["name_prompt"] = "only in memory";
  task["order_sheet"] = "s";
  task["order_row"] = 3;

  const ojson snapshot = serialize_generation_tasks({task});
  ASSERT_TRUE(snapshot.is_array());
  ASSERT_EQ(snapshot.size(), 1u);
  const ojson& e = snapshot[0];
  EXPECT_EQ(keys_of(e), SNAPSHOT_ORDER);
  // Holds the 25 members that planning does not set. Together with the 7 planned ones they make up
  // the 32 of the snapshot.
  const ojson expected_defaults = ojson::parse(R"({
    "source_base_name": "", "style_name": "", "style_reference": "", "multi_style_selection": false,
    "pipeline_stage": "", "pipeline_id": "", "pipeline_parent": "", "pipeline_reference": "",
    "runner_design": false, "runner_text_prompt": "", "_submission_state": "not_sent", "_service_task_id": "",
    "_failure_code": "E-NOT-SUBMITTED", "history_id": "", "custom_name": false, "custom_extract_name": false,
    "custom_id": "", "custom_output_dir": "", "verification_source": "", "sku": "", "out_path": "",
    "png_out_path": "", "_attempted_once": false, "_retrieval": null, "resume_key": ""})");
  for (auto it = expected_defaults.begin(); it != expected_defaults.end(); ++it) {
    SCOPED_TRACE(it.key());
    EXPECT_EQ(e[it.key()], it.value());
  }
  EXPECT_EQ(e["group_index"], 1);
  EXPECT_EQ(e["base_name"], "杯子");
  EXPECT_EQ(e["base_prompt"], "主图");
  // The expected side is made canonical too, so the check also holds where the temporary folder
  // itself is reached through a link.
  EXPECT_EQ(e["refs"], ojson::array({fs::canonical(tmp / "a.jpg").string()}));
  EXPECT_FALSE(task.contains("_submission_state"));  // the task itself is left alone
}

TEST(SerializeGenerationTasks, ConversionsPerMember) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  write_file(tmp / "real" / "r.jpg", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  GenerationTask task = ojson::object();
  // The types are wrong on purpose: the text "3" must become 3, 4.9 is cut to 4, and true counts
  // as 1.
  task["group_index"] = "3";
  task["group_total"] = 4.9;
  task["prompt_index"] = true;
  // One reference goes through a link and the other is relative and need not exist, to show both
  // ways in which paths are normalized.
  task["refs"] = ojson::array({(tmp / "link" / "r.jpg").string(), "rel/x.jpg"});
  task["runner_design"] = 1;
  task["custom_name"] = "yes";
  task["_attempted_once"] = ojson::array();
  task["pipeline_id"] = 7;  // kept as it is
  task["_retrieval"] = ojson::parse(R"({"task_id": "t1"})");
  task["out_path"] = (tmp / "o.png").string();
  task["resume_key"] = "k";

  const ojson e = serialize_generation_tasks({task})[0];
  EXPECT_EQ(e["group_index"], 3);
  EXPECT_EQ(e["group_total"], 4);
  EXPECT_EQ(e["prompt_index"], 1);
  // The link is resolved to the real folder, and the relative path is made absolute from the
  // current folder.
  EXPECT_EQ(e["refs"], ojson::array({fs::canonical(tmp / "real" / "r.jpg").string(),
                                     (fs::current_path() / "rel" / "x.jpg").string()}));
  EXPECT_EQ(e["runner_design"], true);
  EXPECT_EQ(e["custom_name"], true);
  // Flags follow truthiness: 1 and "yes" become true, while an empty array becomes false.
  EXPECT_EQ(e["_attempted_once"], false);
  EXPECT_EQ(e["pipeline_id"], 7);
  EXPECT_EQ(e["_retrieval"]["task_id"], "t1");
  EXPECT_EQ(e["out_path"], (tmp / "o.png").string());

  struct Bad {
    std::string label;
    const char* member;
    ojson value;
  };
  // A value that cannot be converted makes the whole call throw; it is not replaced by a default.
  for (const auto& b : std::vector<Bad>{{"index is not a number", "group_index", "x"},
                                        {"index is a list", "prompt_total", ojson::array()},
                                        {"refs entry is not a path", "refs", ojson::array({1})},
                                        {"refs is not a list", "refs", 5}}) {
    SCOPED_TRACE(b.label);
    // Starts each row from the good task, so that only the one member under test is wrong.
    GenerationTask broken = task;
    broken[b.member] = b.value;
    EXPECT_THROW(serialize_generation_tasks({broken}), Error);
  }
}

TEST(DeserializeGenerationTasks, RoundTripAndSkippedEntries) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "x");
  GenerationTask task = planned_task({tmp / "a.jpg"});
  // Planning leaves the resume key empty, and an entry with an empty key is skipped on reading, so
  // the task needs one to survive the round trip.
  task["resume_key"] = std::string(64, 'a');
  task["out_path"] = (tmp / "out" / "杯子_1.png").string();
  task["runner_design"] = 1;

  ojson snapshot = serialize_generation_tasks({task});
  // The next four entries are skipped: three have an empty, zero or absent resume_key, and the
  // fourth is not an object. Of the six entries only the first and the last come back.
  snapshot.push_back(ojson::parse(R"({"resume_key": ""})"));
  snapshot.push_back(ojson::parse(R"({"resume_key": 0, "refs": []})"));
  snapshot.push_back(ojson::parse(R"({"refs": []})"));
  snapshot.push_back(ojson::array({"resume_key", "x"}));
  snapshot.push_back(ojson::parse(R"({"resume_key": "k2", "extra": {"a": 1}})"));

  const auto tasks = deserialize_generation_tasks(snapshot);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["refs"], ojson::array({fs::canonical(tmp / "a.jpg").string()}));
  EXPECT_EQ(tasks[0]["out_path"], (tmp / "out" / "杯子_1.png").string());
  EXPECT_EQ(tasks[0]["runner_design"], true);
  EXPECT_EQ(tasks[0]["custom_name"], false);
  EXPECT_EQ(tasks[0]["_retrieval"], nullptr);
  EXPECT_EQ(keys_of(tasks[0]), SNAPSHOT_ORDER);
  // An entry without references gets an empty list, while a member unknown to the snapshot order
  // is kept, as the next check shows.
  EXPECT_EQ(tasks[1]["refs"], ojson::array());
  EXPECT_EQ(tasks[1]["extra"]["a"], 1);

  // Anything but a list reads as no tasks, without an error.
  for (const ojson& not_a_list : {ojson(nullptr), ojson::object(), ojson("x"), ojson(3)}) {
    SCOPED_TRACE(not_a_list.dump());
    EXPECT_TRUE(deserialize_generation_tasks(not_a_list).empty());
  }
  // Having a usable key, these entries are not skipped, so malformed references raise an error.
  EXPECT_THROW(deserialize_generation_tasks(ojson::parse(R"([{"resume_key": "k", "refs": [1]}])")), Error);
  EXPECT_THROW(deserialize_generation_tasks(ojson::parse(R"([{"resume_key": "k", "refs": "a.jpg"}])")), Error);
}

TEST(DeserializeGenerationTasks, PathsMustStayInsideTheirFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "input" / "sub");
  fs::create_directories(tmp / "output");
  write_file(tmp / "secret.jpg", "x");
  fs::create_symlink(tmp / "secret.jpg", tmp / "input" / "escape.jpg");
  // The first list holds the folders allowed for references, the second those allowed for output
  // paths.
  const SnapshotPathRoots roots{{tmp / "input"}, {tmp / "output"}};

  struct Case {
    std::string label;
    std::string ref;
    std::string out_path;
    bool accepted;
  };
  // The link lies inside the input folder by name but its target does not, so paths must be
  // resolved before they are compared. "input2" begins with the text "input", so a plain prefix
  // comparison would wrongly accept the sibling. An empty output path passes, as there is nothing
  // to check yet.
  const std::vector<Case> cases = {
      {"inside", (tmp / "input" / "sub" / "a.jpg").string(), (tmp / "output" / "a.png").string(), true},
      {"no output path yet", (tmp / "input" / "a.jpg").string(), "", true},
      {"reference outside", (tmp / "secret.jpg").string(), "", false},
      {"dot-dot out of the folder", (tmp / "input" / ".." / "secret.jpg").string(), "", false},
      {"link leading out", (tmp / "input" / "escape.jpg").string(), "", false},
      {"sibling with a common prefix", (tmp / "input2" / "a.jpg").string(), "", false},
      {"output outside", (tmp / "input" / "a.jpg").string(), (tmp / "elsewhere" / "a.png").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ojson entry = ojson::object();
    entry["refs"] = ojson::array({c.ref});
    entry["out_path"] = c.out_path;
    entry["resume_key"] = "k";
    const ojson snapshot = ojson::array({entry});
    if (c.accepted) {
      EXPECT_EQ(deserialize_generation_tasks(snapshot, &roots).size(), 1u);
    } else {
      EXPECT_THROW(deserialize_generation_tasks(snapshot, &roots), Error);
    }
    EXPECT_EQ(deserialize_generation_tasks(snapshot).size(), 1u);  // unchecked without roots
  }
}

// The per-task form: a stray reference marks only its task; stray output
// places are emptied (the two output paths together) rather than refused.
TEST(DeserializeGenerationTasks, PerTaskFormJudgesEachTaskOnItsOwn) {
  TempDir tmp;
  fs::create_directories(tmp / "input");
  fs::create_directories(tmp / "output");
  const SnapshotPathRoots roots{{tmp / "input"}, {tmp / "output"}};
  // far lies under neither root, so it serves as the stray path for references and outputs alike.
  const std::string in = (tmp / "input" / "a.jpg").string(), out = (tmp / "output" / "a.jpg").string(),
                    far = (tmp / "far" / "a.jpg").string();
  struct Case {
    std::string label;
    std::vector<std::string> refs;
    std::string out_path, png_out_path, custom_output_dir;
    bool refused;
    // The kept_ values are what the task should hold after reading; dropped tells whether an
    // output place was emptied on the way.
    std::string kept_out_path, kept_png_out_path, kept_custom_output_dir;
    bool dropped;
  };
  // A stray reference refuses the task but leaves its output paths alone. One stray output path
  // empties both, even though the other was inside. A stray custom folder empties only itself.
  const std::vector<Case> cases = {
      {"inside", {in}, out, out, (tmp / "output" / "A1").string(), false, out, out,
       (tmp / "output" / "A1").string(), false},
      {"reference outside", {in, far}, out, out, "", true, out, out, "", false},
      {"one output path outside", {in}, far, out, "", false, "", "", "", true},
      {"custom folder outside", {in}, out, out, (tmp / "far").string(), false, out, out, "", true},
  };
  ojson snapshot = ojson::array();
  for (const auto& c : cases)
    snapshot.push_back({{"refs", c.refs}, {"out_path", c.out_path}, {"png_out_path", c.png_out_path},
                        {"custom_output_dir", c.custom_output_dir}, {"resume_key", c.label}});
  snapshot.push_back({{"resume_key", ""}});  // dropped like in the whole form
  const auto tasks = deserialize_generation_tasks_per_task(snapshot, roots);
  // The keyless entry leaves no gap behind, so results and cases line up by index in the loop
  // below.
  ASSERT_EQ(tasks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tasks[i].refused.empty(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(tasks[i].refused, "续跑记录中的参考图片不在任务文件夹内：" + far);
    }
    EXPECT_EQ(tasks[i].task["out_path"], c.kept_out_path);
    EXPECT_EQ(tasks[i].task["png_out_path"], c.kept_png_out_path);
    EXPECT_EQ(tasks[i].task["custom_output_dir"], c.kept_custom_output_dir);
    EXPECT_EQ(tasks[i].outputs_dropped, c.dropped);
    // References come back as they were stored, including the stray one of a refused task.
    EXPECT_EQ(tasks[i].task["refs"], ojson(c.refs));
  }
  EXPECT_THROW(deserialize_generation_tasks(snapshot, &roots), Error);  // the whole form still refuses
  // A malformed reference list still throws here: only misplaced paths are judged task by task.
  EXPECT_THROW(deserialize_generation_tasks_per_task(ojson::parse(R"([{"resume_key": "k", "refs": [1]}])"), roots),
               Error);
}

// Canonical texts and digests below were computed independently with Python's
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) and
// hashlib.sha256.
TEST(GenerationResumeKey, CanonicalTextAndDigest) {
  TempDir tmp;
  const fs::path input = tmp / "input";
  fs::create_directories(input / "款式1");
  // The length is fixed because it appears in the expected text: 512 bytes here and 3 for the
  // other file.
  write_file(input / "款式1" / "a.jpg", std::string(512, 'x'));
  set_mtime_ns(input / "款式1" / "a.jpg", 1714000000123456700LL);
  write_file(input / "a.jpg", "abc");
  set_mtime_ns(input / "a.jpg", 1700000000000000000LL);

  GenerationTask simple = ojson::object();
  simple["base_name"] = "a";
  simple["prompt_index"] = 1;
  simple["base_prompt"] = "主图";
  simple["refs"] = ojson::array({(input / "款式1" / "a.jpg").string()});

  GenerationTask rich = ojson::object();
  rich["base_name"] = "杯子";
  rich["prompt_index"] = 2;
  rich["base_prompt"] = "say \"hi\"\\\n\t\x01\x7f";
  // b.png is never created, so its entry in the expected text carries size 0 and time 0.
  rich["refs"] = ojson::array({(input / "a.jpg").string(), (input / "款式1" / "b.png").string()});
  rich["runner_design"] = true;
  rich["style_name"] = "风格A";
  rich["group_index"] = 9;  // not part of the identity
  const ojson rich_settings = ojson::parse(R"({"model": "gpt-image-1", "size": "1024x1536",
      "image_ratio": "自动识别产品比例", "print_transfer": true, "storage_mode": "每组文件夹",
      "similarity": "高", "concurrency": 4})");

  struct Case {
    std::string label;
    GenerationTask task;
    ojson settings;
    std::string text, key;
  };
  // The expected texts list members in sorted order with their defaults filled in. A changed
  // default or member name alters the digest, so keys saved earlier would no longer match. The
  // second text is split around "\x7f" because a raw string literal does not interpret escapes.
  const std::vector<Case> cases = {
      {"reference in a subfolder, empty settings", simple, ojson::object(),
       R"({"art_style":"无","artist_style":"无","background":"","base_name":"a","format":"","model":"","ornament_pattern":"无","pattern_layout":"无","print_transfer":false,"prompt":"主图","prompt_index":1,"prompt_mode":"","prompt_rule_entry":"","quality":"","reference_batch":false,"refs":[["款式1/a.jpg",512,1714000000123456700]],"runner_design":false,"runner_manual_text":"","runner_text_layout":"","runner_text_mode":"","runner_text_prompt":"","similarity":"无","size":"","storage_mode":"总文件夹","style_name":"","style_reference":""})",
       "0022fc652a00b4ea89a4f717079b1047c0afbd216a8d9a996607558bec8eff3d"},
      {"escapes, missing reference, auto ratio", rich, rich_settings,
       R"({"art_style":"无","artist_style":"无","background":"","base_name":"杯子","format":"","image_ratio":"自动识别产品比例","model":"gpt-image-1","ornament_pattern":"无","pattern_layout":"无","print_transfer":true,"prompt":"say \"hi\"\\\n\t\u0001)"
       "\x7f"
       R"(","prompt_index":2,"prompt_mode":"","prompt_rule_entry":"","quality":"","reference_batch":false,"refs":[["a.jpg",3,1700000000000000000],["款式1/b.png",0,0]],"runner_design":true,"runner_manual_text":"","runner_text_layout":"","runner_text_mode":"","runner_text_prompt":"","similarity":"高","size":"1024x1536","storage_mode":"每组文件夹","style_name":"风格A","style_reference":""})",
       "2bac34fad66fa12bfa2db49fecf89fbe8ebcbe6b9117a2b602146b2f7c893435"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The text is compared as well as the digest, since a differing digest alone would not show
    // which member changed.
    EXPECT_EQ(generation_resume_identity_text(c.task, input, c.settings), c.text);
    EXPECT_EQ(generation_resume_key(c.task, input, c.settings), c.key);
  }
}

TEST(GenerationResumeKey, ReferenceTexts) {
  TempDir tmp;
  const fs::path input = tmp / "Photos";
  fs::create_directories(input / "sub");
  write_file(input / "a.jpg", "x");
  write_file(input / "sub" / "b.jpg", "x");
  write_file(tmp / "outside.jpg", "x");
  fs::create_directory_symlink(input, tmp / "via");

  struct Case {
    std::string label;
    fs::path ref;
    fs::path input_dir;
    std::string expected;
  };
  // A reference inside the input folder is named relative to it, so the key does not depend on
  // where that folder lies; one outside keeps its full canonical path. The folder still counts as
  // the same when given through a link or in another letter case.
  const std::vector<Case> cases = {
      {"directly inside", input / "a.jpg", input, "a.jpg"},
      {"in a subfolder", input / "sub" / "b.jpg", input, "sub/b.jpg"},
      {"outside", tmp / "outside.jpg", input, fs::canonical(tmp / "outside.jpg").string()},
      {"input folder named through a link", input / "sub" / "b.jpg", tmp / "via", "sub/b.jpg"},
      {"input folder differing in letter case", input / "a.jpg", tmp / "photos", "a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GenerationTask task = ojson::object();
    task["refs"] = ojson::array({c.ref.string()});
    // Each entry of refs is a triple of path text, size and modification time; only the path is of
    // interest here.
    const ojson id = ojson::parse(generation_resume_identity_text(task, c.input_dir, ojson::object()));
    EXPECT_EQ(id["refs"][0][0], c.expected);
  }
}

TEST(GenerationResumeKey, WhatChangesTheKey) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "x");
  GenerationTask task = planned_task({tmp / "a.jpg"});
  const ojson base_settings = ojson::parse(R"({"model": "m1", "size": "1K", "concurrency": 2})");
  const std::string base_key = generation_resume_key(task, tmp.path(), base_settings);
  // A SHA-256 digest is 32 bytes, which makes 64 lower-case hexadecimal digits.
  EXPECT_EQ(base_key.size(), 64u);
  EXPECT_EQ(base_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Takes the object by value and returns the changed copy, so the shared task and settings stay
  // as they are for the other rows.
  auto with = [](ojson obj, const char* k, ojson v) {
    obj[k] = std::move(v);
    return obj;
  };
  struct Case {
    std::string label;
    GenerationTask task;
    ojson settings;
    bool same;
  };
  const ojson reordered = ojson::parse(R"({"concurrency": 2, "size": "1K", "model": "m1"})");
  GenerationTask task_reordered = ojson::object();
  for (const auto& k : {"base_prompt", "prompt_total", "prompt_index", "base_name", "refs", "group_total", "group_index"})
    task_reordered[k] = task[k];
  // Only the automatic ratio enters the identity, so a preset such as 1:1 leaves the key
  // unchanged. The rows marked true differ from the base in ways that must not cause a task to be
  // treated as new.
  const std::vector<Case> cases = {
      {"setting outside the identity", task, with(base_settings, "concurrency", 8), true},
      {"preset ratio", task, with(base_settings, "image_ratio", "1:1"), true},
      {"member order of settings", task, reordered, true},
      {"member order of the task", task_reordered, base_settings, true},
      {"task field outside the identity", with(task, "group_total", 99), base_settings, true},
      {"output path", with(task, "out_path", "/x.png"), base_settings, true},
      {"model", task, with(base_settings, "model", "m2"), false},
      {"size", task, with(base_settings, "size", "2K"), false},
      {"auto ratio", task, with(base_settings, "image_ratio", "自动识别产品比例"), false},
      {"print transfer", task, with(base_settings, "print_transfer", 1), false},
      {"prompt", with(task, "base_prompt", "别的"), base_settings, false},
      {"prompt index", with(task, "prompt_index", 2), base_settings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(generation_resume_key(c.task, tmp.path(), c.settings) == base_key, c.same);
  }

  // Editing or removing the reference changes the key.
  write_file(tmp / "a.jpg", "longer");
  // The file grows from 1 byte to 6, so the key differs even if both writes were to get the same
  // modification time.
  const std::string edited = generation_resume_key(task, tmp.path(), base_settings);
  EXPECT_NE(edited, base_key);
  fs::remove(tmp / "a.jpg");
  const ojson id = ojson::parse(generation_resume_identity_text(task, tmp.path(), base_settings));
  // A removed reference keeps its path and gets zeros for size and time, so the identity can still
  // be computed.
  EXPECT_EQ(id["refs"][0], ojson::parse(R"(["a.jpg", 0, 0])"));
  EXPECT_NE(generation_resume_key(task, tmp.path(), base_settings), edited);
}

TEST(LoadGenerationResumeFile, FallbackTable) {
  TempDir tmp;
  const std::string fallback = R"({"version":1,"completed":{}})";
  struct Case {
    std::string label;
    // No value means the file is not created at all, unlike "", which creates an empty file.
    std::optional<std::string> content;
    std::string expected;  // compact text of the result
  };
  // A file is usable only if it is valid JSON in clean UTF-8 without a byte-order mark and has an
  // object under "completed". Otherwise all of it is discarded: the rows with version 2 and no
  // such object come back as version 1. A usable file keeps its members and their order, and a
  // missing version is not added.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, fallback},
      {"empty", "", fallback},
      {"empty array", "[]", fallback},
      {"no completed", R"({"version": 2})", fallback},
      {"completed is a list", R"({"version": 2, "completed": []})", fallback},
      {"invalid JSON", R"({"completed": {})", fallback},
      {"byte-order mark", "\xEF\xBB\xBF{\"completed\": {}}", fallback},
      {"not UTF-8", "{\"completed\": {}, \"x\": \"\xC3\"}", fallback},
      {"resume index", R"({"version": 2, "active_file": "批次.json", "batch_id": "b1", "completed": {}})",
       R"({"version":2,"active_file":"批次.json","batch_id":"b1","completed":{}})"},
      {"batch file keeps everything", R"({"completed": {"k": true}, "task_snapshot": [{"resume_key": "k"}]})",
       R"({"completed":{"k":true},"task_snapshot":[{"resume_key":"k"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The distance from the start of the vector numbers the rows, giving case0.json for the first.
    // This relies on c being a reference to the element; a copy would lie elsewhere in memory.
    const fs::path file = tmp / ("case" + std::to_string(&c - cases.data()) + ".json");
    if (c.content) write_file(file, *c.content);
    // Comparing the compact text checks member order along with the values.
    EXPECT_EQ(dumps(load_generation_resume_file(file), compact_style()), c.expected);
  }
  // A folder in place of the file reads as the fallback too.
  fs::create_directories(tmp / "dir.json");
  EXPECT_EQ(dumps(load_generation_resume_file(tmp / "dir.json"), compact_style()), fallback);

  ojson first = load_generation_resume_file(tmp / "missing.json");
  ojson second = load_generation_resume_file(tmp / "missing.json");
  // Changing one result must not show in the other, which would happen if both calls handed out
  // the same fallback object.
  first["completed"]["k"] = true;
  EXPECT_TRUE(second["completed"].empty());
}

}  // namespace
}  // namespace kestrune
