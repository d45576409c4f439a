#pragma once
// The video page's fixed choices: the image-to-video prompt frameworks (by
// name, in the order the page offers them; the first is the default) and the
// output languages of a video, display name to English name.
#include <array>
#include <string_view>

#include "core/text_map.h"

namespace kestrune {

// The names of VIDEO_PROMPT_TEMPLATES, in table order.
inline constexpr std::array<std::string_view, 23> VIDEO_PROMPT_TEMPLATE_NAMES = {
    "模板一：高能痛点爆破带货流（适用：日用百货、清洁用品、厨房工具、低客单实用好物）",
    "模板二：高级时装电影／OOTD变装流（适用：男装、女装、包袋、鞋帽、时尚配饰）",
    "模板三：顶级产品TVC／ASMR质感流（适用：珠宝、香水、腕表、化妆品、家居精品、消费电子）",
    "模板四：真实宝妈信任种草流（适用：婴儿服装、喂养用品、玩具、洗护、母婴日用品）",
    "模板五：电影级美食诱惑／探店流（适用：餐厅、烘焙、烧烤、饮品、零食、预制食品）",
    "模板六：悬念剧情＋神反转软植入流（适用：创意百货、礼物、玩具、小家电、新奇实用品）",
    "模板七：反向警告／逆向种草流（适用：零食、清洁剂、懒人用品、游戏设备、效率工具）",
    "模板八：专业极限测试／证据链流（适用：行李箱、保护壳、面料、防水用品、胶粘用品、耐用品）",
    "模板九：Before & After电影级强对比流（适用：清洁、收纳、美妆、服装塑形、修复类视觉产品）",
    "模板十：真实仓库清仓／捡漏纪实流（适用：纸品、垃圾袋、库存服装、家居日用、低客单百货）",
    "模板十一：评论质疑／一镜实证流（适用：功能型产品、工具、清洁用品、耐用品、美妆工具）",
    "模板十二：生活技巧／先教学后种草流（适用：厨房工具、收纳用品、清洁工具、安装配件、多功能用品）",
    "模板十三：第一人称约会／伴侣视角流（适用：香水、口红、服装、首饰、包袋、情侣礼物）",
    "模板十四：动作匹配／丝滑卡点变装流（适用：系列服装、鞋履、帽子、眼镜、包袋、多色产品）",
    "模板十五：奢侈品局部叙事／慢动作光影流（适用：珠宝、腕表、丝绸、高跟鞋、皮具、高端礼品）",
    "模板十六：街头随机挑战／真实反应流（适用：服装、鞋履、发饰、造型工具、便携实用品）",
    "模板十七：沉浸式开箱＋组装满足流（适用：礼盒、玩具、家具、工具、电子产品、套装产品）",
    "模板十八：错误示范VS正确示范教学流（适用：服装穿法、配饰、收纳、安装工具、功能设计产品）",
    "模板十九：Packing Orders高级打包流（适用：饰品、穿戴甲、文具、手机壳、礼物、小型手作产品）",
    "模板二十：TikTok Made Me Buy It全球爆款流（适用：厨房工具、清洁用品、收纳神器、创意家居、车载用品）",
    "模板二十一：Factory Direct工厂价值揭秘流（适用：服装、鞋包、美妆工具、假发、运动用品、标准化商品）",
    "模板二十二：无语言全球视觉／Satisfying流（适用：减压玩具、RGB灯、收纳、文具、机械小物、高颜值产品）",
    "模板二十三：顶级商业产品TVC｜纯产品光影大片流（适用：化妆品、珠宝首饰、消费电子、酒类、礼盒、金属制品、玻璃制品）",
};

// Display name of a video output language to its English name, in the order
// the page offers them.
inline constexpr std::array<TextPair, 10> VIDEO_LANGUAGES = {{
    {"English", "English"},
    {"简体中文", "Simplified Chinese"},
    {"Español", "Spanish"},
    {"हिन्दी", "Hindi"},
    {"العربية", "Arabic"},
    {"Português", "Portuguese"},
    {"Français", "French"},
    {"বাংলা", "Bengali"},
    {"Русский", "Russian"},
    {"Bahasa Indonesia", "Indonesian"},
}};

// The language a video takes when none is chosen.
inline constexpr std::string_view DEFAULT_VIDEO_LANGUAGE = "English";

}  // namespace kestrune
