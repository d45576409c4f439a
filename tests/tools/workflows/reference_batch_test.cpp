// The reference render: every production picture once with every reference,
// references in counting order and numbered in the output names.
#include <gtest/gtest.h>

#include "core/error.h"
#include "tools/workflows/reference_batch.h"

namespace kestrune::tools::reference_batch {
namespace {

namespace fs = std::filesystem;

// Builds a plan item with just refs, base_name and base_prompt. It sets no source_base_name, so
// whatever a test reads there comes from the expansion. The refs array is taken as given, which
// lets a test hand in too many pictures or none.
GenerationTask task(const std::string& name, ojson refs) {
  GenerationTask t = ojson::object();
  t["refs"] = std::move(refs);
  t["base_name"] = name;
  t["base_prompt"] = "渲染";
  return t;
}

// Folds each output into "base_name reference+source source_base_name", so one comparison covers
// order, numbering and the order of the two pictures. It indexes refs[0] and refs[1] unchecked, so
// use it only on expanded tasks.
std::vector<std::string> summary(const std::vector<GenerationTask>& out) {
  std::vector<std::string> s;
  for (const auto& t : out)
    s.push_back(t["base_name"].get<std::string>() + " " + fs::path(t["refs"][0].get<std::string>()).filename().string() +
                "+" + fs::path(t["refs"][1].get<std::string>()).filename().string() + " " +
                t["source_base_name"].get<std::string>());
  return s;
}

TEST(ReferenceBatch, EveryPictureWithEveryReferenceInCountingOrder) {
  GenerationTask first = task("a", ojson::array({"/in/a.png"}));
  // The expansion overwrites this value: the summaries below end in "a", the task's base_name
  // before the number was added, not in "own".
  first["source_base_name"] = "own";
  first["resume_key"] = "old";
  // The references are passed out of order and in mixed case, so the 01, 02, 03 below can only
  // come from sorting them as 1, 2, 10.
  const auto out = expand_reference_tasks({first, task("b", ojson::array({"/in/b.png"}))},
                                          {"/r/ref10.png", "/r/ref2.png", "/r/Ref1.png"});
  EXPECT_EQ(summary(out), (std::vector<std::string>{
                              "a_参考01 Ref1.png+a.png a", "a_参考02 ref2.png+a.png a", "a_参考03 ref10.png+a.png a",
                              "b_参考01 Ref1.png+b.png b", "b_参考02 ref2.png+b.png b", "b_参考03 ref10.png+b.png b"}));
  EXPECT_EQ(out[0]["base_prompt"], "渲染");
  EXPECT_EQ(out[0]["resume_key"], "old");  // the run replaces it afterwards
  EXPECT_EQ(out[0]["refs"][0], "/r/Ref1.png");
}

TEST(ReferenceBatch, NaturalKeyCountsOnlyDecimalDigits) {
  // Equal keys here mean that the folder, letter case and leading zeros do not count.
  EXPECT_EQ(natural_key("/x/a01.png"), natural_key("A1.PNG"));
  EXPECT_LT(natural_key("b2.png"), natural_key("b10.png"));
  // Full-width digits are text here: "１０" sorts by code point, after "9".
  EXPECT_LT(natural_key("图9.png"), natural_key("图１０.png"));
  // The full-width １ has a lower code point than ２, so the name with １０ comes first although ten
  // is more than two.
  EXPECT_LT(natural_key("图１０.png"), natural_key("图２.png"));
  // Text and digit runs alternate, beginning with text. A name that starts with a digit gets an
  // empty first piece, which keeps text compared with text and numbers with numbers.
  EXPECT_EQ(natural_key("12.png").pieces(), (std::vector<std::string>{"", "12", ".png"}));
}

TEST(ReferenceBatch, NumbersNamesAndEmptyLists) {
  std::vector<fs::path> refs;
  for (int i = 1; i <= 101; ++i) refs.push_back("/r/" + std::to_string(i) + ".jpg");
  refs.push_back("/r/1.jpg");  // the same picture twice: two tasks, numbered one after the other
  const auto out = expand_reference_tasks({task("p", ojson::array({"/in/p.png"}))}, refs);
  ASSERT_EQ(out.size(), 102u);
  EXPECT_EQ(out[0]["base_name"], "p_参考01");
  // Both copies of 1.jpg sort to the front, so from 2.jpg on each number is one above the file's
  // own: 99 belongs to 98.jpg. Numbers are padded to two digits and simply grow wider from 100.
  EXPECT_EQ(out[1]["base_name"], "p_参考02");
  EXPECT_EQ(out[1]["refs"][0], "/r/1.jpg");
  EXPECT_EQ(out[98]["base_name"], "p_参考99");
  EXPECT_EQ(out[99]["base_name"], "p_参考100");
  EXPECT_EQ(out[101]["base_name"], "p_参考102");

  EXPECT_TRUE(expand_reference_tasks({}, refs).empty());
  EXPECT_TRUE(expand_reference_tasks({task("p", ojson::array({"/in/p.png"}))}, {}).empty());
}

TEST(ReferenceBatch, AProductOfTwoPhotosRefusesTheWholeExpansion) {
  for (ojson refs : {ojson::array({"/a.png", "/b.png"}), ojson::array()}) {
    // The empty reference list matters: it would produce no output anyway, yet the bad task is
    // still refused. The valid task in front shows that no partial result is returned.
    for (const std::vector<fs::path>& references : {std::vector<fs::path>{"/r/1.png"}, std::vector<fs::path>{}}) {
      try {
        expand_reference_tasks({task("ok", ojson::array({"/ok.png"})), task("bad", refs)}, references);
        // Records a failure without leaving the test, so the remaining combinations still run.
        ADD_FAILURE() << "expanded";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "E-REFERENCE-INPUT：参考图出图每项需要1张生产图");
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::reference_batch
