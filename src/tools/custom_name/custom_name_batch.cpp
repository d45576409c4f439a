/*
 * Adds the two custom-name entrances to a catalogue document, or adjusts the ones already there.
 * Both install functions use entrance_at to find the first matching record or append a built-in
 * one, and then set its workflow by position. install_catalog also walks the entrance's playbooks
 * and styles once to renew old prompts, with a marker in the document recording that this was
 * done. The document is changed in place, so an error thrown midway leaves the changes made up to
 * then.
 */
#include "tools/custom_name/custom_name_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "tools/custom_name/name_template.h"

namespace kestrune::tools::custom_name_batch {

namespace {

// A catalogue edited by hand may hold anything; a level that is not what the
// hooks walk stops the catalogue from being applied instead of being guessed at.
ojson& object_at(ojson& value) {
  if (!value.is_object()) throw Error("入口配置格式错误：定制入口的记录不是对象。");
  return value;
}

// The list under `key`; a missing key is an empty list (nullptr).
ojson* list_of(ojson& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end()) return nullptr;
  if (!it->is_array()) throw Error("入口配置格式错误：“" + std::string(key) + "”不是列表。");
  return &*it;
}

// A missing list means no calls at all, while an item that is not an object throws before `fn`
// sees it.
template <typename Fn>
void for_each_record(ojson& record, std::string_view key, Fn fn) {
  if (ojson* list = list_of(record, key))
    for (ojson& item : *list) fn(object_at(item));
}

// The list is created when the key is missing, so list_of cannot return nullptr here. A key that
// holds something else, null included, throws instead of being overwritten.
ojson& categories(ojson& document) {
  object_at(document);
  if (!document.contains("categories")) document["categories"] = ojson::array();
  return *list_of(document, "categories");
}

// The text of a value as the catalogue's editors meant it: missing, null,
// false, 0 and "" are the empty text.
std::string text_or_empty(const ojson& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end() || !json_truthy(*it)) return {};
  return json_text_form(*it);
}

// A value of another type is simply no match and does not throw, so a numeric id leaves the search
// going.
bool equals(const ojson& record, std::string_view key, std::string_view wanted) {
  auto it = record.find(std::string(key));
  return it != record.end() && it->is_string() && it->get<std::string>() == wanted;
}

ojson one_prompt_list(std::string_view prompt) { return ojson::array({std::string(prompt)}); }

// Both playbooks hold one style with the same prompt, written to `prompt` and `prompts` alike. The
// workflow is left out because install_catalog sets it on found and new entrances in the same way.
ojson custom_name_entrance(std::string_view image) {
  const std::string img(image);
  auto style = [&](std::string_view name) {
    ojson s = ojson::object();
    s["name"] = std::string(name);
    s["image"] = img;
    s["prompt"] = std::string(DEFAULT_PROMPT);
    s["prompts"] = one_prompt_list(DEFAULT_PROMPT);
    s["reference_enabled"] = false;
    return s;
  };
  auto playbook = [&](std::string_view name, ojson one_style) {
    ojson p = ojson::object();
    p["name"] = std::string(name);
    p["image"] = img;
    p["styles"] = ojson::array({std::move(one_style)});
    return p;
  };
  ojson e = ojson::object();
  e["id"] = std::string(CATEGORY_ID);
  e["name"] = "定制批量改名字";
  e["subtitle"] = "按SKU匹配图片，读取文档批量定制姓名";
  e["image"] = img;
  e["custom_title"] = "自定义定制改名字";
  e["playbooks"] = ojson::array({playbook("自定义定制改名字", style("定制姓名替换")),
                                 playbook("原图定制改名字", style("替换 Your Name"))});
  return e;
}

