/*
 * Exercises how the title model list and the built-in title instructions are chosen from two JSON
 * copies, one in a per-user folder and one beside the program. The fixture points APPDATA into a
 * temporary folder, the tests write the copies there as text, and the loaders read them back from
 * disk on each call. The copies are ranked by version, and a copy with nothing usable to offer
 * lets the other one answer. Models and instructions are picked by separate loaders, so a copy
 * with an empty model list can still supply the instructions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "service/title_models.h"
#include "support/test_support.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

using testing::TempDir;

// A per-user folder (APPDATA) and a program folder of the test's own.
class TitleModelCopies : public ::testing::Test {
 protected:
  // Creates only the program folder. The per-user folder stays absent until write_user or a load
  // makes it, which the folder-creation test depends on.
  void SetUp() override {
    env_.set("APPDATA", (home_ / "roaming").string());
    fs::create_directories(program_dir());
  }

  // Spelled out here instead of asked from the service, so the comparison with
  // service::title_models_dir() is a real check. u8path keeps the Chinese folder name intact
  // whatever the platform's narrow encoding.
  fs::path user_dir() const { return home_.path() / "roaming" / "KestruneAI" / fs::u8path("标题模型"); }
  fs::path program_dir() const { return home_.path() / "program"; }
  fs::path user_copy() const { return user_dir() / "title_models.json"; }
  fs::path program_copy() const { return program_dir() / "title_models.json"; }

  void write_user(const std::string& text) {
    fs::create_directories(user_dir());
    testing::write_file(user_copy(), text);
  }
  void write_program(const std::string& text) { testing::write_file(program_copy(), text); }
  // Exactly these copies; an empty text: no such copy.
  void place(const std::string& user, const std::string& program) {
    // The table tests call this repeatedly within one fixture, so the previous case's copies must
    // go first. Removing a file that does not exist is not an error.
    fs::remove(user_copy());
    fs::remove(program_copy());
    if (!user.empty()) write_user(user);
    if (!program.empty()) write_program(program);
  }

  // A discarded `version` leaves the key out, while nullptr writes "version": null; the table
  // needs both forms. Null `prompts` leaves out builtin_prompts, but an empty object or a list is
  // written as given.
  static std::string copy_with(const ojson& version, const ojson& models, const ojson& prompts = nullptr) {
    ojson doc = ojson::object();
    if (!version.is_discarded()) doc["version"] = version;
    doc["models"] = models;
    if (!prompts.is_null()) doc["builtin_prompts"] = prompts;
    return doc.dump();
  }
  static ojson model(const std::string& name, const std::string& id = "m") {
    return {{"name", name}, {"provider", "volcengine"}, {"model", id}, {"base_url", "https://ark.example.test/v3"}};
  }
  // Loads afresh from disk and keeps the loader's order. A record whose name is not a string would
  // throw here and fail the test.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& m : load_title_models(program_dir())) out.push_back(m["name"].get<std::string>());
    return out;
  }

  // Declared before env_, so it is destroyed after it: the folder still exists while the
  // environment guard is torn down.
  TempDir home_;
  testing::EnvGuard env_;
};

TEST_F(TitleModelCopies, TheHigherVersionWinsThePerUserCopyOnATie) {
  struct Case {
    std::string name;
    std::string user, program;  // empty: no such copy
    std::vector<std::string> models;
  };
  // The two lists differ only in the model's name, so the loaded name tells which copy was used.
  const ojson u = ojson::array({model("用户")}), p = ojson::array({model("程序")});
  // The version only sets the order of asking. Version 9 with an empty list yields to version 1,
  // yet version 9 holding only unusable records ends the search with an empty result. Version text
  // "5.5" is not cut to 5: it ranks below 0, so the program copy wins.
  const std::vector<Case> cases = {
      {"user higher", copy_with(3, u), copy_with(2, p), {"用户"}},
      {"program higher", copy_with(2, u), copy_with(3, p), {"程序"}},
      {"tie", copy_with(2, u), copy_with(2, p), {"用户"}},
      {"user missing", "", copy_with(0, p), {"程序"}},
      {"program missing", copy_with(-4, u), "", {"用户"}},
      {"neither", "", "", {}},
      {"versions as text", copy_with("5", u), copy_with(4, p), {"用户"}},
      {"version text with blanks and sign", copy_with(" +6 ", u), copy_with(5, p), {"用户"}},
      {"fraction cut toward zero", copy_with(2.9, u), copy_with(2, p), {"用户"}},
      {"true counts as 1", copy_with(true, u), copy_with(0, p), {"用户"}},
      {"fraction in a text is no version", copy_with("5.5", u), copy_with(0, p), {"程序"}},
      {"null version is no version", copy_with(nullptr, u), copy_with(-1, p), {"用户"}},
      {"no version counts 0", copy_with(ojson(ojson::value_t::discarded), u), copy_with(-1, p), {"用户"}},
      {"byte-order mark", "\xEF\xBB\xBF" + copy_with(9, u), copy_with(2, p), {"用户"}},
      {"broken JSON ranks last", "{\"version\": 9, \"models\": [", copy_with(0, p), {"程序"}},
      {"not UTF-8", copy_with(9, ojson::array({model("x")})) + "\xFF", copy_with(0, p), {"程序"}},
      {"top level a list", "[1, 2]", copy_with(0, p), {"程序"}},
      {"empty models passes the turn", copy_with(9, ojson::array()), copy_with(1, p), {"程序"}},
      {"models not a list passes the turn", copy_with(9, ojson::object()), copy_with(1, p), {"程序"}},
      {"no usable record still decides",
       copy_with(9, ojson::array({{{"name", "无模型"}}, {{"name", ""}, {"model", "m"}}, 7})), copy_with(1, p), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.user, c.program);
    EXPECT_EQ(names(), c.models);
  }
}

TEST_F(TitleModelCopies, RecordsKeepTheirFieldsUnusableOnesGoAndTheRetiredModelIsMigrated) {
  // Seven records go in and three come out. An empty model, a numeric name, a list as model and a
  // bare string are each dropped without costing their neighbours.
  write_user(copy_with(1, ojson::array({
                              model("甲", "doubao-vision"),
                              {{"name", "无模型"}, {"model", ""}},
                              {{"name", 0}, {"model", "m"}},
                              {{"name", "空表"}, {"model", ojson::array()}},
                              "not an object",
                              {{"name", "旧 OpenAI"}, {"provider", "openai"}, {"model", " GPT-6.1-SOL "}, {"extra", 1}},
                              {{"name", "火山同名"}, {"provider", "volcengine"}, {"model", "gpt-6.1-sol"}},
                          })));
  const ojson models = load_title_models(program_dir());
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], model("甲", "doubao-vision"));
  // " GPT-6.1-SOL " matches despite its blanks and capitals. Migration rewrites name and model in
  // place and carries unrelated fields such as `extra` along.
  EXPECT_EQ(models[1]["name"], "OpenAI · GPT-5.6 Sol");
  EXPECT_EQ(models[1]["model"], "gpt-5.6-sol");
  EXPECT_EQ(models[1]["extra"], 1);
  // The same model id under another provider is left alone: migration looks at the provider as
  // well as the id.
  EXPECT_EQ(models[2]["model"], "gpt-6.1-sol");
  EXPECT_EQ(title_workers(models[1]), 20);
}

TEST_F(TitleModelCopies, LoadingCreatesThePerUserFolderTheRefreshWritesInto) {
  // Must come before the first load, since loading is what creates the folder.
  EXPECT_FALSE(fs::exists(user_dir()));
  EXPECT_EQ(load_title_models(program_dir()), ojson::array());
  EXPECT_TRUE(fs::is_directory(user_dir()));
  EXPECT_EQ(service::title_models_dir(), user_dir());
}

// A copy without a version key counts as 0, but a missing file or a version of an unusable type
// gives -1. An unversioned copy therefore still outranks an unreadable one.
TEST_F(TitleModelCopies, CopyVersionNeverFails) {
  write_program(copy_with("7", ojson::array()));
  EXPECT_EQ(title_models_copy_version(program_copy()), 7);
  EXPECT_EQ(title_models_copy_version(program_dir() / "missing.json"), -1);
  write_program("{\"version\": {\"a\": 1}}");
  EXPECT_EQ(title_models_copy_version(program_copy()), -1);
  write_program("{}");
  EXPECT_EQ(title_models_copy_version(program_copy()), 0);
}

// Copies the table into a map of the type the loader's result is compared with.
std::map<std::string, std::string> builtin() {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : BUILTIN_TITLE_PROMPTS) out.emplace(k, v);
  return out;
}

TEST_F(TitleModelCopies, BuiltInInstructionsAreReplacedByTheFirstCopyThatOffersAny) {
  const auto base = builtin();
  // Starts from the built-in set and replaces only the non-empty arguments; "" means that platform
  // keeps its built-in text.
  auto with = [&](std::string amazon, std::string temu) {
    auto out = base;
    if (!amazon.empty()) out["亚马逊"] = amazon;
    if (!temu.empty()) out["TEMU"] = temu;
    return out;
  };
  struct Case {
    std::string name, user, program;
    std::map<std::string, std::string> expected;
  };
  // With no models in either copy, the cases show that the choice of instructions does not depend
  // on the model list.
  const ojson none = ojson::array();
  // The copies are never merged: user version 3 with 亚马逊 against program version 5 with TEMU
  // changes TEMU alone, and 亚马逊 returns to the built-in text. Any non-empty object decides, so one
  // holding just "eBay" blocks the lower copy, changes nothing and adds no eBay entry.
  const std::vector<Case> cases = {
      {"no copies", "", "", base},
      {"program copy higher decides alone", copy_with(3, none, {{"亚马逊", "用户亚马逊"}}),
       copy_with(5, none, {{"TEMU", "程序TEMU"}}), with("", "程序TEMU")},
      {"tie: per-user copy only", copy_with(2, none, {{"亚马逊", "用户亚马逊"}}),
       copy_with(2, none, {{"TEMU", "程序TEMU"}}), with("用户亚马逊", "")},
      {"higher copy without prompts passes the turn", copy_with(9, none),
       copy_with(1, none, {{"TEMU", "程序TEMU"}}), with("", "程序TEMU")},
      {"empty prompts pass the turn", copy_with(9, none, ojson::object()),
       copy_with(1, none, {{"TEMU", "程序TEMU"}}), with("", "程序TEMU")},
      {"prompts as a list pass the turn", copy_with(9, none, ojson::array({"x"})),
       copy_with(1, none, {{"TEMU", "程序TEMU"}}), with("", "程序TEMU")},
      {"other keys only still decide", copy_with(9, none, {{"eBay", "x"}}),
       copy_with(1, none, {{"TEMU", "程序TEMU"}}), base},
      {"broken copy is consulted last", "{broken", copy_with(0, none, {{"TEMU", "程序TEMU"}}),
       with("", "程序TEMU")},
      {"trimmed; blank and null keep the built-in",
       "\xEF\xBB\xBF" + copy_with(1, none, {{"亚马逊", "  \n 新亚马逊 \n"}, {"TEMU", " \t "}}), "",
       with("新亚马逊", "")},
      {"null keeps the built-in", copy_with(1, none, {{"亚马逊", nullptr}, {"TEMU", "T"}}), "", with("", "T")},
      {"a number is taken as text", copy_with(1, none, {{"TEMU", 42}}), "", with("", "42")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.user, c.program);
    EXPECT_EQ(load_builtin_title_prompts(program_dir()), c.expected);
  }
  EXPECT_EQ(builtin(), base);  // the built-in table itself never changes
}

}  // namespace
}  // namespace kestrune::titles
