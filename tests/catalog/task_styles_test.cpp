// The styles of the opened playbook and the entrance and style questions the
// task page asks of the catalogue tables.
#include <gtest/gtest.h>

#include "catalog/task_styles.h"
#include "catalog_fixture.h"
#include "core/error.h"
#include "task_page_fixture.h"

namespace kestrune::catalog {
namespace {

using testing::page;
using testing::styles;
using testing::with_entrance;

std::vector<std::string> names_of(const std::vector<TaskStyleDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Starts with the closing quote of the style name, so the text put in front must end in the bare
// name, as in 执行“经典复刻风格 followed by this tail.
const std::string GENERIC_TAIL = "”：保持输入图主体与核心内容，生成新的原创结果，画面完整、细节清晰、符合该功能用途。";

// At position 0 the list is one style long. Elsewhere a non-empty catalogue entry is used whole;
// failing that, 铁艺画裂变 under pattern_remix takes the iron-art table, and other playbooks get one
// custom style followed by five generic ones that depend on the entrance.
TEST(TaskStyleDefinitions, FollowPlaybookPositionCatalogueEntryAndEntranceTitle) {
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "新入口", "new_one");
  const auto three = styles({"甲", "乙", "丙"}, {"p1", "p2", "p3"});
  tables.catalog_style_definitions[{"pattern_remix", "三风格"}] = three;
  // The key exists but its list is empty, which must act like no entry: one 自定义空列表 style at
  // position 0, and that style plus the generic ones at position 1.
  tables.catalog_style_definitions[{"pattern_remix", "空列表"}] = {};
  tables.catalog_style_definitions[{"pattern_remix", "铁艺画裂变"}] = styles({"目录铁艺"});
  tables.catalog_style_definitions[{"print_extract", "自定义印花提取"}] = styles({"目录自定义"});

  struct Case {
    std::string entrance, playbook;
    // The position and not the name marks the custom playbook: 三风格 gives one style at 0 and all
    // three at 2.
    long long position;
    std::vector<std::string> names;
  };
  const std::vector<std::string> remix = {"经典复刻风格", "现代简约风格", "复古手绘风格", "高饱和插画", "创意重构风格"};
  // The caller passes the full custom name because the prefix is not added twice: 普通 becomes
  // 自定义普通, but 自定义普通 stays as it is.
  auto generic = [](std::string custom, const std::vector<std::string>& names) {
    std::vector<std::string> out = {std::move(custom)};
    out.insert(out.end(), names.begin(), names.end());
    return out;
  };
  const std::vector<Case> cases = {
      // The custom playbook: the catalogue's first style alone, else one custom style.
      {"pattern_remix", "三风格", 0, {"甲"}},
      {"print_extract", "自定义印花提取", 0, {"目录自定义"}},
      {"pattern_remix", "自定义裂变", 0, {"自定义裂变"}},
      {"pattern_remix", "挂钟", 0, {"自定义挂钟"}},
      {"pattern_remix", "空列表", 0, {"自定义空列表"}},
      // Other playbooks: the catalogue's list whole...
      {"pattern_remix", "三风格", 2, {"甲", "乙", "丙"}},
      {"pattern_remix", "铁艺画裂变", 1, {"目录铁艺"}},
      // ...an empty list counts as none...
      {"pattern_remix", "空列表", 1, generic("自定义空列表", remix)},
      // ...the iron-art styles only for that playbook of that entrance...
      {"print_extract", "铁艺画裂变", 1,
       generic("自定义铁艺画裂变", {"原样高清提取", "纯色背景提取", "透明背景提取", "线稿化提取", "印刷优化提取"})},
      // ...a name that already begins with the prefix keeps it...
      {"pattern_remix", "自定义普通", 3, generic("自定义普通", remix)},
      // ...and an entrance the built-in table lacks takes the default names.
      {"new_one", "普通", 1, generic("自定义普通", {"经典风格", "简约风格", "写实风格", "创意风格", "高级风格"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entrance + " / " + c.playbook + " @" + std::to_string(c.position));
    EXPECT_EQ(names_of(task_style_definitions(page(tables, c.entrance, c.position, c.playbook), tables)), c.names);
  }

  // Whole rows where they matter: the catalogue's rows as they are, the
  // custom style bare, the generic prompt built from the stored playbook name.
  EXPECT_EQ(task_style_definitions(page(tables, "pattern_remix", 1, "三风格"), tables), three);
  const auto clock = task_style_definitions(page(tables, "pattern_remix", 2, "挂钟印花裂变"), tables);
  ASSERT_EQ(clock.size(), 6u);
  EXPECT_EQ(clock[0], (TaskStyleDefinition{"自定义挂钟印花裂变", std::nullopt, ""}));
  EXPECT_EQ(clock[1], (TaskStyleDefinition{"经典复刻风格", std::nullopt,
                                           "针对“挂钟印花裂变”执行“经典复刻风格" + GENERIC_TAIL}));
  const auto custom_prefixed = task_style_definitions(page(tables, "pattern_remix", 3, "自定义普通"), tables);
  // Index 5 is the last of the five generic styles after the custom one. The prompt quotes the
  // playbook name as stored, with its own 自定义.
  EXPECT_EQ(custom_prefixed[5].prompt, "针对“自定义普通”执行“创意重构风格" + GENERIC_TAIL);

  // The iron-art playbook without a catalogue entry.
  CatalogTables plain = builtin_catalog_tables();
  const auto iron = task_style_definitions(page(plain, "pattern_remix", 1, "铁艺画裂变"), plain);
  ASSERT_EQ(iron.size(), 6u);
  EXPECT_EQ(iron[0], (TaskStyleDefinition{"自定义铁艺画裂变", std::nullopt, ""}));
  EXPECT_EQ(iron[1].image, "mandala_fill/reference.png");

  TaskPageState outside = page(plain, "pattern_remix", 1, "铁艺画裂变");
  // The built-in table has 16 entrances, numbered 0 to 15, so 16 is the first index past the end.
  outside.current_img2img_category = 16;
  EXPECT_THROW(task_style_definitions(outside, plain), Error);
}

// The style tables printed for the task page are the entrance catalogue's
// built-in tables; the style list takes them from there.
TEST(TaskStyleDefinitions, BuiltInStylesAreTheCatalogueTables) {
  // Compared as whole rows, so names, picture paths, prompt wording and order must all match the
  // table; a change to one has to be made on both sides.
  const std::vector<TaskStyleDefinition> iron_art = {
      {"自定义铁艺画裂变", std::nullopt, ""},
      {"曼陀罗填充", "mandala_fill/reference.png",
       "将输入图的主题重新设计成全新的曼陀罗填充铁艺画：保持精密、对称、繁复的黑色镂空线条风格，但更换主体造型、内部纹样和细节组合，形成原创图案；完整居中、适合金属切割。"},
      {"低多边形", "low_polygon/reference.png",
       "将输入图的主题裂变成全新的低多边形铁艺线稿：使用清晰的三角形几何切面和黑色金属轮廓，保持低多边形样式但更换姿态、轮廓和内部结构；完整居中、适合金属切割。"},
      {"极简线条", "minimal_line/reference.png",
       "将输入图的主题裂变成全新的极简线条铁艺画：使用少量流畅连续的黑色轮廓线，保持简洁留白和识别度，但更换姿态与线条结构；完整居中、适合金属切割。"},
      {"负空间", "negative_space/reference.png",
       "将输入图的主题裂变成全新的负空间铁艺画：用黑色剪影和白色镂空共同构成主体，保持醒目的正负形关系，但更换主体动作、轮廓和镂空细节；完整居中、适合金属切割。"},
      {"炫彩珐琅", "color_enamel/reference.png",
       "将输入图的主题裂变成全新的炫彩珐琅铁艺画：黑色金属分隔线包围高饱和珐琅色块，具有彩绘玻璃般的明亮配色，但更换主体、姿态、分区与色彩组合；完整居中、原创设计。"},
  };
  const CatalogTables tables = builtin_catalog_tables();
  EXPECT_EQ(task_style_definitions(page(tables, "pattern_remix", 1, "铁艺画裂变"), tables), iron_art);

  // Written in the order of img2img_methods, because the loop pairs the two by index. The names
  // leave out the custom style, which the loop puts in front.
  const std::vector<std::pair<std::string, std::vector<std::string>>> generic = {
      {"图案裂变", {"经典复刻风格", "现代简约风格", "复古手绘风格", "高饱和插画", "创意重构风格"}},
      {"印花提取", {"原样高清提取", "纯色背景提取", "透明背景提取", "线稿化提取", "印刷优化提取"}},
      {"AI一键生成详情图", {"极简电商风格", "高级品牌风格", "生活场景风格", "参数卖点风格", "节日促销风格"}},
      {"AI一键套图", {"白底商品套图", "生活场景套图", "节日场景套图", "高级展示套图", "社媒推广套图"}},
      {"参考图出图", {"严格构图参考", "严格风格参考", "严格光影参考", "严格配色参考", "综合参考"}},
      {"自定义图生图", {"写实重绘", "插画重绘", "水彩重绘", "复古重绘", "卡通重绘"}},
      {"AI批量抠图", {"商品主体抠图", "服装印花抠图", "人物抠图", "宠物抠图", "复杂边缘抠图"}},
      {"风格转换", {"卡通风格", "水彩风格", "油画风格", "复古风格", "手绘风格"}},
      {"元素融合", {"自然融合", "写实融合", "插画融合", "创意融合", "场景融合"}},
      {"批量改图", {"白胚图", "统一换色", "统一换背景", "统一材质", "统一构图"}},
      {"四方连续图", {"花卉连续", "动物连续", "几何连续", "节日连续", "纹理连续"}},
      {"尺寸延展", {"智能补全", "纯背景延展", "场景延展", "纹理延展", "构图重排"}},
      {"图案扩图", {"同风格扩图", "四周扩图", "横向扩图", "纵向扩图", "无缝扩图"}},
      {"换背景", {"纯色背景", "室内场景", "户外场景", "节日场景", "电商背景"}},
      {"宠物换装", {"日常服装", "节日服装", "职业服装", "卡通服装", "潮流配饰"}},
      {"批量去水印", {"文字水印", "图标水印", "满版水印", "角落水印", "复杂背景水印"}},
  };
  // The size and title checks stop the test at once: without them the loop could read past a
  // shorter table or compare names under the wrong entrance.
  ASSERT_EQ(tables.img2img_methods.size(), generic.size());
  for (size_t i = 0; i < generic.size(); ++i) {
    const auto& [title, names] = generic[i];
    ASSERT_EQ(tables.img2img_methods[i].title, title);
    TaskPageState state = page(tables, tables.img2img_methods[i].id, 1, "某玩法");
    std::vector<std::string> expected = {"自定义某玩法"};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(names_of(task_style_definitions(state, tables)), expected) << title;
  }
}

// The wording looked for is 爆款元素重绘, in the entrance title, playbook name and selected style name
// joined without a separator. Only the plain space is dropped: 爆款 元素 重绘 matches, while a tab or an
// ideographic space in the middle breaks the match.
TEST(TaskPredicates, HotElementRedrawJoinsEntrancePlaybookAndStyleWithoutSpaces) {
  // This title ends in the first part of the wording, so with the playbook 重绘 the joined text
  // contains it although neither name does alone.
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "图案爆款元素", "hot");
  // The list has indexes 0 and 1, with the wording at 1. A selection of 7 is clamped to 1 and
  // matches; -3 is clamped to 0 and does not.
  tables.catalog_style_definitions[{"pattern_remix", "桌旗"}] = styles({"甲", "爆款元素重绘"});
  struct Case {
    TaskPageState state;
    bool hot;
  };
  TaskPageState bad_entrance = page(tables, "pattern_remix", 1, "爆款元素重绘");
  // Index 99 names no entrance. The title is then left out, and the playbook name alone is enough
  // for a match.
  bad_entrance.current_img2img_category = 99;
  const std::vector<Case> cases = {
      {page(tables, "pattern_remix", 1, "爆款 元素 重绘"), true},
      {page(tables, "pattern_remix", 1, "爆款元素\u3000重绘"), false},
      {page(tables, "pattern_remix", 1, "爆款元素\t重绘"), false},
      // Across the seam between entrance title and playbook name.
      {page(tables, "hot", 1, "重绘"), true},
      {page(tables, "hot", 1, "重 绘"), true},
      // The selected style, clamped to the list.
      {page(tables, "pattern_remix", 1, "桌旗", 1), true},
      {page(tables, "pattern_remix", 1, "桌旗", 7), true},
      {page(tables, "pattern_remix", 1, "桌旗", 0), false},
      {page(tables, "pattern_remix", 1, "桌旗", -3), false},
      // What cannot be read is left out.
      {page(tables, "pattern_remix", 1, "桌旗", std::nullopt), false},
      {bad_entrance, true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(is_hot_element_redraw(cases[i].state, tables), cases[i].hot) << "case " << i;
}

// An entrance can qualify by its title, its id or a catalogue list. Both extract entrances here
// must also count as custom-name ones, but a custom-name entrance need not be an extract one.
TEST(TaskPredicates, CustomNameAndExtractNameBatches) {
  CatalogTables tables = builtin_catalog_tables();
  // Equals 定制批量改名字 once plain spaces are removed, so it qualifies by title under an arbitrary id.
  // The next entrance ends in an ideographic space, which is kept, and so does not qualify.
  tables = with_entrance(tables, "定制 批量 改名字", "any_id");
  tables = with_entrance(tables, "定制批量改名字\u3000", "other_id");
  tables = with_entrance(tables, "改名", "custom_name_batch");
  tables = with_entrance(tables, "提取", "extract_custom_name");
  tables = with_entrance(tables, "后台改名", "cat_custom");
  tables = with_entrance(tables, "后台提取", "cat_extract");
  // cat_custom stands only in this list and must not count as an extract entrance; cat_extract
  // stands in both lists and must satisfy both predicates.
  tables.catalog_custom_name_category_ids = {"cat_custom", "cat_extract"};
  tables.catalog_extract_name_category_ids = {"cat_extract"};
  struct Case {
    std::string id;
    bool custom, extract;
  };
  for (const Case& c : std::vector<Case>{{"any_id", true, false},
                                         {"other_id", false, false},
                                         {"custom_name_batch", true, false},
                                         {"extract_custom_name", true, true},
                                         {"cat_custom", true, false},
                                         {"cat_extract", true, true},
                                         {"detail_page", false, false}}) {
    const TaskPageState state = page(tables, c.id, 1, "玩法");
    EXPECT_EQ(is_custom_name_batch(state, tables), c.custom) << c.id;
    EXPECT_EQ(is_extract_name_batch(state, tables), c.extract) << c.id;
  }
  TaskPageState outside = page(tables, "any_id", 1, "玩法");
  // Unlike is_hot_element_redraw, these two do not pass over an entrance they cannot find: a
  // negative index throws.
  outside.current_img2img_category = -1;
  EXPECT_THROW(is_custom_name_batch(outside, tables), Error);
  EXPECT_THROW(is_extract_name_batch(outside, tables), Error);
}

// The base is built before the members, so paths is ready when assets is initialised, and both are
// ready when the constructor body fills the tables and writes the pictures.
struct ReferenceFixture : testing::Installation {
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "改名", "custom_name_batch");
  fs::path assets = paths.bundle_root / "ui_assets";

  ReferenceFixture() {
    // The cases refer to these rows by index, 0 to 8, so inserting or reordering rows shifts what
    // they test.
    const std::vector<StyleRow> iron = {
        {"自定义", std::nullopt, ""},
        {"正斜杠", "tertiary/iron_art/a/reference.png", ""},
        {"反斜杠", "tertiary\\iron_art\\a\\reference.png", ""},
        {"别的图", "tertiary/iron_art/a/other.png", ""},
        {"别的图有标记", "tertiary/iron_art/a/other.png", ""},
        {"单名", "bare.png", ""},
        {"没有文件", "tertiary/iron_art/none/reference.png", ""},
        {"越界", "../outside.png", ""},
        {"空图", "", ""},
    };
    tables.catalog_style_definitions[{"pattern_remix", "铁艺画裂变"}] = iron;
    // 正斜杠 and 反斜杠 have no flag, so their pictures must be found by the iron-art rule alone. 越界 and
    // 空图 have one, so their empty results cannot be put down to a missing flag.
    for (const char* name : {"别的图有标记", "单名", "越界", "空图"})
      tables.catalog_style_reference_enabled[{"pattern_remix", "铁艺画裂变", name}] = true;
    tables.catalog_style_definitions[{"reference_render", "参考"}] = {{"甲", std::nullopt, ""},
                                                                     {"乙", "tertiary/iron_art/a/reference.png", ""}};
    // Flag and picture are both present, so the empty answer expected for this style comes from
    // the entrance.
    tables.catalog_style_reference_enabled[{"reference_render", "参考", "乙"}] = true;
    tables.catalog_style_definitions[{"print_extract", "印花"}] = {{"甲", std::nullopt, ""},
                                                                 {"有标记", "p/ref.png", ""},
                                                                 {"无标记", "p/ref.png", ""}};
    tables.catalog_style_reference_enabled[{"print_extract", "印花", "有标记"}] = true;
    // The picture of 没有文件 is not among these files, so style 6 must give an empty string although
    // its path ends in reference.png like the ones that are found.
    for (const char* file : {"tertiary/iron_art/a/reference.png", "tertiary/iron_art/a/other.png",
                             "tertiary/iron_art/bare.png", "p/ref.png"})
      write_text(assets / file, "png");
    // From ui_assets, ../outside.png leads to this file. It has to exist, or the empty result for
    // 越界 would show no more than a missing file.
    write_text(paths.bundle_root / "outside.png", "png");
  }

  // Copies the tables on each call, so a change a test makes to tables takes effect in the next
  // reference call.
  CatalogView view() const {
    return {std::make_shared<const CatalogTables>(tables), paths.packaged_catalog_file(), paths, nullptr};
  }
  std::string reference(const std::string& id, const std::string& playbook, long long index, bool custom = false) const {
    return task_style_reference(page(tables, id, 1, playbook), view(), index, id, custom);
  }
};

TEST(TaskPredicates, StyleReferenceFindsOnlyFlaggedOrIronArtPicturesInTheAssetFolders) {
  ReferenceFixture f;
  const std::string iron_ref = (f.assets / "tertiary/iron_art/a/reference.png").string();
  struct Case {
    std::string id, playbook;
    long long index;
    bool custom;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The iron-art pictures need no flag, written with either separator.
      {"pattern_remix", "铁艺画裂变", 1, false, iron_ref},
      {"pattern_remix", "铁艺画裂变", 2, false, iron_ref},
      // Any other picture there needs the flag.
      {"pattern_remix", "铁艺画裂变", 3, false, ""},
      {"pattern_remix", "铁艺画裂变", 4, false, (f.assets / "tertiary/iron_art/a/other.png").string()},
      // A bare file name lies in the iron-art folder.
      {"pattern_remix", "铁艺画裂变", 5, false, (f.assets / "tertiary/iron_art/bare.png").string()},
      {"pattern_remix", "铁艺画裂变", 6, false, ""},
      // Nothing outside the asset folders is sent, even with the flag.
      {"pattern_remix", "铁艺画裂变", 7, false, ""},
      {"pattern_remix", "铁艺画裂变", 8, false, ""},
      {"pattern_remix", "铁艺画裂变", 0, false, ""},
      // The user's own prompts never take the style's picture.
      {"pattern_remix", "铁艺画裂变", 1, true, ""},
      // Entrances with a reference folder of their own, even with the flag.
      {"reference_render", "参考", 1, false, ""},
      {"print_extract", "印花", 1, false, (f.assets / "p/ref.png").string()},
      {"print_extract", "印花", 2, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.reference(c.id, c.playbook, c.index, c.custom), c.expected) << c.playbook << " #" << c.index;

  // The iron-art rule holds only in that playbook of that entrance.
  f.tables.catalog_style_definitions[{"print_extract", "铁艺画裂变"}] =
      f.tables.catalog_style_definitions[{"pattern_remix", "铁艺画裂变"}];
  // Index 1 is the picture that pattern_remix finds without a flag. The copied rows bring no flag
  // with them, so under print_extract nothing comes back.
  EXPECT_EQ(f.reference("print_extract", "铁艺画裂变", 1), "");

  // A custom-name entrance looks at no style, so any index gives nothing.
  EXPECT_EQ(f.reference("custom_name_batch", "改名", 99), "");
  // The list has nine rows, so 9 is the first index past the end. The index is not clamped here as
  // the selected style is in is_hot_element_redraw.
  EXPECT_THROW(f.reference("pattern_remix", "铁艺画裂变", 9), Error);
  EXPECT_THROW(f.reference("pattern_remix", "铁艺画裂变", -1), Error);
}

}  // namespace
}  // namespace kestrune::catalog
