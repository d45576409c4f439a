/*
 * Checks the JSON record, kept inside an input folder, of the output files generated for it.
 * Recording normalises the output's path into a key, merges it with the entries already stored and
 * rewrites the file; loading reads the file back as a set of normalised keys. Most tests record or
 * write a registry by hand in a temporary folder, then compare the loaded set or the raw bytes.
 */
#include "core/output_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/app_values.h"
#include "core/error.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/uregex.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Puts the keys into byte order so that comparisons don't depend on how the set iterates.
std::vector<std::string> sorted(const PathKeySet& keys) {
  std::vector<std::string> out(keys.begin(), keys.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Directory iteration has no specified order, so the names are sorted before they are compared.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Works out the expected key with the standard library alone, so the function under test isn't
// checked against itself. `weakly_canonical` accepts paths whose last parts don't exist.
std::string key_text(const fs::path& p) { return fs::weakly_canonical(p).string(); }

TEST(NormalizedPathKey, ResolvesAndKeepsCase) {
  TempDir tmp;
  // The temporary folder may itself be reached through a link. Keys come out resolved, so the
  // expected strings must start from the resolved folder too.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "Real");
  write_file(base / "Real" / "A_1.PNG", "x");
  fs::create_directory_symlink(base / "Real", base / "Link");

  struct Case {
    fs::path input;
    std::string expected;
  };
  // Of these paths only `Real`, `Link` and `A_1.PNG` exist. `Link/New/X.png` therefore becomes
  // `Real/New/X.png`: the link is followed and the missing tail is appended. `Sub/..` cancels out
  // although there is no `Sub`.
  const std::vector<Case> cases = {
      {base / "Real" / "A_1.PNG", (base / "Real" / "A_1.PNG").string()},
      // Links are resolved as far as the path exists; the rest stays as written.
      {base / "Link" / "A_1.PNG", (base / "Real" / "A_1.PNG").string()},
      {base / "Link" / "New" / "X.png", (base / "Real" / "New" / "X.png").string()},
      {base / "Real" / "Sub" / ".." / "B.jpg", (base / "Real" / "B.jpg").string()},
      {base / "输出" / "图片Ä.PNG", (base / "输出" / "图片Ä.PNG").string()},
      // Separators stay normalised.
      {base.string() + "//Real/./A_1.PNG", (base / "Real" / "A_1.PNG").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    EXPECT_EQ(normalized_path_key(c.input), c.expected);
  }
  // A relative path is taken against the working folder.
  EXPECT_EQ(normalized_path_key("Rel/Out.PNG"), key_text(fs::current_path() / "Rel" / "Out.PNG"));
  // Names that differ only by case are different files on Linux.
  EXPECT_NE(normalized_path_key(base / "REAL" / "a_1.png"), normalized_path_key(base / "Real" / "A_1.PNG"));
}

TEST(OutputRegistry, NamesThatDifferOnlyByCaseAreTwoOutputs) {
  TempDir tmp;
  const fs::path input = tmp / "产品图";
  fs::create_directories(input);
  write_file(input / "out.png", "x");
  write_file(input / "Out.png", "y");
  // Both files are on disk but just one is recorded, so a key that ignored case would wrongly
  // report the other as generated as well.
  record_generated_output(input, input / "out.png");

  const PathKeySet recorded = load_generated_output_registry(input);
  EXPECT_EQ(recorded.count(normalized_path_key(input / "out.png")), 1u);
  EXPECT_EQ(recorded.count(normalized_path_key(input / "Out.png")), 0u) << "\"Out.png\" is not generated yet";

  record_generated_output(input, input / "Out.png");
  EXPECT_EQ(load_generated_output_registry(input).size(), 2u);
}

TEST(OutputRegistry, FirstRecordWritesReadableFile) {
  TempDir tmp;
  const fs::path input = tmp / "产品图";
  fs::create_directories(input / "输出");
  const fs::path out = input / "输出" / "杯子_1.png";
  record_generated_output(input, out);

  const fs::path file = input / std::string(GENERATED_OUTPUT_REGISTRY_NAME);
  const std::string bytes = read_file(file);
  const std::string key = normalized_path_key(out);
  // Indented by two spaces, CR LF line breaks, no byte-order mark, Chinese kept
  // as itself, members in their fixed order.
  const Regex layout(
      "\\{\\r\\n  \"version\": 1,\\r\\n  \"updated_at\": \"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\",\\r\\n"
      "  \"generated_files\": \\[\\r\\n    \"([^\"]*)\"\\r\\n  \\]\\r\\n\\}");
  // `find` may match anywhere in the text, so the begin and end checks make the layout cover the
  // whole file. This also rules out a byte-order mark in front and a line break after the last
  // brace.
  auto m = layout.find(bytes);
  ASSERT_TRUE(m && m->begin == 0 && m->end == bytes.size()) << bytes;
  EXPECT_EQ(m->str(1), key);
  EXPECT_NE(key.find("输出/杯子_1.png"), std::string::npos);
  EXPECT_EQ(bytes.find("\\u"), std::string::npos);
  // The output itself was never created, so recording doesn't need it to exist. The listing also
  // shows that writing the registry leaves no helper file behind.
  EXPECT_EQ(files_in(input), (std::vector<std::string>{std::string(GENERATED_OUTPUT_REGISTRY_NAME), "输出"}));

  EXPECT_EQ(sorted(load_generated_output_registry(input)), std::vector<std::string>{key});
}

TEST(OutputRegistry, RecordingAddsSortsAndKeepsEachKeyOnce) {
  TempDir tmp;
  const fs::path input = tmp.path();
  // Six calls, with `b.png` given twice, must leave five entries.
  for (const char* name : {"b.png", "中.png", "A.png", "a_1.png", "b.png", "B.PNG"}) record_generated_output(input, input / "out" / name);

  auto doc = parse_json(read_file(input / std::string(GENERATED_OUTPUT_REGISTRY_NAME)));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // The keys are read in file order and not sorted here, because the stored order is what is being
  // tested.
  for (const auto& k : (*doc)["generated_files"]) keys.push_back(k.get<std::string>());
  const std::string dir = normalized_path_key(input / "out");
  // Code-point order, one entry per key ("B.PNG" and "b.png" are two).
  EXPECT_EQ(keys, (std::vector<std::string>{dir + "/A.png", dir + "/B.PNG", dir + "/a_1.png", dir + "/b.png",
                                            dir + "/中.png"}));
  EXPECT_EQ((*doc)["version"], 1);
}

// A record rewrites the other entries as they are stored (the program stored
// them normalised) instead of walking every path again; loading still
// compares them normalised.
TEST(OutputRegistry, RecordingKeepsTheOtherEntriesAsStored) {
  TempDir tmp;
  // Names the same file as `x/A.png` but isn't in normalised form, so it shows whether a stored
  // entry was rewritten.
  const std::string spelt = tmp.path().string() + "//x/./A.png";
  write_file(tmp / std::string(GENERATED_OUTPUT_REGISTRY_NAME), "{\"generated_files\": [\"" + spelt + "\"]}");
  record_generated_output(tmp.path(), tmp / "x" / "B.png");
  auto doc = parse_json(read_file(tmp / std::string(GENERATED_OUTPUT_REGISTRY_NAME)));
  ASSERT_TRUE(doc);
  // Two strings in braces build a JSON array, and arrays compare in order: the old entry, spelt as
  // it was, then the new key.
  EXPECT_EQ((*doc)["generated_files"], (ojson{spelt, normalized_path_key(tmp / "x" / "B.png")}));
  EXPECT_EQ(sorted(load_generated_output_registry(tmp.path())),
            (std::vector<std::string>{normalized_path_key(tmp / "x" / "A.png"), normalized_path_key(tmp / "x" / "B.png")}));
}

TEST(OutputRegistry, LoadingTable) {
  TempDir tmp;
  const std::string outside = normalized_path_key(tmp / "x" / "A.png");
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nullopt: no registry file
    std::vector<std::string> expected;
  };
  // One entry of the wrong type discards the whole list: the number 5 beside a good path gives an
  // empty set. Blank strings are merely skipped, and the good path next to them is kept. No
  // unreadable content makes loading throw.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}},
      {"empty file", "", {}},
      {"not JSON", "{\"generated_files\": [", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"generated_files\": [\"" + outside + "\"]}", {}},
      {"not UTF-8", "{\"generated_files\": [\"\xFF\"]}", {}},
      {"top level array", "[\"" + outside + "\"]", {}},
      {"no list", "{\"version\": 1}", {}},
      {"list is null", "{\"generated_files\": null}", {}},
      {"a number in the list", "{\"generated_files\": [\"" + outside + "\", 5]}", {}},
      {"blank entries", "{\"generated_files\": [\"\", \"  \", \"" + outside + "\"]}", {outside}},
      {"stored spelling normalised again",
       "{\"generated_files\": [\"" + tmp.path().string() + "//x/./A.png\"]}",
       {outside}},
      {"another case is another file", "{\"generated_files\": [\"" + (tmp / "X" / "a.PNG").string() + "\"]}",
       {normalized_path_key(tmp / "X" / "a.PNG")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // `c` refers to an element of the vector, so the pointer difference is its index. Each case
    // gets its own folder, and the registry of one can't be seen by the next.
    const fs::path input = tmp / ("case_" + std::to_string(&c - cases.data()));
    fs::create_directories(input);
    if (c.content) write_file(input / std::string(GENERATED_OUTPUT_REGISTRY_NAME), *c.content);
    EXPECT_EQ(sorted(load_generated_output_registry(input)), c.expected);
  }
}

TEST(OutputRegistry, RelativeEntryResolvesAgainstWorkingFolder) {
  TempDir tmp;
  // The registry lies in the temporary folder, yet its relative entry is expected under the
  // process's working folder, not beside the registry.
  write_file(tmp / std::string(GENERATED_OUTPUT_REGISTRY_NAME), "{\"generated_files\": [\"Sub/Out.png\"]}");
  EXPECT_EQ(sorted(load_generated_output_registry(tmp.path())),
            std::vector<std::string>{key_text(fs::current_path() / "Sub" / "Out.png")});
}

TEST(OutputRegistry, UnusableRegistryIsMovedAsideBeforeRewrite) {
  struct Case {
    std::string label;
    std::string content;
    bool moved_aside;
  };
  const std::vector<Case> cases = {
      {"broken JSON", "{\"generated_files\": [\"/a/old.png\"", true},
      {"a number among keys", "{\"generated_files\": [\"/a/old.png\", 7]}", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"generated_files\": [\"/a/old.png\"]}", true},
      {"top level not an object", "[\"/a/old.png\"]", true},
      // Readable, merely without a list: rewritten with a proper one.
      {"list missing", "{\"version\": 1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so files moved aside by an earlier case aren't counted.
    TempDir tmp;
    const fs::path file = tmp / std::string(GENERATED_OUTPUT_REGISTRY_NAME);
    write_file(file, c.content);
    record_generated_output(tmp.path(), tmp / "new.png");

    // Nothing is salvaged from an unusable registry: `/a/old.png` is absent from the new list,
    // even where it could still be read from the text.
    EXPECT_EQ(sorted(load_generated_output_registry(tmp.path())), std::vector<std::string>{normalized_path_key(tmp / "new.png")});
    std::vector<std::string> aside;
    for (const auto& name : files_in(tmp.path()))
      if (name.rfind(std::string(GENERATED_OUTPUT_REGISTRY_NAME) + ".bad-", 0) == 0) aside.push_back(name);
    // Must be an assertion that stops the test, since `aside[0]` is read below.
    ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
    if (c.moved_aside) {
      EXPECT_EQ(read_file(tmp / aside[0]), c.content);  // nothing of it is lost
    }
  }
}

TEST(OutputRegistry, WriteFailureReachesCaller) {
  TempDir tmp;
  write_file(tmp / "not_a_folder", "x");
  // The input folder is a regular file, so no registry can be created under it. The error has to
  // come out of the call, and the file must keep its content.
  EXPECT_THROW(record_generated_output(tmp / "not_a_folder", tmp / "o.png"), Error);
  EXPECT_EQ(read_file(tmp / "not_a_folder"), "x");
}

// Two runs recording into one input folder at once (an older run still
// stopping while a new one works): every entry of both survives, whichever
// way the folder is spelt.
TEST(OutputRegistry, ConcurrentRecordsOfOneFolderLoseNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "input");
  constexpr int kPerRun = 60;
  // Each record rewrites the file together with the entries found there, so two overlapping calls
  // that weren't serialised could each drop the other's key. The prefixes keep the keys of the
  // three threads distinct.
  auto run = [&](const fs::path& input, const std::string& prefix) {
    for (int i = 0; i < kPerRun; ++i) record_generated_output(input, tmp / "out" / (prefix + std::to_string(i) + ".png"));
  };
  std::thread first(run, tmp / "input", "a");
  // The same folder spelt with a trailing `.`: a lock chosen by the raw path text would not hold
  // this thread back from the other two.
  std::thread second(run, tmp / "input" / "." , "b");
  std::thread third(run, tmp / "input", "c");
  first.join();
  second.join();
  third.join();
  // All keys differ, so exactly 3 × 60 = 180 must remain; a single lost update lowers the count.
  EXPECT_EQ(load_generated_output_registry(tmp / "input").size(), 3u * kPerRun);
}

}  // namespace
}  // namespace kestrune
