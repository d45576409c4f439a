/*
 * Holds the expected Chinese and English blocks as constants, with small builders that put a
 * count, name, size or canvas value into a fixed sentence. The builders only join text and check
 * nothing, so a test must pass values in their final form. Some blocks bring their own leading
 * line feeds and some do not; for the latter the caller adds the separator. The definitions are
 * inline, so several test sources can include them.
 */
#pragma once
// The fixed wording that the prompt tests expect, written out independently of
// the sources so that a changed character in a block is caught.
#include <string>
#include <string_view>

namespace kestrune::expected {

// Rules 1 to 5 end without a line feed. The two notes below go on at 6 and bring no leading line
// feed either, so whoever joins them has to add it.
inline constexpr std::string_view PHOTO_HEADER =
    "你是一名专业Amazon产品摄影和电商视觉设计师。请根据上传的产品参考图生成一张新的产品图。\n"
    "\n"
    "硬性要求：\n"
    "1. 必须保留参考图中产品的主体外观、颜色、形状、结构、材质比例和关键细节。\n"
    "2. 不要改变产品类型，不要把产品变成其他物品。\n"
    "3. 不要加入任何真实品牌Logo、平台Logo、版权角色、名人、虚假认证标识。\n"
    "4. 不要生成低清、变形、错位、奇怪文字、水印、二维码。\n"
    "5. 画面要适合Amazon、Temu、独立站产品页面使用，清晰、商业、干净。";

inline std::string several_products_note(std::string_view n) {
  return "6. 这次提供了 " + std::string(n) + " 张不同参考图，请把这 " + std::string(n) +
         " 个不同产品/图案自然地同时呈现在同一张场景图中。\n"
         "7. 不要把多张参考图融合成一个产品；要展示多个独立产品，适合套装展示、组合展示或场景陈列图。";
}

// Uses the numbers 6 and 7 like the note above, so a prompt with both would repeat them.
inline std::string same_product_note(std::string_view n) {
  return "6. 这次提供了 " + std::string(n) +
         " 张同一产品的参考图；它们用于补充产品的不同角度、结构和细节。\n"
         "7. 必须将多张参考图理解为同一个产品，不得生成多个不同产品，不得把不同角度错误拼接或融合成畸形主体。";
}

inline constexpr std::string_view FRAMEWORK_CLOSING =
    "不要照搬其他框架；所有模块、场景、卖点、尺寸和文字信息都要围绕该框架重新组织。";

inline std::string framework_block(std::string_view name, std::string_view description) {
  return "框架要求：本次版式必须采用“" + std::string(name) + "”。" + std::string(description) + " " +
         std::string(FRAMEWORK_CLOSING);
}

inline constexpr std::string_view FLOW_STEPS_DESCRIPTION =
    "用步骤、箭头、时间线和流程节点组织内容，引导用户理解使用方法、适用场景或购买理由。适合需要说明使用过程的产品。";
inline constexpr std::string_view MINIMAL_DESCRIPTION =
    "采用高级极简商业设计风格。整体以留白、清晰层级、少量高质量信息展示为核心。根据产品类型自动选择适合的极简版式：主视觉突出"
    "产品主体，辅助区域展示核心卖点、使用场景、材质特点和品牌信息。避免复杂装饰、过度元素堆叠和低质量拼贴。使用统一字体、统一色"
    "彩体系、精简英文或中文文案，整体视觉接近高端品牌官网、电商旗舰店和专业产品详情页。适用于标准商品模式和印花图模式，可根据产品"
    "自动匹配简洁封面、卖点卡片、场景展示、尺寸说明、功能介绍等结构。";

// Kept apart from the language rules because language_block leaves out just this sentence when
// strict is false.
inline constexpr std::string_view STRICT_SENTENCE =
    "严格单语言模式：最终成图中所有可见文字只允许使用这一种目标语言，禁止中英文混排、双语混排、局部夹杂外语、自动保留原文、多语"
    "言副标题或任何其他语言残留。即使原图、原模板或模型习惯倾向于混合语言，也必须强制统一为所选语言。";

// Adjacent literals are joined with nothing between them, so the blank at the end of a piece is
// what keeps two words apart.
inline constexpr std::string_view ENGLISH_RULE =
    "Final output language rule: all visible text in the generated image must be English only. Use English for all "
    "titles, subtitles, badges, labels, bullet points, annotations, dimensions, captions, and callouts. Do not mix "
    "Chinese or any other language. If the base prompt mentions Chinese or any other language, override it and output "
    "English only.";
inline constexpr std::string_view CHINESE_RULE =
    "最终成图中的所有可见文字必须全部使用简体中文，包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、说明和注释。禁止混入英文"
    "或其他任何语言。如果原始模板里提到英文文案或其他语言文案，全部覆盖为简体中文。";
inline constexpr std::string_view GERMAN_RULE =
    "最终成图中的所有可见文字必须全部使用德语（Deutsch / German），包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、说明和注"
    "释。禁止混入中文、英文或其他任何语言。如果原始模板里提到英文或中文文案，全部覆盖为德语。";

inline std::string language_block(std::string_view rule, bool strict = true) {
  std::string out = "\n\n" + std::string(rule);
  if (strict) out += " " + std::string(STRICT_SENTENCE);
  return out;
}

// For a 1536x1024 canvas the values are 3:2, 横版 and 2K. The block has no leading line feeds,
// unlike language_block.
inline std::string canvas_block(std::string_view ratio, std::string_view orientation, std::string_view level) {
  return "输出画布构图要求：使用 " + std::string(ratio) + " 宽高比、" + std::string(orientation) + "构图、" +
         std::string(level) +
         " 分辨率级别。这只是输出图片的画布规格，像素由接口参数控制；禁止在成图中显示画布像素或把画布规格当成产品实物尺寸。";
}

inline constexpr std::string_view CANVAS_FALLBACK =
    "输出画布像素仅由接口参数控制，禁止在成图中显示任何画布像素数值，也禁止把画布尺寸当成产品尺寸。";

inline std::string product_name_rule(std::string_view name) {
  return "本次产品名字是“" + std::string(name) +
         "”。请把参考图中的主体明确识别并展示为该产品，不要误识别成其他产品；标题、文案、卖点和场景展示都必须围绕这个产品展开。";
}

inline std::string size_rule(std::string_view size) {
  return "产品实物尺寸请只按用户输入标注：" + std::string(size) +
         "。这是产品实物尺寸，不是图片像素尺寸；必须让尺寸线分别关联产品本体对应的长、宽、高方向。数字、单位和维度名称必须保持准确，"
         "不要调换长宽高，不要估算，不要改写，不要新增其他尺寸数字。";
}

inline constexpr std::string_view NO_SIZE_RULE =
    "用户没有填写产品实物尺寸：禁止编造产品尺寸、规格数字、尺寸线数字、长宽数字或市场常规尺寸；可做无数字的场景比例展示。";

inline constexpr std::string_view OLD_SIZE_SENTENCE_1 = "尺寸大小如果用户有输入，按用户输入的，如果没有则选择市场常规尺寸";
// Differs from the third wording in one mark, ； against ， after 按用户输入, so an exact search for one
// does not find the other.
inline constexpr std::string_view OLD_SIZE_SENTENCE_2 =
    "尺寸大小如果用户有输入，按用户输入；如果没有输入，则选择市场常规尺寸，必须准确。";
inline constexpr std::string_view OLD_SIZE_SENTENCE_3 =
    "尺寸大小如果用户有输入，按用户输入，如果没有输入，则选择市场常规尺寸，必须准确。";

inline constexpr std::string_view ANTI_CONFUSION =
    "\n\n尺寸防混淆规则：图片像素画布尺寸只用于控制最终图片宽高比例，不能作为产品实物尺寸显示在画面里；只有用户在“产品实物尺寸”输"
    "入框里填写的尺寸，才允许出现在产品尺寸标注中。";

// What the token step adds after the filled text: the anti-confusion rule and
// the language block.
inline std::string token_tail(std::string_view rule = ENGLISH_RULE, bool strict = true) {
  // The anti-confusion rule comes first, then the language rule. Both bring their own two line
  // feeds, so the tail goes straight after the filled text.
  return std::string(ANTI_CONFUSION) + language_block(rule, strict);
}

// Speaks of pictures by position, so it fits only when the style picture is sent first and the
// targets after it.
inline constexpr std::string_view STYLE_REFERENCE_RULE =
    "图片角色规则：第1张图片只作为艺术风格、绘制方法、线条语言、配色方式和材质表现的参考；第2张及后续图片是本次必须处理的目标原图。不"
    "得把第1张图片中的人物、动物、商品、文字、图案或构图复制到结果中。最终内容必须来自目标原图，只转换用户提示词要求的艺术表现方式。";
inline constexpr std::string_view OPTIONAL_REFERENCE_RULE =
    "参考图使用规则：第1张图片是用户选择的功能参考图；第2张及后续图片是本次必须处理的目标原图。第1张图片只用于参考用户提示词明确要求"
    "的构图、风格、姿态、服装、场景、材质或其他特征。必须以目标原图中的主体为主要处理对象，不得用第1张图片的主体替代目标主体，不得忽"
    "略目标原图。";
inline constexpr std::string_view PRINT_TRANSFER_PROMPT =
    "将当前素材图片上的原有印花，准确套用到固定产品底图的可印刷表面。保持印花内容，不重新设计；保持底图产品、拍摄角度、背景和标注不变"
    "。";

}  // namespace kestrune::expected
