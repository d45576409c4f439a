/*
 * Prepares a print transfer's two inputs: the single base photo of a folder, and a prompt that
 * puts fixed image roles before the user's wish. Those roles go by position, so the request must
 * carry the base photo first and the material second.
 */
#include "tools/workflows/print_transfer.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "tools/workflows/folder_pictures.h"

namespace kestrune::tools::print_transfer {

namespace fs = std::filesystem;

constinit const std::string_view MODE = "印花套图（底图锁定）";
constinit const std::string_view DEFAULT_PROMPT =
    "将当前素材图片上的原有印花，准确套用到固定产品底图的可印刷表面。保持印花内容，不重新设计；保持底图产品、拍摄角度、背景和标注不变。";

namespace {

// Image 1 is the base, image 2 the only source of the print; the model is told
// so before anything the user asks.
constexpr std::string_view kRoleText =
    "这是原图印花套用任务，不是创作新图案、风格转换或元素裂变。\n"
    "输入图片的角色及顺序固定如下：\n"
    "【第1张＝产品底图】它是最终画面的基底。完整保留其产品形状、比例、数量、角度、位置、开口、包边、缝线、褶皱、材质、光影、背景、画幅及原有尺寸标注。只允许改变可印刷面上的印花，不重新构造产品或场景。\n"
    "【第2张＝本次印花素材】最终印花只能来自这张图。准确保留它的主体身份、脸部或动物形象（如有）、颜色、纹理、线条、文字及主要构图。原有真人肖像若属于印花，只作为平面印刷内容，不生成真实佩戴者。不得依据文件名或常见产品样例猜图案。\n"
    "将第2张上的实际印花映射到第1张的可印刷表面，随产品曲面和褶皱自然变形，并保留底图的明暗质感。若素材是裁片或带缺口的展开图，识别可印刷区域并正确映射；素材外部白底、透明区、红色裁切辅助线、缺口不作为印花印上产品。开口、内里、黑色包边及背景不覆盖印花。\n"
    "禁止把印花替换成素材里不存在的骷髅、猫狗、人脸、火焰、迷彩、花纹或文字；素材里原有这些内容时才可按原样使用。禁止只提取主题后重新设计。\n"
    "遇到映射遮挡时以保留素材的主要识别特征为先，不使用无关图案补齐。最终只输出1张完成套印的产品图，保持第1张的原有结构；不输出对比拼图、不新增说明或水印。\n"
    "本次补充要求（仅在不改变上述图片角色和原图保留规则时适用）：\n";

}  // namespace

fs::path base_photo(const std::string& folder) {
  std::error_code ec;
  // With ec, a path that cannot be examined counts as no folder and gets this same sentence, not a
  // filesystem exception.
  if (text::is_blank(folder) || !fs::is_directory(fs::path(folder), ec))
    throw Error("E-MOCKUP-BASE：请选择产品底图文件夹");
  std::vector<fs::path> pictures = workflows::folder_pictures(fs::path(folder), EXTENSIONS);
  // Only listed suffixes count: one .png beside a .txt passes, a .png beside a .jpg fails. This
  // also guarantees that front() has an element.
  if (pictures.size() != 1) throw Error("E-MOCKUP-BASE：产品底图文件夹必须只放1张图片，避免选错底图");
  return pictures.front();
}

std::string transfer_prompt(const std::string& user_prompt) {
  // The role text ends with a heading for extra requirements, so this part must come last; a
  // prompt of spaces strips to empty and takes the default.
  const std::string own = text::strip(user_prompt);
  return std::string(kRoleText) + (own.empty() ? std::string(DEFAULT_PROMPT) : own);
}

}  // namespace kestrune::tools::print_transfer
