/*
 * Holds the built-in menu of image functions as constant tables: entrances, the playbooks under
 * each, and the styles under each playbook. Each table is a function-local static, built once on
 * its first call even when threads race for it, and handed out by const reference. One private
 * table of entrances feeds four of the public ones, so those cannot disagree with each other. The
 * style rows are put together per call from an entrance title and a playbook name, which makes the
 * Chinese titles lookup keys as well as labels.
 */
#include "catalog/builtin_tables.h"

#include "core/text.h"

namespace kestrune::catalog {

const std::vector<EntranceRow>& builtin_methods() {
  static const std::vector<EntranceRow> rows = {
      {"网页图片采集", "采集网页商品素材", "collect"},
      {"图案裂变", "保留风格，创作新的图案", "remix"},
      {"批量抠图", "提取主体与印花，透明背景", "cutout"},
      {"一键出详情图", "标准商品模式，批量生成详情图", "detail"},
      {"印花类套图", "印花图模式，生成商品展示套图", "print"},
      {"参考图出图", "产品素材与参考场景结合", "reference"},
  };
  return rows;
}

// Translates the short ids of builtin_methods into the ids used by the entrance table, for example
// "detail" into "detail_page". "collect" has no entry, since no entrance below corresponds to it,
// so a lookup has to cope with a missing key.
const std::map<std::string, std::string>& builtin_method_category_ids() {
  static const std::map<std::string, std::string> ids = {
      {"remix", "pattern_remix"},   {"cutout", "batch_cutout"},
      {"detail", "detail_page"},    {"print", "smart_mockup"},
      {"reference", "reference_render"},
  };
  return ids;
}

namespace {

// One entrance with everything derived from it. The row's title keys the custom title, the
// playbooks and the generic styles, while its id keys the optional-reference set.
struct BuiltinEntrance {
  EntranceRow row;
  // Written out for each entrance because it does not always follow from the title: "图案裂变" has
  // "自定义裂变", and "自定义图生图" has its own title again.
  std::string custom_title;
  // True puts the row's id into builtin_optional_reference_category_keys.
  bool reference_folder;
  std::vector<std::string> playbooks;
};

// Titles must stay unique, because the maps built from this table assign by title and a later
// duplicate would silently replace the earlier one. A renamed title must also be renamed in
// generic_tertiary_styles, or its playbooks fall back to the default styles.
const std::vector<BuiltinEntrance>& builtin_entrances() {
  static const std::vector<BuiltinEntrance> entrances = {
      {{"图案裂变", "保留风格，生成多样图案", "pattern_remix"}, "自定义裂变", false,
       {"铁艺画裂变", "装饰画印花裂变", "挂钟印花裂变", "手机壳印花裂变", "铁皮画印花裂变", "服装印花裂变"}},
      {{"印花提取", "从图片中提取印花图案", "print_extract"}, "自定义印花提取", false,
       {"服装印花提取", "毛毯印花提取", "抱枕印花提取", "桌旗印花提取", "杯子印花提取"}},
      {{"AI一键生成详情图", "一键生成电商商品详情页", "detail_page"}, "自定义详情图", false,
       {"服装详情图", "箱包详情图", "家居详情图", "饰品详情图", "数码详情图"}},
      {{"AI一键套图", "智能套版，快速换款", "smart_mockup"}, "自定义套图", false,
       {"服装套图", "帆布袋套图", "抱枕套图", "毛毯套图", "杯子套图"}},
      {{"参考图出图", "产品素材与参考场景结合", "reference_render"}, "自定义参考图出图", true,
       {"人物场景参考", "商品场景参考", "构图参考", "光影参考", "材质参考"}},
      {{"自定义图生图", "按参考图生成自定义效果", "custom_img2img"}, "自定义图生图", true,
       {"商品重绘", "人物重绘", "场景重绘", "插画重绘", "构图重绘"}},
      {{"AI批量抠图", "提取主体，生成透明背景", "batch_cutout"}, "自定义批量抠图", false,
       {"服装印花抠图", "商品主体抠图", "人物抠图", "宠物抠图", "饰品抠图"}},
      {{"风格转换", "多种风格，重绘图像", "style_transfer"}, "自定义风格转换", false,
       {"卡通风格", "水彩风格", "油画风格", "复古风格", "手绘风格"}},
      {{"元素融合", "多图融合，生成新画面", "element_fusion"}, "自定义元素融合", true,
       {"双图元素融合", "商品与场景融合", "人物与服装融合", "动物元素融合", "图案元素融合"}},
      {{"批量改图", "印花毛毯批量改成白胚图", "batch_edit"}, "自定义批量改图", false,
       {"白胚毛毯", "白胚服装", "白胚抱枕", "白胚帆布袋", "批量换色"}},
      {{"四方连续图", "生成无缝拼接的连续图案", "seamless_pattern"}, "自定义四方连续图", false,
       {"花卉连续图", "几何连续图", "动物连续图", "节日连续图", "纹理连续图"}},
      {{"尺寸延展", "智能扩展画面尺寸", "canvas_extend"}, "自定义尺寸延展", false,
       {"横向延展", "纵向延展", "正方形延展", "电商主图延展", "海报延展"}},
      {{"图案扩图", "智能扩展、延展图案内容", "pattern_expand"}, "自定义图案扩图", false,
       {"花卉图案扩图", "动物图案扩图", "节日图案扩图", "纹理图案扩图", "插画扩图"}},
      {{"换背景", "智能替换匹配多种场景", "background_replace"}, "自定义换背景", false,
       {"纯色背景", "室内场景", "户外场景", "节日场景", "电商展示背景"}},
      {{"宠物换装", "宠物快速更换服饰", "pet_outfit"}, "自定义宠物换装", true,
       {"宠物服装", "节日服装", "职业服装", "卡通服装", "配饰换装"}},
      {{"批量去水印", "智能去除水印，快速处理", "watermark_remove"}, "自定义批量去水印", false,
       {"文字水印", "图标水印", "满版水印", "角落水印", "复杂背景水印"}},
  };
  return entrances;
}

}  // namespace

// Keeps the order of the entrance table, which the maps and the set below lose by sorting on their
// keys.
const std::vector<EntranceRow>& builtin_img2img_methods() {
  static const std::vector<EntranceRow> rows = [] {
    std::vector<EntranceRow> out;
    for (const auto& e : builtin_entrances()) out.push_back(e.row);
    return out;
  }();
  return rows;
}

const std::map<std::string, std::string>& builtin_custom_img2img_titles() {
  static const std::map<std::string, std::string> titles = [] {
    std::map<std::string, std::string> out;
    for (const auto& e : builtin_entrances()) out[e.row.title] = e.custom_title;
    return out;
  }();
  return titles;
}

const std::set<std::string>& builtin_optional_reference_category_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    for (const auto& e : builtin_entrances())
      if (e.reference_folder) out.insert(e.row.id);
    return out;
  }();
  return keys;
}

