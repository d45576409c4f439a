/*
 * Builds three lookup tables on first use and then hands out the same read-only objects: two
 * nested prompt libraries and the rule texts of the output languages. Each prompt set passes
 * through twice, once copied as it stands and once rewritten by taobao_text, so an edit to a
 * source text reaches both styles. The small builders fill the innermost maps, and the make_
 * functions nest these under style and mode keys. Readers must look entries up with the same key
 * constants used here.
 */
#include "core/prompt_library.h"

#include "core/prompt_library_texts.h"
#include "core/text.h"

namespace kestrune {

namespace {

// The Taobao texts say what the Amazon texts say, for Taobao: the marketplace is
// renamed and the copy asked for is Chinese. The spaced forms come first so a
// name set apart by blanks between Chinese words leaves no stray blanks.
std::string taobao_text(std::string_view amazon_text) {
  // Order matters, since each pair works on the result of the pairs before it. "生成 Amazon A+ 页面"
  // becomes "生成淘宝页面" through the third pair; were the plain "Amazon" pairs to run earlier, a stray
  // "A+" would stay behind. No replacement contains a later search text, so nothing is rewritten
  // twice. The product tokens and size phrases contain none of the search texts and survive for
  // the prompt assembly to find.
  static constexpr std::array<TextPair, 8> replacements = {{
      {" Amazon Premium EBC ", "高端电商产品"},
      {"Amazon Premium EBC", "高端电商产品"},
      {" Amazon A+ ", "淘宝"},
      {"Amazon A+", "淘宝"},
      {" Amazon ", "淘宝"},
      {"Amazon", "淘宝"},
      {"亚马逊", "淘宝"},
      {"英文", "中文"},
  }};
  std::string out(amazon_text);
  for (const auto& [from, to] : replacements) out = text::replace_all(out, from, to);
  return out;
}

// Keeps the order of the set, so a prompt's position still tells which carousel image it belongs
// to.
std::vector<std::string> carousel(const prompt_texts::PromptSet& set, bool taobao) {
  std::vector<std::string> out;
  out.reserve(set.multi.size());
  for (auto t : set.multi) out.push_back(taobao ? taobao_text(t) : std::string(t));
  return out;
}

std::string single_page(const prompt_texts::PromptSet& set, bool taobao) {
  return taobao ? taobao_text(set.single) : std::string(set.single);
}

TextMap<PromptLibraryValue> builtin_kinds(const prompt_texts::PromptSet& set, bool taobao) {
  TextMap<PromptLibraryValue> out;
  // The value's type follows the key: a string here, a list of strings for the carousel. A reader
  // must ask the variant for the matching alternative.
  out.set(std::string(SINGLE_PAGE_PROMPT_KIND_KEY), single_page(set, taobao));
  out.set(std::string(CAROUSEL_PROMPT_KIND_KEY), carousel(set, taobao));
  return out;
}

// Holds the same two shapes as builtin_kinds, but under "single" and "multi", so the kind keys of
// one library find nothing in the other.
TextMap<PromptLibraryValue> minimal_entry(const prompt_texts::PromptSet& set, bool taobao) {
  TextMap<PromptLibraryValue> out;
  out.set(std::string(COMMON_MINIMAL_SINGLE_KEY), single_page(set, taobao));
  out.set(std::string(COMMON_MINIMAL_MULTI_KEY), carousel(set, taobao));
  return out;
}

BuiltinPromptLibrary make_builtin_library() {
  auto by_style = [](const prompt_texts::PromptSet& set) {
    TextMap<TextMap<PromptLibraryValue>> styles;
    styles.set(std::string(AMAZON_STYLE), builtin_kinds(set, false));
    styles.set(std::string(TAOBAO_STYLE), builtin_kinds(set, true));
    return styles;
  };
  BuiltinPromptLibrary lib;
  // Filed under the library key "标品产品模式"; the settings name "标准商品模式" has to be mapped to it before
  // a lookup.
  lib.set(std::string(STANDARD_PRODUCT_MODE_KEY), by_style(prompt_texts::STANDARD_PRODUCT));
  lib.set(std::string(PRINT_PATTERN_MODE), by_style(prompt_texts::PRINT_PATTERN));
  return lib;
}

CommonMinimalPromptLibrary make_common_minimal_library() {
  using References = TextMap<TextMap<PromptLibraryValue>>;
  // Standard products have a single-reference entry only, while print patterns have both, so a
  // lookup by MULTI_REFERENCE_KEY must allow for its absence here.
  auto standard = [](bool taobao) {
    References refs;
    refs.set(std::string(SINGLE_REFERENCE_KEY), minimal_entry(prompt_texts::MINIMAL_STANDARD_SINGLE_REFERENCE, taobao));
    return refs;
  };
  auto print = [](bool taobao) {
    References refs;
    refs.set(std::string(SINGLE_REFERENCE_KEY), minimal_entry(prompt_texts::MINIMAL_PRINT_SINGLE_REFERENCE, taobao));
    refs.set(std::string(MULTI_REFERENCE_KEY), minimal_entry(prompt_texts::MINIMAL_PRINT_MULTI_REFERENCE, taobao));
    return refs;
  };
  auto by_style = [](auto make) {
    TextMap<References> styles;
    styles.set(std::string(AMAZON_STYLE), make(false));
    styles.set(std::string(TAOBAO_STYLE), make(true));
    return styles;
  };
  CommonMinimalPromptLibrary lib;
  lib.set(std::string(STANDARD_PRODUCT_MODE_KEY), by_style(standard));
  lib.set(std::string(PRINT_PATTERN_MODE), by_style(print));
  return lib;
}

// The rule of every language other than English and Chinese, from its full and
// short Chinese names.
std::string foreign_language_rule(std::string_view full_name, std::string_view short_name) {
  std::string rule = "最终成图中的所有可见文字必须全部使用";
  rule += full_name;
  rule += "，包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、说明和注释。禁止混入中文、英文或其他任何语言。"
          "如果原始模板里提到英文或中文文案，全部覆盖为";
  rule += short_name;
  rule += "。";
  return rule;
}

TextMap<OutputLanguageMeta> make_output_language_meta() {
  struct Foreign {
    std::string_view key, display, generic_product, full_name, short_name;
  };
  // The size must equal the number of rows: a larger one would leave blank records at the end,
  // which the loop below would add under an empty key.
  static constexpr std::array<Foreign, 10> foreign = {{
      {"日本語", "日本語 / Japanese", "商品", "日本語（Japanese）", "日本語"},
      {"Deutsch", "Deutsch / German", "Produkt", "德语（Deutsch / German）", "德语"},
      {"Français", "Français / French", "produit", "法语（Français / French）", "法语"},
      {"Español", "Español / Spanish", "producto", "西班牙语（Español / Spanish）", "西班牙语"},
      {"Italiano", "Italiano / Italian", "prodotto", "意大利语（Italiano / Italian）", "意大利语"},
      {"한국어", "한국어 / Korean", "제품", "韩语（한국어 / Korean）", "韩语"},
      {"العربية", "العربية / Arabic", "منتج", "阿拉伯语（العربية / Arabic）", "阿拉伯语"},
      {"Português", "Português / Portuguese", "produto", "葡萄牙语（Português / Portuguese）", "葡萄牙语"},
      {"Nederlands", "Nederlands / Dutch", "product", "荷兰语（Nederlands / Dutch）", "荷兰语"},
      {"Русский", "Русский / Russian", "товар", "俄语（Русский / Russian）", "俄语"},
  }};

  TextMap<OutputLanguageMeta> meta;
  // English and Chinese carry their own rules because the shared wording forbids both languages
  // and would contradict itself for them.
  meta.set("English",
           {"English", "product",
            "Final output language rule: all visible text in the generated image must be English only. Use English "
            "for all titles, subtitles, badges, labels, bullet points, annotations, dimensions, captions, and "
            "callouts. Do not mix Chinese or any other language. If the base prompt mentions Chinese or any other "
            "language, override it and output English only."});
  meta.set("中文", {"简体中文 / Simplified Chinese", "产品",
                    "最终成图中的所有可见文字必须全部使用简体中文，包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、"
                    "说明和注释。禁止混入英文或其他任何语言。如果原始模板里提到英文文案或其他语言文案，全部覆盖为简体中文。"});
  for (const auto& f : foreign)
    meta.set(std::string(f.key), {std::string(f.display), std::string(f.generic_product),
                                   foreign_language_rule(f.full_name, f.short_name)});
  return meta;
}

}  // namespace

const BuiltinPromptLibrary& builtin_prompt_library() {
  // Initialised once even when several threads call at the same time; the returned reference stays
  // valid until the program's static objects are destroyed.
  static const BuiltinPromptLibrary lib = make_builtin_library();
  return lib;
}

const CommonMinimalPromptLibrary& common_minimal_prompt_library() {
  static const CommonMinimalPromptLibrary lib = make_common_minimal_library();
  return lib;
}

const TextMap<OutputLanguageMeta>& output_language_meta() {
  static const TextMap<OutputLanguageMeta> meta = make_output_language_meta();
  return meta;
}

}  // namespace kestrune
