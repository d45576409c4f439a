#pragma once
// The prompts of the table-runner design when a style gives none of its own:
// the image edit that draws the 1:3 half, and the AI transparent text layer.
#include <string_view>

namespace kestrune::tools::table_runner {

inline constexpr std::string_view RUNNER_EXTRACT_PROMPT_DEFAULT =
    "只上传一张来源图。任务是提取原图印花内容并重排成指定半幅框架，不是改变艺术风格或另创主题。严格1:3竖版半幅，顶部是靠近桌旗中心的内端，底部是外端。"
    "顶部0%至60%以原图底色、原有背景纹样及少量散点延伸为主，保留通透空间；底部60%至100%集中完整的主要主题组合，视觉重心落在底端，贴近底边，不能把主角放在中间或顶部；辅助元素从属于底部主组合。"
    "左右两侧若原图有印刷边线或装饰边饰，沿原图颜色、粗细、层数、形态贯穿上下；没有边饰不得添加。"
    "背景颜色、背景纹样、主体种类、形象特征、辅助元素、绘画线条、轮廓、笔触、细节程度和综合色彩全部依据来源原图，保持原来的丰富度与质感；只调整元素到半幅框架中，不大幅改造造型，不改成另一种卡通或简化画风，不机械复制成满版重复花型。"
    "先区分印花与实物：只保留产品表面绘制的内容，排除摆在产品上或背景里的家具、餐具、花瓶、摆件等。"
    "保留画出来的装饰线，去掉真实缝线、布纹、褶皱、透视和实物阴影。输出独立平面印花，直角矩形、四周满版、无白边、无文字、无样机。";

inline constexpr std::string_view RUNNER_TEXT_PROMPT_DEFAULT =
    "分析上传成品的主题、绘画风格和中央底色，设计与图案协调的英文艺术字透明PNG图层。只输出文字，不输出任何背景、图案、色块或实物。"
    "根据画风自主设计字体组合、字形、粗细、交叠、错位、层级与装饰，避免普通默认印刷字体和机械模板。"
    "主填充色必须与中央背景有明显明暗反差，深底用明亮文字，浅底用深色文字，红底禁止暗红字；字体清晰厚实但不过度描边。"
    "文字完整放大，拼写正确，只包含指定文案，无额外文字；透明区域必须真正透明。";

}  // namespace kestrune::tools::table_runner