const std::map<std::string, std::vector<std::string>>& builtin_img2img_playbooks() {
  static const std::map<std::string, std::vector<std::string>> playbooks = [] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : builtin_entrances()) out[e.row.title] = e.playbooks;
    return out;
  }();
  return playbooks;
}

// Keyed by entrance title, not by playbook: all playbooks of an entrance share its five styles,
// and only the wording of the instruction tells them apart.
const std::map<std::string, std::vector<std::string>>& generic_tertiary_styles() {
  static const std::map<std::string, std::vector<std::string>> styles = {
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
  return styles;
}

// Used for an entrance title that has no row in generic_tertiary_styles; each entrance of the
// built-in table has one.
const std::vector<std::string>& default_tertiary_styles() {
  static const std::vector<std::string> styles = {"经典风格", "简约风格", "写实风格", "创意风格", "高级风格"};
  return styles;
}

// Unlike the generic styles, these carry a reference picture and a hand-written instruction each.
// The first row is the custom one, with neither, and stands first just as builtin_playbook_styles
// places it for other playbooks.
const std::vector<StyleSeed>& iron_art_styles() {
  static const std::vector<StyleSeed> styles = {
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
  return styles;
}

// Keyed by playbook name alone, so a playbook of the same name under another entrance would find
// the same picture. The keys are the six playbooks of "图案裂变" and must follow any renaming there.
const std::map<std::string, std::string>& playbook_art_overrides() {
  static const std::map<std::string, std::string> art = {
      {"铁艺画裂变", "tertiary/iron_art/mandala_fill/reference.png"},
      {"装饰画印花裂变", "img2img_thumbs/pattern_remix.png"},
      {"挂钟印花裂变", "img2img_thumbs/seamless_pattern.png"},
      {"手机壳印花裂变", "img2img_thumbs/style_transfer.png"},
      {"铁皮画印花裂变", "img2img_thumbs/print_extract.png"},
      {"服装印花裂变", "img2img_thumbs/smart_mockup.png"},
  };
  return art;
}

// Adds the prefix only when it is not there yet, so applying it to its own result changes nothing.
std::string custom_style_name(std::string_view playbook) {
  return text::starts_with(playbook, CUSTOM_PREFIX) ? std::string(playbook)
                                                    : std::string(CUSTOM_PREFIX) + std::string(playbook);
}

// Returns a fresh list with the custom row first. For "风格转换" and "水彩风格" that is six rows: the
// custom one, then "卡通风格" to "手绘风格", each with an instruction naming both the playbook and the
// style.
std::vector<StyleSeed> builtin_playbook_styles(std::string_view entrance_title, std::string_view playbook) {
  // Both names must match; another playbook of the same entrance gets the generic rows.
  if (entrance_title == IRON_ART_ENTRANCE && playbook == IRON_ART_PLAYBOOK) return iron_art_styles();
  std::vector<StyleSeed> rows;
  // The empty instruction marks the row as having no preset text, unlike the generated rows after
  // it.
  rows.push_back({custom_style_name(playbook), std::nullopt, ""});
  const auto& generic = generic_tertiary_styles();
  const auto found = generic.find(std::string(entrance_title));
  // Both branches are const lvalues of static tables, so the loop walks the chosen list without
  // copying it.
  for (const std::string& style : found != generic.end() ? found->second : default_tertiary_styles()) {
    rows.push_back({style, std::nullopt,
                    "针对“" + std::string(playbook) + "”执行“" + style +
                        "”：保持输入图主体与核心内容，生成新的原创结果，画面完整、细节清晰、符合该功能用途。"});
  }
  return rows;
}

// The entrance's custom playbook is tested first and yields one row without picture or
// instruction; passed on, it would be given the generic styles as well.
std::vector<StyleSeed> builtin_style_rows(std::string_view entrance_title, std::string_view playbook,
                                          std::string_view custom_playbook_title) {
  if (playbook == custom_playbook_title) return {{std::string(custom_playbook_title), std::nullopt, ""}};
  return builtin_playbook_styles(entrance_title, playbook);
}

}  // namespace kestrune::catalog
