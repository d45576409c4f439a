#pragma once
// The entrance structure built into the program: what the workspace offers
// when no catalogue copy can be read, and what the default catalogue document
// is made from. Every table is built on first use, never at static
// initialisation, and never changes afterwards.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::catalog {

// A home card or an entrance: title, subtitle and id, in that order.
struct EntranceRow {
  std::string title;
  std::string subtitle;
  std::string id;
  bool operator==(const EntranceRow&) const = default;
};

// One style row that a playbook offers when the catalogue gives it none:
// name, reference file (below IRON_ART_FOLDER; none for most rows) and prompt.
struct StyleSeed {
  std::string name;
  std::optional<std::string> file;
  std::string prompt;
  bool operator==(const StyleSeed&) const = default;
};

// The home cards (METHODS), in display order.
const std::vector<EntranceRow>& builtin_methods();
// Home card id to entrance id (METHOD_CATEGORY_IDS); "collect" has none.
const std::map<std::string, std::string>& builtin_method_category_ids();
// The sixteen image-to-image entrances (IMG2IMG_METHODS), in display order.
const std::vector<EntranceRow>& builtin_img2img_methods();
// Entrance title to the title of its custom playbook (CUSTOM_IMG2IMG_TITLES).
const std::map<std::string, std::string>& builtin_custom_img2img_titles();
// Entrance ids whose task page offers a reference folder.
const std::set<std::string>& builtin_optional_reference_category_keys();
// Entrance title to its playbook names, the custom playbook not among them.
const std::map<std::string, std::vector<std::string>>& builtin_img2img_playbooks();

// Entrance title to the five style names of its playbooks.
const std::map<std::string, std::vector<std::string>>& generic_tertiary_styles();
// The style names of an entrance title that generic_tertiary_styles() lacks.
const std::vector<std::string>& default_tertiary_styles();
// The fixed styles of the playbook IRON_ART_PLAYBOOK of the entrance
// IRON_ART_ENTRANCE; the first is its custom style, without file or prompt.
const std::vector<StyleSeed>& iron_art_styles();
// Playbook name to its card image (an asset path), whatever the entrance.
const std::map<std::string, std::string>& playbook_art_overrides();

inline constexpr std::string_view IRON_ART_ENTRANCE = "图案裂变";
inline constexpr std::string_view IRON_ART_PLAYBOOK = "铁艺画裂变";
// Where the files of iron_art_styles() lie, relative to the asset folders.
inline constexpr std::string_view IRON_ART_FOLDER = "tertiary/iron_art/";
// Prefix of the custom playbook and custom style names.
inline constexpr std::string_view CUSTOM_PREFIX = "自定义";

// Given only to the empty prompt of the first style of the first playbook of
// an entrance (outside the one-click entrances), and only in the tables.
inline constexpr std::string_view DEFAULT_CUSTOM_COMMON_RULE =
    "通用生成规范：严格以用户提示词和参考图为准。不得擅自添加用户未要求、且参考图中不存在的人物、动物、花朵、植物、文字、数字、Logo、边框、画框、装饰物、商品、场景或背景元素；不得自动套用人像、花卉、节日、电商详情页、产品摄影或样机模板。用户未要求人物时禁止生成人物，原图没有文字时禁止新增文字。需要满版或无留白时，只能通过合理放大、裁切、延伸、重排或补全参考图已有内容实现，不得使用新元素填补空白。不得把多张参考图融合成一个主体。除非用户明确要求，否则不得改变产品类型、主体类别和用途。用户提示词与本规范冲突时，以用户明确提出的具体要求为准。";

// The name of a playbook's custom style: the playbook name when it begins
// with CUSTOM_PREFIX, else the prefix followed by the name.
std::string custom_style_name(std::string_view playbook);

// The style rows of a playbook other than an entrance's custom playbook: the
// iron-art styles for that one playbook of "图案裂变", else a custom style and
// the entrance's five styles with their generated prompts.
std::vector<StyleSeed> builtin_playbook_styles(std::string_view entrance_title, std::string_view playbook);

// The style rows of a playbook built from the tables above: the single
// custom style for the custom playbook, the iron-art styles for that one
// playbook of "图案裂变", else a custom style and the entrance's five styles
// with their generated prompts.
std::vector<StyleSeed> builtin_style_rows(std::string_view entrance_title, std::string_view playbook,
                                          std::string_view custom_playbook_title);

}  // namespace kestrune::catalog
