/*
 * Wraps base prompts in fixed instruction texts. The functions that add a block take a text and
 * return a new one, so the order in which a caller chains them is the order of the blocks in the
 * result. Only apply_builtin_prompt_tokens adds a further block by itself, ending with the
 * output-language instruction; framework and canvas need their own calls. Framework and language
 * names are looked up in tables with a default behind them, so an unknown choice still gives a
 * usable text.
 */
#include "generation/prompts/prompt_assembly.h"

#include <fmt/format.h>

#include <array>
#include <numeric>
#include <optional>

#include "core/file_names.h"
#include "core/text.h"
#include "generation/sizes/size_level.h"
#include "generation/sizes/size_model.h"

namespace kestrune {

namespace {

// ---- Product-photography frame ------------------------------------------------

constexpr std::array<std::string_view, 8> PRODUCT_PHOTO_HEADER = {
    "你是一名专业Amazon产品摄影和电商视觉设计师。请根据上传的产品参考图生成一张新的产品图。",
    "",
    "硬性要求：",
    "1. 必须保留参考图中产品的主体外观、颜色、形状、结构、材质比例和关键细节。",
    "2. 不要改变产品类型，不要把产品变成其他物品。",
    "3. 不要加入任何真实品牌Logo、平台Logo、版权角色、名人、虚假认证标识。",
    "4. 不要生成低清、变形、错位、奇怪文字、水印、二维码。",
    "5. 画面要适合Amazon、Temu、独立站产品页面使用，清晰、商业、干净。",
};

// Entrances whose reference images are several different products.
constexpr std::array<std::string_view, 2> SEVERAL_PRODUCT_ENTRIES = {"POD产品一键套图", "AI一键套图"};

// Both notes carry on the numbering of PRODUCT_PHOTO_HEADER with points 6 and 7, so a point added
// to the header means renumbering them here and in same_product_note.
std::string several_products_note(long long n) {
  return fmt::format(
      "6. 这次提供了 {0} 张不同参考图，请把这 {0} 个不同产品/图案自然地同时呈现在同一张场景图中。\n"
      "7. 不要把多张参考图融合成一个产品；要展示多个独立产品，适合套装展示、组合展示或场景陈列图。",
      n);
}

std::string same_product_note(long long n) {
  return fmt::format(
      "6. 这次提供了 {} 张同一产品的参考图；它们用于补充产品的不同角度、结构和细节。\n"
      "7. 必须将多张参考图理解为同一个产品，不得生成多个不同产品，不得把不同角度错误拼接或融合成畸形主体。",
      n);
}

// ---- Framework, language and canvas blocks --------------------------------------

constexpr std::string_view FRAMEWORK_BLOCK_CLOSING =
    "不要照搬其他框架；所有模块、场景、卖点、尺寸和文字信息都要围绕该框架重新组织。";

constexpr std::string_view STRICT_LANGUAGE_SENTENCE =
    "严格单语言模式：最终成图中所有可见文字只允许使用这一种目标语言，禁止中英文混排、双语混排、局部夹杂外语、自动保留原文"
    "、多语言副标题或任何其他语言残留。即使原图、原模板或模型习惯倾向于混合语言，也必须强制统一为所选语言。";

constexpr std::string_view CANVAS_FALLBACK_SENTENCE =
    "输出画布像素仅由接口参数控制，禁止在成图中显示任何画布像素数值，也禁止把画布尺寸当成产品尺寸。";

std::string canvas_block(std::string_view ratio_text, std::string_view orientation, std::string_view level) {
  return fmt::format(
      "输出画布构图要求：使用 {} 宽高比、{}构图、{} 分辨率级别。这只是输出图片的画布规格，像素由接口参数控制；"
      "禁止在成图中显示画布像素或把画布规格当成产品实物尺寸。",
      ratio_text, orientation, level);
}

struct CanvasSize {
  long long width;
  long long height;
};

// Width and height of a normalised size text: two whole numbers around the
// first "x", both positive. nullopt for anything else.
std::optional<CanvasSize> read_canvas_size(std::string_view size) {
  // Lower-casing lets "1024X1024" split like "1024x1024".
  const std::string lowered = text::lower(size);
  const size_t x = lowered.find('x');
  if (x == std::string::npos) return std::nullopt;
  const auto w = text::parse_int(std::string_view(lowered).substr(0, x));
  // Only the first "x" splits, so "10x20x30" leaves "20x30" as the height, which is no whole
  // number and makes the size unreadable.
  const auto h = text::parse_int(std::string_view(lowered).substr(x + 1));
  // Positive sides also guarantee that the greatest common divisor taken in canvas_ratio_and_level
  // is not zero.
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return CanvasSize{*w, *h};
}

// The ratio text and level the canvas block names. A table size keeps the
// table's own naming ("5:4" for 1024x816, not 64:51); any other size is named
// by its reduced ratio and the level of its pixel count, so an off-table canvas
// such as 1536x1024 is never described as square.
std::pair<std::string, std::string> canvas_ratio_and_level(const CanvasSize& size) {
  const std::string plain = fmt::format("{}x{}", size.width, size.height);
  const SizeSelection selection = infer_image_size_selection(plain);
  // The inferred selection counts only when the table turns it back into exactly the same pixels.
  // Without this comparison an off-table canvas would take the name of a table size it does not
  // have.
  if (selected_image_pixel_size(selection.ratio_name, selection.level) == plain) {
    const std::string_view name = selection.ratio_name;
    // The ratio name is cut before "·"; without that mark, find gives npos and substr keeps the
    // whole name.
    return {text::strip(name.substr(0, name.find("·"))), selection.level};
  }
  // For 1536x1024 the divisor is 512, which gives "3:2".
  const long long g = std::gcd(size.width, size.height);
  return {fmt::format("{}:{}", size.width / g, size.height / g),
          std::string(size_level_for_dimensions(size.width, size.height))};
}

// ---- Product tokens and size rules -----------------------------------------------

constexpr std::array<std::string_view, 3> PRODUCT_NAME_TOKENS = {PRODUCT_TOKEN, PRODUCT_NAME_TOKEN,
                                                                 PRODUCT_NAME_TOKEN_CJK};

constexpr std::string_view PRODUCT_NAME_RULE_BEFORE = "本次产品名字是“";
constexpr std::string_view PRODUCT_NAME_RULE_AFTER =
    "”。请把参考图中的主体明确识别并展示为该产品，不要误识别成其他产品；标题、文案、卖点和场景展示都必须围绕这个产品展开。";

constexpr std::string_view SIZE_RULE_BEFORE = "产品实物尺寸请只按用户输入标注：";
constexpr std::string_view SIZE_RULE_AFTER =
    "。这是产品实物尺寸，不是图片像素尺寸；必须让尺寸线分别关联产品本体对应的长、宽、高方向。数字、单位和维度名称必须保持"
    "准确，不要调换长宽高，不要估算，不要改写，不要新增其他尺寸数字。";
constexpr std::string_view NO_SIZE_RULE =
    "用户没有填写产品实物尺寸：禁止编造产品尺寸、规格数字、尺寸线数字、长宽数字或市场常规尺寸；可做无数字的场景比例展示。";

// The size sentences of older templates, replaced in this order.
constexpr std::array<std::string_view, 3> OLD_SIZE_SENTENCES = {
    BUILTIN_SIZE_PHRASE,
    COMMON_MINIMAL_SIZE_PHRASE,
    "尺寸大小如果用户有输入，按用户输入，如果没有输入，则选择市场常规尺寸，必须准确。",
};

constexpr std::string_view SIZE_ANTI_CONFUSION_RULE =
    "\n\n尺寸防混淆规则：图片像素画布尺寸只用于控制最终图片宽高比例，不能作为产品实物尺寸显示在画面里；只有用户在“产品实物尺寸”"
    "输入框里填写的尺寸，才允许出现在产品尺寸标注中。";

const OutputLanguageMeta& language_meta(std::string_view output_language) {
  const auto& meta = output_language_meta();
  const OutputLanguageMeta* found = meta.find(output_language);
  // The fallback is dereferenced directly, so the table must keep an entry for
  // DEFAULT_OUTPUT_LANGUAGE.
  return found ? *found : *meta.find(DEFAULT_OUTPUT_LANGUAGE);
}

}  // namespace

bool should_load_builtin_product_rules(std::string_view entry_name) {
  return list_contains(BUILTIN_PRODUCT_RULE_ENTRIES, text::strip(entry_name));
}

std::string build_prompt(std::string_view base_prompt, long long /*scene_index*/, long long /*total*/,
                         long long ref_count, std::string_view /*canvas_size*/, std::string_view /*source_mode*/,
                         std::string_view rule_entry) {
  if (!should_load_builtin_product_rules(rule_entry)) return std::string(base_prompt);
  // A count of 0 or 1 gets no note, since the header alone already speaks of one product.
  const long long count = ref_count == 0 ? 1 : ref_count;
  std::string note;
  if (count >= 2) {
    note = list_contains(SEVERAL_PRODUCT_ENTRIES, text::strip(rule_entry)) ? several_products_note(count)
                                                                            : same_product_note(count);
  }
  std::string out = "\n";
  for (auto line : PRODUCT_PHOTO_HEADER) {
    out += line;
    out += '\n';
  }
  out += note;
  // Every header line ends in a line feed, so without a note the base prompt follows after two
  // empty lines, and with a note after one. The line feeds at the outer ends go in the final
  // strip.
  out += "\n\n";
  out += base_prompt;
  out += '\n';
  return text::strip(out);
}

std::string normalize_framework_name(std::string_view framework) {
  std::string name = text::strip(framework);
  // Aliases are resolved before the name is checked, so an alias has to lead to a key of
  // FRAMEWORK_INSTRUCTIONS; otherwise the default framework is used.
  if (auto canonical = find_text_pair(FRAMEWORK_NAME_ALIASES, name)) name = std::string(*canonical);
  return find_text_pair(FRAMEWORK_INSTRUCTIONS, name) ? name : std::string(DEFAULT_FRAMEWORK);
}

std::string apply_framework_instruction(std::string_view text, std::string_view framework) {
  const std::string name = normalize_framework_name(framework);
  const std::string_view description = find_text_pair(FRAMEWORK_INSTRUCTIONS, name).value_or("");
  // An empty description means that the framework asks for no particular layout, so no block is
  // added and the text comes back as it was, outer whitespace included.
  if (description.empty()) return std::string(text);
  return fmt::format("{}\n\n框架要求：本次版式必须采用“{}”。{} {}", text, name, description, FRAMEWORK_BLOCK_CLOSING);
}

std::string apply_output_language_instruction(std::string_view text, std::string_view output_language,
                                              bool strict_language) {
  // Only the incoming text is trimmed, not the result, so an empty text gives a result that starts
  // with the two line feeds.
  std::string out = text::strip(text);
  out += "\n\n";
  out += language_meta(output_language).rule;
  if (strict_language) {
    out += ' ';
    out += STRICT_LANGUAGE_SENTENCE;
  }
  return out;
}

std::string apply_canvas_size_instruction(std::string_view text, std::string_view canvas_size) {
  std::string base = text::strip(text);
  const std::string size = normalize_size_text(canvas_size);
  // Even when no block is added, the text comes back trimmed.
  if (size.empty() || size == "auto") return base;
  // Added before the size is read because the canvas block and the fallback sentence both need the
  // same gap.
  base += "\n\n";
  const auto canvas = read_canvas_size(size);
  if (!canvas) return base + std::string(CANVAS_FALLBACK_SENTENCE);
  // Equal sides fall through both comparisons to "方版"; 1536x1024 is "横版" and 1024x1536 "竖版".
  const std::string_view orientation = canvas->width > canvas->height   ? "横版"
                                       : canvas->height > canvas->width ? "竖版"
                                                                        : "方版";
  const auto [ratio_text, level] = canvas_ratio_and_level(*canvas);
  return base + canvas_block(ratio_text, orientation, level);
}

std::string apply_builtin_prompt_tokens(std::string_view text, std::string_view product_name,
                                        std::string_view custom_size, std::string_view /*generation_mode*/,
                                        std::string_view /*style*/, std::string_view output_language,
                                        bool strict_language) {
  std::string out(text);
  std::string name = text::strip(product_name);
  if (!name.empty()) {
    // The name is passed as a format argument, so braces in it stay plain text. The rule goes in
    // front before the tokens are replaced, which means the replacements below run over it as
    // well.
    out = fmt::format("{}{}{}\n\n{}", PRODUCT_NAME_RULE_BEFORE, name, PRODUCT_NAME_RULE_AFTER, out);
  } else {
    // Without a name no name rule is written; the generic word only fills the tokens, so that no
    // raw token is left in the prompt.
    name = language_meta(output_language).generic_product;
  }
  for (auto token : PRODUCT_NAME_TOKENS) out = text::replace_all(out, token, name);

  const std::string size = text::strip(custom_size);
  const std::string size_rule =
      size.empty() ? std::string(NO_SIZE_RULE) : fmt::format("{}{}{}", SIZE_RULE_BEFORE, size, SIZE_RULE_AFTER);
  // The size goes in after the name tokens are replaced, so a token typed into the size text stays
  // as typed. The rule appears once for each old sentence found; a text with none of them gets
  // only the anti-confusion rule below.
  for (auto sentence : OLD_SIZE_SENTENCES) out = text::replace_all(out, sentence, size_rule);
  // This constant brings its own two line feeds. It must come before the language call, which
  // closes the prompt.
  out += SIZE_ANTI_CONFUSION_RULE;
  return apply_output_language_instruction(out, output_language, strict_language);
}

std::string apply_custom_prompt_common_rules(std::string_view text, std::string_view configured_rule) {
  std::string out = text::strip(text);
  const std::string rule = text::strip(configured_rule);
  // The containment check makes a second call with the same rule add nothing. An empty text stays
  // empty, so the rule is never sent as a prompt of its own.
  if (out.empty() || rule.empty() || text::contains(out, rule)) return out;
  out += "\n\n";
  out += rule;
  return out;
}

}  // namespace kestrune
