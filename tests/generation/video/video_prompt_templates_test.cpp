// The video prompt frameworks as the chat model reads them: names, the
// three-line form, categories, style keywords, beats and placeholders of each
// framework, the default framework word for word, and the language table.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generation/video/video_prompt_templates.h"

namespace kestrune {
namespace {

// Holds the video prompt frameworks to a second, hand-kept statement of what they must contain.
// beats_of, placeholders_of and split take a framework's text apart into values that compare
// directly, and table() gives the expected values, one Row per framework. Rows and frameworks are
// paired by index alone, so a framework that is added or moved needs its row at the same position,
// and the rules tied to a number (19 to 21, 22, 23) depend on that position too. The last two
// tests cover lookup by name and the language table, which does not use the rows.
constexpr std::string_view kEmDash = "\xE2\x80\x94";  // —
constexpr std::string_view kEnDash = "\xE2\x80\x93";  // –

// Equality includes the dash, so a beat with the right seconds but the wrong kind of dash counts
// as different. The view points at one of the two constants above, not into the scanned text, so a
// Beat may outlive that text.
struct Beat {
  int from;
  int to;
  std::string_view dash;
  bool operator==(const Beat&) const = default;
};

// "N—M秒" or "N–M秒": the spans that open the beats, in order of appearance.
std::vector<Beat> beats_of(std::string_view text) {
  std::vector<Beat> out;
  // The scan goes byte by byte, which is sound in UTF-8: both dashes begin with the lead byte E2,
  // which never occurs inside another character, so a match cannot start in the middle of one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view dash;
    if (text.substr(i).starts_with(kEmDash)) dash = kEmDash;
    if (text.substr(i).starts_with(kEnDash)) dash = kEnDash;
    if (dash.empty()) continue;
    // The number is widened outwards from the dash. In "11—13秒" the dash is at byte 2, start walks
    // back to 0, end begins at 5 and stops at 7, which gives from 11 and to 13.
    std::size_t start = i;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    std::size_t end = i + dash.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A dash counts only with digits on both sides and 秒 right after them. This keeps out angles
    // such as "90—120度" in framework 23 and dashes used as punctuation. It also means that stoi
    // below never gets an empty string.
    if (start == i || end == i + dash.size() || !text.substr(end).starts_with("秒")) continue;
    out.push_back({std::stoi(std::string(text.substr(start, i - start))),
                   std::stoi(std::string(text.substr(i + dash.size(), end - i - dash.size()))), dash});
  }
  return out;
}

// The texts in 【】, each once, in order of first appearance.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("【", at)) != std::string_view::npos) {
    const std::size_t end = text.find("】", at);
    // An opening bracket without a closing one ends the scan; what was found before it is still
    // returned.
    if (end == std::string_view::npos) break;
    // The length adds the closing bracket's three bytes, so the stored text keeps both brackets,
    // as the rows write them.
    std::string found(text.substr(at, end + std::string_view("】").size() - at));
    bool seen = false;
    // A linear search instead of a set, because the order of first appearance is part of what the
    // rows compare.
    for (const auto& p : out) seen = seen || p == found;
    if (!seen) out.push_back(found);
    // Resuming at the closing bracket is enough to move on, since it cannot match the opening one.
    at = end;
  }
  return out;
}

// Keeps empty pieces: n separators give n + 1 pieces, and an empty text gives one empty piece. A
// trailing newline would therefore show up as an extra line. The separator must not be empty,
// because start would then never advance.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

bool has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// The expected facts of one framework. The beats hold seconds without a dash, since the dash
// follows from the framework's number; the placeholders are distinct, keep their brackets and
// stand in order of first appearance.
struct Row {
  std::string_view name;
  std::string_view keywords;
  std::vector<std::pair<int, int>> beats;
  std::vector<std::string> placeholders;
};

