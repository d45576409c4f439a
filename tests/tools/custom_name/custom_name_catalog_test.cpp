// The custom-name hooks of the entrance catalogue: which entrance they take,
// what they add, which prompts the one-time upgrade rewrites, and that what
// an editor wrote stays as it was.
#include <gtest/gtest.h>

#include "core/error.h"
#include "tools/custom_name/custom_name_batch.h"
#include "tools/custom_name/name_template.h"

namespace kestrune::tools::custom_name_batch {
namespace {

// Object keys keep the order in which the JSON text lists them. The hooks change the catalogue
// they are given in place, so each case needs a fresh one.
ojson parse(const std::string& text) { return ojson::parse(text); }

// A null argument leaves its key out altogether, which is a different input from an empty string
// or an empty list.
ojson style(const ojson& prompt, const ojson& prompts) {
  ojson s = ojson::object();
  s["name"] = "s";
  if (!prompt.is_null()) s["prompt"] = prompt;
  if (!prompts.is_null()) s["prompts"] = prompts;
  return s;
}

// A catalogue whose custom-name entrance has the one style given.
ojson with_style(const ojson& one_style, const ojson& marker = nullptr) {
  // The entrance carries no workflow and an unrelated id, so the hook can recognise it only by its
  // name. A null marker leaves the key out, which lets the cases try an absent, a false and a true
  // marker.
  ojson d = ojson::object();
  d["version"] = 2;
  ojson e = ojson::object();
  e["id"] = "mine";
  e["name"] = "定制批量改名字";
  e["image"] = "";
  e["playbooks"] = ojson::array({ojson{{"name", "p"}, {"styles", ojson::array({one_style})}}});
  d["categories"] = ojson::array({e});
  if (!marker.is_null()) d[std::string(PROMPTS_MARKER)] = marker;
  return d;
}

// A style is rewritten only if its prompt is blank or the legacy text and no list entry holds
// anything else; a single entry of the editor's own keeps the whole style as it was.
TEST(CustomNameCatalog, PromptUpgradeRewritesOnlyBlankAndLegacyStylesOnce) {
  const std::string legacy(LEGACY_PROMPT), current(DEFAULT_PROMPT);
  const ojson upgraded = style(current, ojson::array({current}));
  struct Case {
    const char* name;
    ojson before;
    ojson marker;
    bool upgrades;
  };
  // Spaces are treated differently in the two places: a legacy prompt with a trailing space is
  // still upgraded, while a legacy list entry with one counts as edited text and blocks the
  // upgrade. A false marker acts like a missing one, and a true marker keeps even a blank style.
  const std::vector<Case> cases = {
      {"legacy prompt and legacy list", style(legacy, ojson::array({legacy, legacy})), nullptr, true},
      {"legacy prompt, no list", style(legacy, nullptr), nullptr, true},
      {"legacy prompt with a trailing space", style(legacy + " ", ojson::array()), nullptr, true},
      {"legacy list entry with a trailing space", style(legacy, ojson::array({legacy + " "})), nullptr, false},
      {"legacy prompt and another text", style(legacy, ojson::array({legacy, "另一条"})), nullptr, false},
      {"blank prompt and blank entries", style("", ojson::array({"", "  "})), nullptr, true},
      {"nothing at all", style(nullptr, nullptr), false, true},
      {"blank prompt, one real entry", style("", ojson::array({"写 {{name}}"})), nullptr, false},
      {"an editor's prompt", style("写 {{name}}", nullptr), nullptr, false},
      {"marker true keeps a blank style", style("", ojson::array()), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson d = with_style(c.before, c.marker);
    install_catalog(d);
    const ojson& after = d["categories"][0]["playbooks"][0]["styles"][0];
    if (c.upgrades) {
      EXPECT_EQ(after["prompt"], current);
      EXPECT_EQ(after["prompts"], ojson::array({current}));
      EXPECT_EQ(after["name"], "s");
    } else {
      EXPECT_EQ(after, c.before);
    }
    // The marker is set even when nothing was rewritten, so a style that an editor blanks later is
    // not filled again.
    EXPECT_EQ(d[std::string(PROMPTS_MARKER)], true);
    // Found by its name: its id stays, nothing is added, the workflow is set
    // and an empty image is filled; key order is kept with workflow last.
    ASSERT_EQ(d["categories"].size(), 1u);
    EXPECT_EQ(d["categories"][0]["id"], "mine");
    EXPECT_EQ(d["categories"][0]["workflow"], "custom_name_batch");
    EXPECT_EQ(d["categories"][0]["image"], std::string(ENTRANCE_IMAGE));
    EXPECT_EQ(d.begin().key(), "version");
    // A second run changes nothing.
    const ojson once = d;
    install_catalog(d);
    // Comparing the dumped text also catches keys that moved, not only changed values.
    EXPECT_EQ(d.dump(), once.dump());
  }
}

// The catalogue starts without a categories key, so the hooks must create the list. Each one
// appends its entrance, so the order of the two calls decides the order of the entrances.
TEST(CustomNameCatalog, EmptyCatalogueGetsBothEntrancesInOrder) {
  ojson d = ojson::object();
  install_catalog(d);
  install_extract_catalog(d);
  const std::string image(ENTRANCE_IMAGE), current(DEFAULT_PROMPT), extract(EXTRACT_PROMPT);
  const ojson preset = [&] {
    ojson s = ojson::object();
    s["name"] = "替换 Your Name";
    s["image"] = image;
    s["prompt"] = current;
    s["prompts"] = ojson::array({current});
    s["reference_enabled"] = false;
    return s;
  }();
  ASSERT_EQ(d["categories"].size(), 2u);
  const ojson& custom = d["categories"][0];
  std::vector<std::string> keys;
  for (auto it = custom.begin(); it != custom.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "subtitle", "image", "custom_title", "playbooks", "workflow"}));
  EXPECT_EQ(custom["name"], "定制批量改名字");
  EXPECT_EQ(custom["subtitle"], "按SKU匹配图片，读取文档批量定制姓名");
  EXPECT_EQ(custom["custom_title"], "自定义定制改名字");
  EXPECT_EQ(custom["workflow"], "custom_name_batch");
  ASSERT_EQ(custom["playbooks"].size(), 2u);
  EXPECT_EQ(custom["playbooks"][0]["name"], "自定义定制改名字");
  EXPECT_EQ(custom["playbooks"][0]["styles"][0]["name"], "定制姓名替换");
  EXPECT_EQ(custom["playbooks"][1]["name"], "原图定制改名字");
  // The preset style is compared as a whole, so an extra or missing field fails as well.
  EXPECT_EQ(custom["playbooks"][1]["styles"], ojson::array({preset}));

