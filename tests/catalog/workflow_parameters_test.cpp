// The entrance workflow parameters: which apply to an entrance, and how typed
// values join a prompt.
#include <gtest/gtest.h>

#include "catalog/workflow_parameters.h"

namespace kestrune::catalog {
namespace {

TEST(WorkflowParameters, ScopeOfAnEntrance) {
  struct Case {
    std::string category, entry, playbook, workflow, scope;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"cat", "普通入口", "普通玩法", "transfer_pipeline", "transfer_detail"},
      {"transfer_pipeline", "", "", "", "transfer_detail"},
      {"cat", "服装转印", "详情页", "", "transfer_detail"},
      {"cat", "转 印\t详\u3000情", "", "", "transfer_detail"},
      {"cat", "转\u00a0", "印详情", "", "transfer_detail"},
      {"cat", "转印", "", "", ""},
      {"cat", "ViNtEd", "详情", "", "vt_detail"},
      {"cat", "V", "T 详情", "", "vt_detail"},
      {"cat", "VT", "套图", "", ""},
      {"category_1a800529", "", "", "", "vt_detail"},
      {"cat", "转印 vt", "详情", "", "transfer_detail"},
      {"category_1a800529", "转印", "详情", "", "transfer_detail"},
      {"cat", "", "", "Transfer_Pipeline", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parameter_scope(c.category, c.entry, c.playbook, c.workflow), c.scope)
        << c.category << " / " << c.entry << " / " << c.playbook << " / " << c.workflow;
  EXPECT_EQ(parameter_scope(), "");
}

const std::string HEADER =
    "【本次用户指定生成参数】以下已填写参数优先于原提示词中的同类默认设定；未填写的项目仍遵循原提示词。";
const std::string SCENE_RULE = "将指定背景场景用于本次生活场景画面；不把场景文字印在商品上，不改变商品本身。";
const std::string GENDER_RULE =
    "画面出现模特、人物或手部时，按指定性别生成出镜者；替换原模板中的默认模特性别描述，商品与印花中的人物图案不因此改变。"
    "原提示词无需人物的画面不强行添加人物。";

TEST(WorkflowParameters, PromptUnchangedWithoutAFilledParameterOfTheScope) {
  const std::string prompt = "  原提示词 {{背景场景}}\n\n  ";
  for (const char* scope : {"", "other", "VT_DETAIL"})
    EXPECT_EQ(apply_entry_parameters(prompt, scope, "海边", "女"), prompt) << scope;
  EXPECT_EQ(apply_entry_parameters(prompt, "transfer_detail", "海边", ""), prompt);
  EXPECT_EQ(apply_entry_parameters(prompt, "vt_detail", " \t", "\u3000"), prompt);
  EXPECT_EQ(apply_entry_parameters(prompt, "vt_detail"), prompt);
}

TEST(WorkflowParameters, FillsPlaceholdersAndAppendsTheBlock) {
  // Scope "transfer_detail": the gender only.
  EXPECT_EQ(apply_entry_parameters("模特为{模特性别}", "transfer_detail", "海边", " 女 "),
            "模特为女\n\n" + HEADER + "\n模特性别：女。\n" + GENDER_RULE);
  // Scope "vt_detail": both, scene first, every placeholder form replaced.
  EXPECT_EQ(apply_entry_parameters("在{{背景场景}}、{背景场景}、[背景场景]、【背景场景】拍摄；{{模特性别}}模特\n \n",
                                   "vt_detail", "海边。", "男"),
            "在海边。、海边。、海边。、海边。拍摄；男模特\n\n" + HEADER + "\n背景场景：海边。。\n模特性别：男。\n" +
                SCENE_RULE + "\n" + GENDER_RULE);
  // A value is put in as typed, braces included, and may form a placeholder
  // form that a later one replaces.
  EXPECT_EQ(apply_entry_parameters("{{{背景场景}}}", "vt_detail", "{x}", ""),
            "{{x}}\n\n" + HEADER + "\n背景场景：{x}。\n" + SCENE_RULE);
  EXPECT_EQ(apply_entry_parameters("[{背景场景}]", "vt_detail", "背景场景", ""),
            "背景场景\n\n" + HEADER + "\n背景场景：背景场景。\n" + SCENE_RULE);
  // No placeholder: the block still comes; an empty prompt gets two line feeds first.
  EXPECT_EQ(apply_entry_parameters("", "vt_detail", "", "女"), "\n\n" + HEADER + "\n模特性别：女。\n" + GENDER_RULE);
  EXPECT_EQ(apply_entry_parameters("结尾\u3000", "transfer_detail", "", "女"),
            "结尾\n\n" + HEADER + "\n模特性别：女。\n" + GENDER_RULE);
}

}  // namespace
}  // namespace kestrune::catalog