const std::vector<Row>& table() {
  // Built once, on the first call, so the references that the tests take into it stay valid for
  // the whole run.
  static const std::vector<Row> rows = {
      {"模板一：高能痛点爆破带货流（适用：日用百货、清洁用品、厨房工具、低客单实用好物）",
       "高密度信息、强情绪开场、真实演示、快速成交",
       {{0, 3}, {3, 6}, {6, 11}, {11, 13}, {13, 15}},
       {"【产品名称】", "【目标人群】", "【痛点】", "【卖点1】", "【卖点2】", "【卖点3】"}},
      {"模板二：高级时装电影／OOTD变装流（适用：男装、女装、包袋、鞋帽、时尚配饰）",
       "杂志大片、动作匹配转场、面料表现、城市时尚",
       {{0, 2}, {2, 5}, {5, 10}, {10, 13}, {13, 15}},
       {"【产品/服装名称】", "【人物参考图】", "【目标人群】", "【版型优势】", "【面料优势】", "【搭配优势】"}},
      {"模板三：顶级产品TVC／ASMR质感流（适用：珠宝、香水、腕表、化妆品、家居精品、消费电子）",
       "奢侈品棚拍、克制运镜、材质光影、原生音效",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【黑色镜面/天然石材/磨砂亚克力】", "【触碰声】", "【开合声】", "【材质摩擦声】", "【可填写】"}},
      {"模板四：真实宝妈信任种草流（适用：婴儿服装、喂养用品、玩具、洗护、母婴日用品）",
       "自然家庭纪录片、温暖可信、细节验证、克制表演",
       {{0, 3}, {3, 6}, {6, 11}, {11, 13}, {13, 15}},
       {"【产品名称】", "【安全/舒适/清洁/使用便利】", "【卖点1】", "【卖点2】"}},
      {"模板五：电影级美食诱惑／探店流（适用：餐厅、烘焙、烧烤、饮品、零食、预制食品）",
       "食欲微距、制作过程、温度与质感、真实试吃",
       {{0, 3}, {3, 8}, {8, 11}, {11, 13}, {13, 15}},
       {"【店铺/食品名称】", "【酥脆/爆汁/拉丝/冰爽/香气】", "【地址/团购/购物车】"}},
      {"模板六：悬念剧情＋神反转软植入流（适用：创意百货、礼物、玩具、小家电、新奇实用品）",
       "前三秒悬念、生活化表演、产品后置、结尾反转",
       {{0, 3}, {3, 7}, {7, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【核心功能】"}},
      {"模板七：反向警告／逆向种草流（适用：零食、清洁剂、懒人用品、游戏设备、效率工具）",
       "严肃假警告、凡尔赛证明、逐层反转、强记忆口播",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【卖点1】", "【卖点2】", "【卖点3】"}},
      {"模板八：专业极限测试／证据链流（适用：行李箱、保护壳、面料、防水用品、胶粘用品、耐用品）",
       "实验室式测试、冲击慢动作、数据可读、结果可信",
       {{0, 3}, {3, 5}, {5, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【耐压/耐磨/防水/拉力/抗冲击】"}},
      {"模板九：Before & After电影级强对比流（适用：清洁、收纳、美妆、服装塑形、修复类视觉产品）",
       "构图锁定、光色反差、动作擦拭转场、结果可验证",
       {{0, 3}, {3, 5}, {5, 9}, {9, 12}, {12, 13}, {13, 15}},
       {"【产品名称】", "【使用前】", "【使用后】", "【使用方式】"}},
      {"模板十：真实仓库清仓／捡漏纪实流（适用：纸品、垃圾袋、库存服装、家居日用、低客单百货）",
       "纪实仓库、数量冲击、真实材质测试、限时成交",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【换包装/批次清仓/活动库存】", "【价格/数量/期限】"}},
      {"模板十一：评论质疑／一镜实证流（适用：功能型产品、工具、清洁用品、耐用品、美妆工具）",
       "评论钩子、一镜到底、现场验证、可信回应",
       {{0, 3}, {3, 12}, {12, 15}},
       {"【产品名称】", "【真实常见质疑】", "【卖点】"}},
      {"模板十二：生活技巧／先教学后种草流（适用：厨房工具、收纳用品、清洁工具、安装配件、多功能用品）",
       "实用教学、俯拍步骤、问题解决、弱销售感",
       {{0, 3}, {3, 5}, {5, 11}, {11, 13}, {13, 15}},
       {"【产品名称】", "【租房党/家庭/车主/学生】", "【具体问题】"}},
      {"模板十三：第一人称约会／伴侣视角流（适用：香水、口红、服装、首饰、包袋、情侣礼物）",
       "沉浸式POV、自然互动、浪漫生活片、情绪价值",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【咖啡馆/海边/城市夜景/周末约会】", "【轻松/心动/惊喜】"}},
      {"模板十四：动作匹配／丝滑卡点变装流（适用：系列服装、鞋履、帽子、眼镜、包袋、多色产品）",
       "固定构图、动作无缝衔接、精准踩点、造型递进",
       {{0, 2}, {2, 11}, {11, 13}, {13, 15}},
       {"【产品系列】", "【数量】", "【版型/多搭配/多色选择】", "【文案】"}},
      {"模板十五：奢侈品局部叙事／慢动作光影流（适用：珠宝、腕表、丝绸、高跟鞋、皮具、高端礼品）",
       "高级材质、局部叙事、光线雕刻、极简文案",
       {{0, 3}, {3, 7}, {7, 11}, {11, 13}, {13, 15}},
       {"【高端产品名称】", "【优雅/力量/神秘/精致】"}},
      {"模板十六：街头随机挑战／真实反应流（适用：服装、鞋履、发饰、造型工具、便携实用品）",
       "街头纪实、单问题挑战、快速验证、自然反应",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【可现场验证的问题】", "【步行街/校园外/商圈】"}},
      {"模板十七：沉浸式开箱＋组装满足流（适用：礼盒、玩具、家具、工具、电子产品、套装产品）",
       "秩序感俯拍、真实ASMR、步骤清晰、成品英雄镜头",
       {{0, 3}, {3, 6}, {6, 11}, {11, 13}, {13, 15}},
       {"【产品名称】", "【部件/配件】", "【核心亮点】"}},
      {"模板十八：错误示范VS正确示范教学流（适用：服装穿法、配饰、收纳、安装工具、功能设计产品）",
       "同条件分屏、错误原因、正确步骤、结果闭环",
       {{0, 3}, {3, 6}, {6, 10}, {10, 13}, {13, 15}},
       {"【产品名称】", "【错误做法】", "【正确步骤】"}},
      {"模板十九：Packing Orders高级打包流（适用：饰品、穿戴甲、文具、手机壳、礼物、小型手作产品）",
       "整洁工作台、订单故事、打包ASMR、品牌温度",
       {{0, 3}, {3, 7}, {7, 11}, {11, 13}, {13, 15}},
       {"【产品】", "【客户名】", "【订购商品】", "【可选赠品】"}},
      {"模板二十：TikTok Made Me Buy It全球爆款流（适用：厨房工具、清洁用品、收纳神器、创意家居、车载用品）",
       "英文原生、视觉先行、笨拙VS丝滑、全球易懂",
       {{0, 3}, {3, 5}, {5, 10}, {10, 12}, {12, 15}},
       {"【产品】", "【痛点】", "【优势 1】", "【优势 2】"}},
      {"模板二十一：Factory Direct工厂价值揭秘流（适用：服装、鞋包、美妆工具、假发、运动用品、标准化商品）",
       "生产过程、做工证据、成本逻辑、英文跨境转化",
       {{0, 3}, {3, 7}, {7, 10}, {10, 13}, {13, 15}},
       {"【产品】", "【材质/工艺/定制/规模】", "【用户提供的价格或促销】", "【产品类别】"}},
      {"模板二十二：无语言全球视觉／Satisfying流（适用：减压玩具、RGB灯、收纳、文具、机械小物、高颜值产品）",
       "零对白、动作节拍、满足感声音、跨语言传播",
       {{0, 3}, {3, 7}, {7, 11}, {11, 13}, {13, 15}},
       {"【产品名称】", "【启动/按压/展开/排列/变色/收纳】", "【Satisfying / Need this? / So clean】"}},
      {"模板二十三：顶级商业产品TVC｜纯产品光影大片流（适用：化妆品、珠宝首饰、消费电子、酒类、礼盒、金属制品、玻璃制品）",
       "黑场揭幕、轮廓光扫描、机械臂环绕、材质反射、空间切换、英雄镜头",
       {{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 15}},
       {"【时长】", "【画幅】", "【清晰度】", "【参考图编号】", "【产品名称】", "【整体轮廓】", "【尺寸比例】",
        "【主体颜色】", "【表面材质】", "【底座结构】", "【顶部结构】", "【按键/接口/喷口】", "【灯带位置】",
        "【Logo及文字位置】", "【开场音效】", "【主色】", "【灯光/核心结构】",
        "【黑色镜面/天然石材/磨砂金属/透明亚克力】", "【90—120度】", "【辅助色】", "【金属/玻璃/塑料/皮革/陶瓷】",
        "【蓝黑色/深灰色/香槟金/品牌主题色】", "【光波/光晕/倒影/几何光影】",
        "【暗场遮挡/灯光擦拭/镜面反射/背景光带】", "【极简银灰影棚/深色未来空间/暖金奢华影棚】", "【冷色轮廓光】",
        "【暖色高光】", "【纯黑/品牌主题色】", "【灯带/屏幕/标志性结构】", "【低沉电子脉冲】", "【产品启动声】",
        "【材质触发声】", "【柔和能量扩散声】"}},
  };
  return rows;
}

TEST(VideoPromptTemplatesTest, NamesInChooserOrder) {
  // An assertion that stops the test, because the loop uses one index for both tables.
  ASSERT_EQ(VIDEO_PROMPT_TEMPLATES.size(), table().size());
  for (std::size_t i = 0; i < table().size(); ++i) {
    EXPECT_EQ(VIDEO_PROMPT_TEMPLATES[i].first, table()[i].name) << i + 1;
  }
  EXPECT_EQ(default_video_prompt_template(), table().front().name);
  const auto names = video_prompt_template_names();
  // The literal count catches a framework that is dropped from the product and from the rows
  // together, which the size comparison above would let pass.
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(names.back(), table().back().name);
}

TEST(VideoPromptTemplatesTest, EveryFrameworkFollowsItsRow) {
  for (std::size_t i = 0; i < table().size(); ++i) {
    const Row& row = table()[i];
    // Counted from one, as the frameworks are named; the exceptions below are written in these
    // numbers, not in indexes.
    const int number = static_cast<int>(i) + 1;
    SCOPED_TRACE(row.name);
    const std::string_view text = VIDEO_PROMPT_TEMPLATES[i].second;
    const auto lines = split(text, "\n");
    // Exactly two newlines. The lines are indexed below, so a wrong count ends the test here, and
    // the frameworks after this one are not checked in that run.
    ASSERT_EQ(lines.size(), 3u);

    // Line 1: the name's categories ("等产品。" closes framework 23's).
    const std::string_view name = row.name;
    const std::size_t open = name.find("（适用：");
    ASSERT_NE(open, std::string_view::npos);
    const std::size_t cats_at = open + std::string_view("（适用：").size();
    // Sizes are in bytes: the opening "（适用：" takes 12 and the closing "）" takes 3. The cut assumes
    // that the closing bracket ends the name, so text added after it would spoil the categories.
    std::string categories(name.substr(cats_at, name.size() - cats_at - std::string_view("）").size()));
    if (number == 23) categories += "等产品。";
    EXPECT_EQ(lines[0], "适用品类：" + categories);

    // Line 2: the style keywords, four of them (six for 23).
    EXPECT_EQ(lines[1], "成片风格：" + std::string(row.keywords));
    EXPECT_EQ(split(row.keywords, "、").size(), number == 23 ? 6u : 4u);

    // Line 3: the paragraph.
    const std::string& paragraph = lines[2];
    ASSERT_TRUE(paragraph.starts_with("完整提示词模板："));
    if (number == 23) {
      EXPECT_TRUE(paragraph.starts_with("完整提示词模板：制作一支【时长】、【画幅】、【清晰度】的顶级商业产品TVC广告片"));
      EXPECT_FALSE(has(paragraph, "你是一位"));
    } else {
      EXPECT_TRUE(paragraph.starts_with("完整提示词模板：你是一位"));
      EXPECT_TRUE(has(paragraph, "15秒、9:16竖屏"));
      // One of three wordings is enough, since the frameworks ask for the shot list in different
      // ways.
      EXPECT_TRUE(has(paragraph, "请逐镜写明") || has(paragraph, "请按时间轴") || has(paragraph, "请详细写出"));
      EXPECT_TRUE(has(paragraph, "必须严格保持参考图一致；禁止"));
    }

    // The beats in order; en dashes in 19 to 21, em dashes elsewhere.
    const std::string_view dash = number >= 19 && number <= 21 ? kEnDash : kEmDash;
    std::vector<Beat> expected;
    for (auto [from, to] : row.beats) expected.push_back({from, to, dash});
    EXPECT_EQ(beats_of(paragraph), expected);
    // beats_of stops at 秒 and does not look further. For these three frameworks the full-width
    // colon after each span is checked as well, for example "0–3秒：".
    if (number >= 19 && number <= 21) {
      for (auto [from, to] : row.beats)
        EXPECT_TRUE(has(paragraph, std::to_string(from) + std::string(kEnDash) + std::to_string(to) + "秒："));
    }

    // Searched in the paragraph alone, so a placeholder on the first two lines would not be found
    // here. The angle "【90—120度】" of framework 23 is a placeholder although it is not a beat.
    EXPECT_EQ(placeholders_of(paragraph), row.placeholders);

    // Spoken lines: English in 1 to 21; none in 22 and 23.
    if (number <= 21) {
      EXPECT_TRUE(has(paragraph, "英文台词"));
    } else {
      // 对白 is missing from this list because framework 22 has to say "无人物对白", which contains it;
      // the check for 23 below rules it out there.
      for (std::string_view word : {"台词", "口播", "旁白"}) EXPECT_FALSE(has(paragraph, word)) << word;
    }
    if (number == 22) {
      EXPECT_TRUE(has(paragraph, "无人物对白"));
    }
    if (number == 23) {
      EXPECT_FALSE(has(paragraph, "对白"));
      EXPECT_TRUE(has(paragraph, "禁止出现人物、手部、其他产品、字幕、标题、价格、促销信息和水印"));
      EXPECT_TRUE(has(paragraph, "24帧、180度快门"));
    }
  }
}

TEST(VideoPromptTemplatesTest, DefaultFrameworkWordForWord) {
  // The one framework compared in full; the row checks look at selected pieces of a paragraph, so
  // a changed sentence elsewhere in it would go unnoticed by them.
  EXPECT_EQ(
      VIDEO_PROMPT_TEMPLATES.front().second,
      "适用品类：日用百货、清洁用品、厨房工具、低客单实用好物\n"
      "成片风格：高密度信息、强情绪开场、真实演示、快速成交\n"
      "完整提示词模板：你是一位擅长制造停留和转化的TikTok短视频导演兼带货编剧。请根据参考图，为产品【产品名称】创作一支15秒、9:16竖屏的高能带货视频。目标受众为【目标人群】，核心痛点是【痛点】，必须清楚证明【卖点1】【卖点2】【卖点3】。0—3秒必须以正在发生的失败场面开场，不要先介绍产品：用中近景捕捉人物被痛点逼到崩溃的瞬间，配合突然推镜、快速甩镜或物体落下的动作，在第一秒给出可看懂的视觉冲突；主播直视镜头说一句8个英文单词以内的强钩子，不使用空泛的“你需要这个”。3—6秒通过遮挡镜头、响指或动作匹配完成产品出场，镜头从人物反应切到正常距离的产品使用中景，产品与使用环境同框，不能只拍静止商品。6—11秒安排两次连续功能演示：第一次用俯拍或侧前方近景说明操作，第二次用固定机位强对比展示结果；每个动作必须写明手从哪里进入、产品如何使用、效果在哪里出现，并用节拍点切换镜头。11—13秒给出人物真实惊喜反应和一句具体利益总结，避免夸张假笑。13—15秒回到干净的产品使用场景，主播指向购物车并给出自然紧迫的CTA。请逐镜写明时间、景别、机位、运镜、人物动作、产品动作、光线、环境、转场、音效、英文台词及对应中文字幕。整体采用明亮真实的商业短视频质感，肤色自然、背景整洁、节奏快但画面可读。产品外形、颜色、比例、结构和Logo必须严格保持参考图一致；禁止产品变形、错误文字、异常手指、无意义粒子、重复物体和廉价AI光效。");
}

TEST(VideoPromptTemplatesTest, LookupsAndTheWordlessPair) {
  EXPECT_EQ(video_prompt_template_text(table()[4].name), VIDEO_PROMPT_TEMPLATES[4].second);
  // A bare prefix of a name finds nothing: the caller must pass the whole name with its
  // categories, and gets an empty optional instead of a default text.
  EXPECT_FALSE(video_prompt_template_text("模板一").has_value());  // exact names only
  EXPECT_FALSE(video_prompt_template_text("").has_value());
  for (std::size_t i = 0; i < table().size(); ++i) {
    // Indexes 21 and 22 are frameworks 22 and 23, the two without spoken lines.
    EXPECT_EQ(is_wordless_video_template(table()[i].name), i >= 21) << i + 1;
  }
}

TEST(VideoPromptTemplatesTest, LanguageTableInOrder) {
  // The first text is the label as its speakers write it, the second the English name that goes
  // into an instruction. Order matters here, since the entries are compared by index.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"English", "English"},       {"简体中文", "Simplified Chinese"}, {"Español", "Spanish"},
      {"हिन्दी", "Hindi"},             {"العربية", "Arabic"},              {"Português", "Portuguese"},
      {"Français", "French"},       {"বাংলা", "Bengali"},                {"Русский", "Russian"},
      {"Bahasa Indonesia", "Indonesian"},
  };
  ASSERT_EQ(VIDEO_LANGUAGES.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(VIDEO_LANGUAGES[i], expected[i]) << i;
  EXPECT_EQ(DEFAULT_VIDEO_LANGUAGE, "English");
  EXPECT_EQ(video_language_name("Français"), "French");
  // An unknown or empty label falls back to English without an error, unlike the lookup of a
  // framework's text.
  EXPECT_EQ(video_language_name("Klingon"), "English");
  EXPECT_EQ(video_language_name(""), "English");
}

}  // namespace
}  // namespace kestrune