  const ojson& ex = d["categories"][1];
  EXPECT_EQ(ex["id"], "extract_custom_name");
  EXPECT_EQ(ex["name"], "提取图案并定制改名");
  EXPECT_EQ(ex["subtitle"], "读取定制文档，提取画芯并替换姓名");
  EXPECT_EQ(ex["custom_title"], "自定义提取定制改名");
  EXPECT_EQ(ex["workflow"], "extract_custom_name");
  const ojson& styles = ex["playbooks"][0]["styles"];
  ASSERT_EQ(styles.size(), 2u);
  // The image name is pasted into the JSON text without escaping, so a quote or backslash in
  // ENTRANCE_IMAGE would break this parse.
  EXPECT_EQ(styles[0].dump(), ojson::parse(R"({"name":"自定义提取定制改名","image":")" + image +
                                           R"(","prompt":"","prompts":[]})").dump());
  EXPECT_EQ(styles[1]["prompts"], ojson::array({extract}));
  EXPECT_EQ(styles[1]["reference_enabled"], false);
  EXPECT_EQ(d[std::string(PROMPTS_MARKER)], true);
}

TEST(CustomNameCatalog, EntrancesAreFoundByIdNameOrWorkflow) {
  struct Case {
    const char* name;
    std::string categories;
    std::vector<std::string> workflows;  // of every entrance afterwards
  };
  // Entrances that already exist keep their place and missing ones are appended. In the second
  // case install_catalog runs first, must pass over 提取印花改名 and appends its own entrance, after
  // which the extract hook claims the existing one. In the last case the entry named 提取定制 stays
  // without a workflow because an earlier entry was already taken by its id.
  const std::vector<Case> cases = {
      {"by workflow, own image kept",
       R"([{"id":"a","name":"x","workflow":"custom_name_batch","image":"own.png"}])",
       {"custom_name_batch", "extract_custom_name"}},
      {"提取印花改名 is the extract entrance", R"([{"id":"b","name":"提取印花改名","image":""}])",
       {"extract_custom_name", "custom_name_batch"}},
      {"提取印花 is neither", R"([{"id":"c","name":"提取印花"}])",
       {"", "custom_name_batch", "extract_custom_name"}},
      {"by id, the first one in list order",
       R"([{"id":"other"},{"id":"extract_custom_name"},{"name":"提取定制"}])",
       {"", "extract_custom_name", "", "custom_name_batch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson d = ojson::object();
    d["categories"] = parse(c.categories);
    install_catalog(d);
    install_extract_catalog(d);
    std::vector<std::string> workflows;
    // An entrance that neither hook claimed has no workflow key and reads as an empty string here.
    for (const ojson& e : d["categories"]) workflows.push_back(e.value("workflow", ""));
    EXPECT_EQ(workflows, c.workflows);
    for (const ojson& e : d["categories"]) {
      if (e.value("id", "") == "a") {
        EXPECT_EQ(e["image"], "own.png");
      }
      if (e.value("id", "") == "b") {
        EXPECT_EQ(e["image"], "");  // the extract hook fills no image
      }
    }
  }
}

// A malformed record raises Error instead of being skipped, both for a category that is a number
// and for a playbook that is plain text inside a recognised entrance.
TEST(CustomNameCatalog, RecordsThatAreNoObjectsStopTheCatalogue) {
  ojson d = parse(R"({"categories":[3]})");
  EXPECT_THROW(install_catalog(d), Error);
  ojson e = parse(R"({"categories":[{"id":"custom_name_batch","playbooks":["x"]}]})");
  EXPECT_THROW(install_catalog(e), Error);
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
