// The garment transfer entrance in the catalogue: added once when no category
// runs the workflow, and only the exact earlier built-in prompts of the
// preset style brought up to date.
#include <gtest/gtest.h>

#include "core/error.h"
#include "tools/workflows/transfer_pipeline.h"

namespace kestrune::tools::transfer_pipeline {
namespace {

// Rebuilds the earlier side prompt by replacing the leading tag with [结果] and keeping the rest,
// including the blank after the tag. The tag is cut off by its byte length and not compared, so
// the caller must pass the one the prompt really starts with.
std::string earlier_side(std::string_view current, std::string_view tag) {
  return "[结果]" + std::string(current.substr(tag.size()));
}

// The upgrade matches whole strings, so this text must stay byte for byte as it is. With one
// punctuation mark changed, install_catalog would leave it in place and the upgrade test below
// would fail.
constexpr const char* kOldBack =
    "[背面] 图一为已转印正面图，提供唯一印花、人物、配色、面料、场景和光线；图二仅提供背面版型、轮廓和角度，不采用其人物、颜色和背景。根据图二识别产品类型及真实结构，严格遵循后部轮廓、接缝、开口、长度和比例，不把正面结构复制到背面。让图一人物自然转身，展示相同产品的背面。延续图一印花的元素、文字、配色、比例和排列，不镜像、不重设计；满版按规律延续，定位图案不改为满版。保留真实面料光影，只输出一张背面图。";

TEST(TransferCatalog, EmptyCatalogueGetsTheEntrance) {
  ojson doc = ojson::object();
  // A member unrelated to the categories, to show that installing keeps it and its place ahead of
  // them.
  doc["version"] = 3;
  install_catalog(doc);
  const ojson expected = ojson::parse(R"({"version": 3, "categories": [{
    "id": "transfer_pipeline", "name": "服装转印+详情图", "subtitle": "先转印正面，再生成侧面和背面",
    "workflow": "transfer_pipeline", "custom_title": "自定义服装转印+详情图",
    "image": "managed/garment_transfer_0503.png",
    "playbooks": [{"id": "transfer_general", "name": "通用服装转印", "image": "", "styles": [
      {"id": "transfer_custom", "name": "自定义转印流程", "image": "", "prompt": ""},
      {"id": "transfer_default", "name": "正面＋双侧面＋背面", "image": "", "prompts": [], "prompt": ""}]}]}]})");
  ojson want = expected;
  ojson& preset = want["categories"][0]["playbooks"][0]["styles"][1];
  // The literal above leaves the prompts empty and they are filled in from the constants, so a
  // reworded prompt needs no change here. Assigning to members that already exist keeps their
  // position, which the dump comparison depends on.
  preset["prompts"] = ojson::array({std::string(FRONT), std::string(SIDE1), std::string(SIDE2), std::string(BACK)});
  preset["prompt"] = std::string(FRONT);
  EXPECT_EQ(doc.dump(), want.dump());  // member order included

  // Applied again, the entrance is found and nothing more is added.
  install_catalog(doc);
  EXPECT_EQ(doc.dump(), want.dump());

  // A category with the id but another workflow does not count.
  ojson other = ojson::parse(R"({"categories": [{"id": "transfer_pipeline", "workflow": "img2img"}]})");
  install_catalog(other);
  // The new entry is appended behind the existing one, which keeps its workflow even though both
  // could carry the same id.
  ASSERT_EQ(other["categories"].size(), 2u);
  EXPECT_EQ(other["categories"][0]["workflow"], "img2img");
  EXPECT_EQ(other["categories"][1]["workflow"], "transfer_pipeline");
}

TEST(TransferCatalog, ExistingEntranceUpgradesOnlyExactEarlierPrompts) {
  // The category has its own id and is recognised by its workflow. Its styles cover the shapes the
  // upgrade must pass over: prompts that are a text, prompts that are absent, a style with another
  // id, and a playbook without styles.
  ojson doc = ojson::parse(R"({"categories": [
    {"id": "mine", "name": "我的转印", "workflow": "transfer_pipeline", "playbooks": [
      {"id": "p", "styles": [
        {"id": "transfer_custom", "prompt": "自己的"},
        {"id": "transfer_default", "name": "改过名", "prompt": "留着", "prompts": []},
        {"id": "transfer_default", "prompts": "一条文字"},
        {"id": "transfer_default"},
        {"id": "other", "prompts": []}]},
      {"id": "no styles"}]}]})");
  ojson& styles = doc["categories"][0]["playbooks"][0]["styles"];
  const std::string old_side1 = earlier_side(SIDE1, "[左侧]");
  // Entries 1, 3 and 4 are exact earlier prompts and get replaced. Entry 0 is already current,
  // entry 2 is the user's own, entry 5 differs by one trailing blank and entry 6 is a number, so
  // these four stay.
  styles[1]["prompts"] = ojson::array({std::string(FRONT), old_side1, "用户自己的一条", kOldBack,
                                       earlier_side(SIDE2, "[右侧]"), earlier_side(SIDE2, "[右侧]") + " ", 7});
  // An exact earlier prompt under a style id other than transfer_default stays as it is.
  styles[4]["prompts"] = ojson::array({old_side1});
  // A deep copy, taken after the edits made through styles, which refers into doc. The final dump
  // therefore also proves that the renamed style and its own prompt survive.
  ojson before = doc;
  install_catalog(doc);

  ASSERT_EQ(doc["categories"].size(), 1u);
  ojson want = before;
  want["categories"][0]["playbooks"][0]["styles"][1]["prompts"] =
      ojson::array({std::string(FRONT), std::string(SIDE1), "用户自己的一条", std::string(BACK), std::string(SIDE2),
                    earlier_side(SIDE2, "[右侧]") + " ", 7});
  EXPECT_EQ(doc.dump(), want.dump());
  // The current prompts are what the earlier ones become.
  EXPECT_NE(old_side1, std::string(SIDE1));
}

TEST(TransferCatalog, RecordsThatAreNoRecordsStopTheCatalogue) {
  // One wrong shape for each level: categories that are no array, a category that is no object,
  // and a playbook that is no object. The last needs the matching workflow, or its playbooks would
  // not be looked at.
  for (const char* text : {R"({"categories": {}})", R"({"categories": [3]})",
                           R"({"categories": [{"workflow": "transfer_pipeline", "playbooks": [1]}]})"}) {
    SCOPED_TRACE(text);
    ojson doc = ojson::parse(text);
    EXPECT_THROW(install_catalog(doc), Error);
  }
}

}  // namespace
}  // namespace kestrune::tools::transfer_pipeline