// The first style starts without a prompt, and nothing here fills it later; validate_template
// rejects an empty text, so one has to be entered before use. The second brings EXTRACT_PROMPT.
ojson extract_entrance() {
  const std::string img(ENTRANCE_IMAGE);
  ojson custom = ojson::object();
  custom["name"] = "自定义提取定制改名";
  custom["image"] = img;
  custom["prompt"] = "";
  custom["prompts"] = ojson::array();
  ojson preset = ojson::object();
  preset["name"] = "提取图案并替换姓名";
  preset["image"] = img;
  preset["prompt"] = std::string(EXTRACT_PROMPT);
  preset["prompts"] = one_prompt_list(EXTRACT_PROMPT);
  preset["reference_enabled"] = false;
  ojson playbook = ojson::object();
  playbook["name"] = "提取图案并定制改名";
  playbook["image"] = img;
  playbook["styles"] = ojson::array({std::move(custom), std::move(preset)});
  ojson e = ojson::object();
  e["id"] = std::string(EXTRACT_CATEGORY_ID);
  e["name"] = "提取图案并定制改名";
  e["subtitle"] = "读取定制文档，提取画芯并替换姓名";
  e["image"] = img;
  e["custom_title"] = "自定义提取定制改名";
  e["playbooks"] = ojson::array({std::move(playbook)});
  return e;
}

// A blank style, or one that still carries only the legacy prompt, gets the
// current prompt; any prompt an editor wrote stays.
void upgrade_style(ojson& style) {
  // Entries of only white space are dropped, so a style with an empty prompt and the list [" "]
  // counts as blank.
  std::vector<std::string> values;
  if (const ojson* prompts = list_of(style, "prompts"))
    for (const ojson& v : *prompts) {
      std::string t = json_text_form(v);
      if (!text::strip(t).empty()) values.push_back(std::move(t));
    }
  const std::string single = text::strip(text_or_empty(style, "prompt"));
  const bool blank = single.empty() && values.empty();
  // An empty list passes all_of, so the legacy prompt with no list is upgraded too. One differing
  // entry in the list is enough to keep the whole style as it is.
  const bool legacy = single == LEGACY_PROMPT &&
                      std::all_of(values.begin(), values.end(), [](const std::string& v) { return v == LEGACY_PROMPT; });
  if (!blank && !legacy) return;
  style["prompt"] = std::string(DEFAULT_PROMPT);
  style["prompts"] = one_prompt_list(DEFAULT_PROMPT);
}

// The position of the first entrance `matches` takes, after appending `made()`
// when there is none. Positions, not pointers: adding a key to the document
// copies its members elsewhere.
template <typename Matches, typename Make>
std::size_t entrance_at(ojson& document, Matches matches, Make made) {
  // The search stops at the first match, so records behind it are not checked for being objects.
  ojson& list = categories(document);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (matches(object_at(list[i]))) return i;
  list.push_back(made());
  return list.size() - 1;
}

}  // namespace

ojson& install_catalog(ojson& document, std::string_view image) {
  const std::size_t at = entrance_at(
      document,
      [](const ojson& item) {
        return equals(item, "id", CATEGORY_ID) || equals(item, "name", "定制批量改名字") ||
               equals(item, "workflow", CATEGORY_ID);
      },
      [&] { return custom_name_entrance(image); });
  // The marker is set only after all styles were walked. If a malformed record throws, the next
  // call starts over, and styles already upgraded come out the same. Once it is set, a prompt that
  // an editor empties stays empty.
  auto marker = document.find(std::string(PROMPTS_MARKER));
  if (marker == document.end() || !json_truthy(*marker)) {
    for_each_record(document["categories"][at], "playbooks",
                    [](ojson& playbook) { for_each_record(playbook, "styles", upgrade_style); });
    document[std::string(PROMPTS_MARKER)] = true;
  }
  // The entrance is looked up again because setting the marker may have moved the list.
  ojson& entrance = document["categories"][at];
  // An entrance found by its name keeps its own id; the workflow set here lets later calls find it
  // even after it is renamed.
  entrance["workflow"] = std::string(CATEGORY_ID);
  if (text_or_empty(entrance, "image").empty()) entrance["image"] = std::string(image);
  return document;
}

ojson& install_extract_catalog(ojson& document) {
  const std::size_t at = entrance_at(
      document,
      [](const ojson& item) {
        // The name needs both parts: 提取图案并定制改名 matches, 提取图案 alone does not.
        const std::string name = text_or_empty(item, "name");
        return equals(item, "id", EXTRACT_CATEGORY_ID) ||
               (text::contains(name, "提取") &&
                (text::contains(name, "名字") || text::contains(name, "改名") || text::contains(name, "定制")));
      },
      extract_entrance);
  document["categories"][at]["workflow"] = std::string(EXTRACT_CATEGORY_ID);
  return document;
}

}  // namespace kestrune::tools::custom_name_batch
