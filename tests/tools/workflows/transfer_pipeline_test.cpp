// The plan of a garment transfer run: front stages first, later stages by the
// tags of their prompts, and the prompt each stage sends.
#include <gtest/gtest.h>

#include <set>

#include "core/error.h"
#include "support/test_support.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::tools::transfer_pipeline {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// Makes one plan item with a single source picture unless told otherwise. An empty style leaves
// style_name out altogether, so the tests also cover grouping of tasks that lack the member.
GenerationTask planned(int group, const std::string& prompt, const std::string& style = "",
                       ojson refs = ojson::array({"/in/p.png"})) {
  GenerationTask t = ojson::object();
  t["group_index"] = group;
  t["refs"] = std::move(refs);
  t["base_name"] = "p" + std::to_string(group);
  t["base_prompt"] = prompt;
  if (!style.empty()) t["style_name"] = style;
  return t;
}

// The four prompts of the preset style for each product, as the planner lists them.
std::vector<GenerationTask> preset_plan(int products) {
  std::vector<GenerationTask> plan;
  for (int g = 1; g <= products; ++g)
    for (std::string_view p : {FRONT, SIDE1, SIDE2, BACK}) {
      plan.push_back(planned(g, std::string(p), "", ojson::array({"/in/p" + std::to_string(g) + ".png"})));
      // Taken after the push, so it counts from 1 and runs on across products: the second
      // product's prompts get 5 to 8.
      plan.back()["prompt_index"] = plan.size();
    }
  return plan;
}

// Returns the sentence of the refusal. A plan that expands against expectation yields
// "(expanded)", which matches no sentence, so the comparison fails and shows why.
std::string refusal(const std::vector<GenerationTask>& plan, const fs::path& folder) {
  try {
    expand_tasks(plan, folder.string());
  } catch (const Error& e) {
    return e.message();
  }
  return "(expanded)";
}

// Each test gets its own empty folder, since the test framework builds a new fixture object for
// every test. The files hold only "x": planning goes by their names and does not need real
// pictures.
class TransferPlan : public ::testing::Test {
 protected:
  void refs(std::initializer_list<const char*> names) {
    for (const char* n : names) write_file(dir / n, "x");
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  TempDir dir;
};

TEST_F(TransferPlan, PresetStyleWithFrontAndBackOnly) {
  refs({"正面.jpg", "背面.jpg"});
  const std::vector<GenerationTask> out = expand_tasks(preset_plan(1), dir.path().string());
  ASSERT_EQ(out.size(), 4u);
  const std::string id = out[0]["pipeline_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In the 32 digits the version follows the first groups of 8 and 4, which puts it at index 12.
  EXPECT_EQ(id[12], '4');  // a version-4 UUID without its hyphens
  EXPECT_EQ(out[0]["pipeline_stage"], "front");
  // The order counts: the front reference comes first, then the product's source picture.
  EXPECT_EQ(out[0]["refs"], ojson::array({path("正面.jpg"), "/in/p1.png"}));
  EXPECT_EQ(out[0]["base_prompt"], std::string(FRONT));
  EXPECT_FALSE(out[0].contains("pipeline_parent"));
  EXPECT_FALSE(out[0].contains("pipeline_reference"));

  // No side pictures: the side stages work from the front result alone.
  const char* roles[] = {"result", "result", "back"};
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Index 0 of the output is the front stage, so the roles of the later stages are shifted by
    // one.
    EXPECT_EQ(out[i]["pipeline_stage"], roles[i - 1]);
    EXPECT_EQ(out[i]["pipeline_parent"], id);
    EXPECT_FALSE(out[i].contains("pipeline_id"));
    // The source picture is dropped from later stages. They work from the front's result, which
    // does not exist yet at planning time, so they only name their front through pipeline_parent.
    EXPECT_EQ(out[i]["refs"], ojson::array());
    EXPECT_EQ(out[i]["prompt_index"], i + 1);  // the plan's other members stay
    EXPECT_EQ(out[i]["base_name"], "p1");
  }
  // A stage without a picture of its own carries an empty string here, while the front stage lacks
  // the member entirely.
  EXPECT_EQ(out[1]["pipeline_reference"], "");
  EXPECT_EQ(out[3]["pipeline_reference"], path("背面.jpg"));
  // The tag and the blank after it are cut from the prompt. The length is in bytes: "[左侧] " is 9
  // in UTF-8, as each of the two characters takes 3.
  EXPECT_EQ(out[1]["base_prompt"], std::string(SIDE1).substr(std::string("[左侧] ").size()));
  EXPECT_EQ(out[3]["base_prompt"], std::string(BACK).substr(std::string("[背面] ").size()));
}

TEST_F(TransferPlan, SideReferencesMakeSideStages) {
  refs({"front.png", "back.png", "left.png", "right.png"});
  const std::vector<GenerationTask> out = expand_tasks(preset_plan(1), dir.path().string());
  // The same prompts gave "result" in the test above; only the pictures in the folder decide
  // whether a side tag becomes a side stage.
  EXPECT_EQ(out[1]["pipeline_stage"], "left");
  EXPECT_EQ(out[1]["pipeline_reference"], path("left.png"));
  EXPECT_EQ(out[2]["pipeline_stage"], "right");
  EXPECT_EQ(out[2]["pipeline_reference"], path("right.png"));
}

TEST_F(TransferPlan, TagsAndResultMarks) {
  // Only front and left pictures exist, so a right tag has to fall back to the front result, while
  // back and detail tags are refused.
  refs({"正面.jpg", "左侧.jpg"});
  struct Case {
    const char* prompt;
    const char* stage;
    const char* rest;
  };
  // Blanks before a tag are skipped, the full-width one included, and so are those after it. A
  // [结果] behind a side tag is removed too, but a leading [结果] settles the stage, so a [背面] after
  // it stays as text. A blank inside the brackets makes it no tag.
  const std::vector<Case> cases = {
      {"[LEFT]  向左看", "left", "向左看"},
      {"\u3000 [左侧][结果] 侧面", "left", "侧面"},
      {"[左侧]侧面", "left", "侧面"},
      {"[结果] 只用正面", "result", "只用正面"},
      {"[结果][背面] 背", "result", "[背面] 背"},
      {"无标签", "result", "无标签"},
      {"[右侧] 右", "result", "右"},  // no right picture: the front result alone
      {"[front] 再来一张正面", "front", "再来一张正面"},
      {"[ 左侧] 不是标签", "result", "[ 左侧] 不是标签"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    // The first task of a group becomes its front stage, so the prompt under test has to come
    // second.
    const auto out = expand_tasks({planned(1, "正面"), planned(1, c.prompt)}, dir.path().string());
    EXPECT_EQ(out[1]["pipeline_stage"], c.stage);
    EXPECT_EQ(out[1]["base_prompt"], c.rest);
    // Copied to a std::string because == on two const char* would compare addresses instead of
    // text.
    const std::string stage = c.stage;
    EXPECT_EQ(out[1]["pipeline_reference"],
              stage == "left" ? path("左侧.jpg") : stage == "front" ? path("正面.jpg") : std::string());
  }
  // A tagged back or detail stage needs its picture.
  EXPECT_EQ(refusal({planned(1, "正面"), planned(1, "[细节] 细节")}, dir.path()), "缺少参考图：detail");
  EXPECT_EQ(refusal({planned(1, "正面"), planned(1, "[Back] 背")}, dir.path()), "缺少参考图：back");
  // The plan refused just above goes through once the folder holds the picture.
  refs({"细节.png"});
  const auto out = expand_tasks({planned(1, "正面"), planned(1, "[细节] 细节")}, dir.path().string());
  EXPECT_EQ(out[1]["pipeline_stage"], "detail");
  EXPECT_EQ(out[1]["base_prompt"], "细节");
  EXPECT_EQ(stage_prompt(out[1], "1024x1024"), "细节\n输出尺寸：1024x1024像素。");
}

TEST_F(TransferPlan, GroupsByProductAndStyle) {
  // Names without a role word fill the roles in natural order: 1.jpg becomes the front and 2.jpg
  // the back, which leaves both sides without a picture.
  refs({"1.jpg", "2.jpg"});
  std::vector<GenerationTask> plan = preset_plan(2);
  // Same group_index but another style, so this starts a third group with its own front rather
  // than adding later stages to product 1.
  plan.push_back(planned(1, "另一风格正面", "风格二"));
  plan.push_back(planned(1, "[背面] 另一风格背面", "风格二"));
  const auto out = expand_tasks(plan, dir.path().string());
  ASSERT_EQ(out.size(), 10u);
  // Three fronts first, in group order, then each group's later stages.
  std::vector<std::string> order;
  for (const auto& t : out) order.push_back(t["base_name"].get<std::string>() + ":" + t["pipeline_stage"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"p1:front", "p2:front", "p1:front", "p1:result", "p1:result", "p1:back",
                                             "p2:result", "p2:result", "p2:back", "p1:back"}));
  std::set<std::string> ids{out[0]["pipeline_id"], out[1]["pipeline_id"], out[2]["pipeline_id"]};
  EXPECT_EQ(ids.size(), 3u);
  // Outputs 5, 8 and 9 are the back stages of the three groups. Outputs 5 and 9 share the product,
  // so their parents differ by style alone.
  EXPECT_EQ(out[5]["pipeline_parent"], out[0]["pipeline_id"]);
  EXPECT_EQ(out[8]["pipeline_parent"], out[1]["pipeline_id"]);
  EXPECT_EQ(out[9]["pipeline_parent"], out[2]["pipeline_id"]);
  // A fresh expansion draws fresh ids.
  EXPECT_NE(expand_tasks(preset_plan(1), dir.path().string())[0]["pipeline_id"], out[0]["pipeline_id"]);
}

TEST_F(TransferPlan, RefusedPlans) {
  refs({"正面.jpg", "背面.jpg"});
  // A second expansion finds fronts that already carry two images.
  const auto once = expand_tasks(preset_plan(1), dir.path().string());
  EXPECT_EQ(refusal(once, dir.path()), "转印流程每个产品需要一张来源图片");
  EXPECT_EQ(refusal({planned(1, "正面", "", ojson::array({"/a.png", "/b.png"}))}, dir.path()),
            "转印流程每个产品需要一张来源图片");
  GenerationTask no_refs = planned(1, "正面");
  // A task without the member is refused with the same sentence as one with the wrong number of
  // pictures.
  no_refs.erase("refs");
  EXPECT_EQ(refusal({no_refs}, dir.path()), "转印流程每个产品需要一张来源图片");
  // The folder is checked before any task.
  EXPECT_EQ(refusal({no_refs}, dir / "missing"), "请选择参考图文件夹");
  // With a usable folder, an empty plan is no error and expands to nothing.
  EXPECT_TRUE(expand_tasks({}, dir.path().string()).empty());
}

TEST(StagePrompt, LockTextsAndSize) {
  // Sets only the two members the prompt is made from, so the tests show what stage_prompt needs
  // from a task.
  auto stage = [](const char* role) {
    GenerationTask t = ojson::object();
    t["base_prompt"] = "提示";
    t["pipeline_stage"] = role;
    return stage_prompt(t, "1024x1536");
  };
  const std::string size = "\n输出尺寸：1024x1536像素。";
  // The parts are joined in a fixed order: the stage's prompt, the lock text for its role if there
  // is one, then the size line.
  EXPECT_EQ(stage("back"), "提示" + std::string(BACK_ROLE_LOCK) + size);
  EXPECT_EQ(stage("left"), "提示" + std::string(SIDE_ROLE_LOCK) + size);
  EXPECT_EQ(stage("right"), "提示" + std::string(SIDE_ROLE_LOCK) + size);
  for (const char* role : {"front", "detail", "result"}) EXPECT_EQ(stage(role), "提示" + size) << role;
  // The lock text is appended without a separator, so it has to bring its own line break or it
  // would run into the end of the prompt.
  EXPECT_EQ(BACK_ROLE_LOCK.substr(0, 1), "\n");
  EXPECT_TRUE(BACK_ROLE_LOCK.ends_with("细节尽量忠实，不镜像、不主动删减。"));
  EXPECT_EQ(SIDE_ROLE_LOCK,
            "\n图一提供已经完成转印的产品、印花及场景；图二只提供本侧面的版型与展示角度，不采用图二的颜色或人物。");
}

}  // namespace
}  // namespace kestrune::tools::transfer_pipeline
