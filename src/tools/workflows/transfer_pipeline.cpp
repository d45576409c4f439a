/*
 * Turns a task plan into garment transfer stages, composes the prompt a stage sends, and keeps the
 * matching catalogue entrance present and current. expand_tasks records its decisions as pipeline
 * members inside each task, and stage_prompt later reads the stage and the cleaned prompt back
 * from there. The bracketed tags that open the side and back prompts tie the parts together: the
 * catalogue carries them, and cut_stage_tag turns them into roles through ROLES. A tag changed in
 * one place therefore has to change in the other.
 */
#include "tools/workflows/transfer_pipeline.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "records/random_id.h"
#include "tools/workflows/transfer_references.h"

namespace kestrune::tools::transfer_pipeline {

namespace fs = std::filesystem;

// constinit demands compile-time initialisation, so static initialisers in other source files can
// read these texts whatever order they run in.
constinit const std::string_view FRONT =
    "图一是产品正面款式参考，图二是唯一印花来源。将图二实际印花转印到图一产品上，保持图一版型、人物、角度和背景，保留印花文字、颜色与排列，不重新设计。只输出一张正面转印图。";
constinit const std::string_view SIDE1 =
    "[左侧] 根据已转印正面图，生成同一人物和同一产品的左侧四分之三视角。保持印花、底色、面料、款式、背景和光线，不重新设计。只输出一张图。";
constinit const std::string_view SIDE2 =
    "[右侧] 根据已转印正面图，生成同一人物和同一产品的右侧四分之三视角。保持印花、底色、面料、款式、背景和光线，不重新设计。只输出一张图。";
constinit const std::string_view BACK =
    "[背面] 图一为已转印正面图，提供唯一印花、人物、配色、面料、场景和光线；图二仅提供背面版型、轮廓和角度，不采用其人物、颜色和背景。根据图二识别产品类型及真实结构，严格遵循后部轮廓、接缝、开口、长度和比例，不把正面结构复制到背面。让图一人物自然转身，展示相同产品的背面。延续图一印花的元素、文字、配色、比例和排列，不镜像、不重设计；满版按规律延续，定位图案不改为满版。保留真实面料光影。背面必须完整保留图一可识别的全部主要印花元素：主体人物或动物、文字组、主装饰和上下装饰带都要延续，不得只保留底色、袖口和小散点而遗漏胸前主图。定位组合整体转移到后部主要可印刷区域，完整呈现；不得凭服装常识把背面处理为纯色。图二仅锁定版型和视角，图二的空白表面不是删除图案的指令。输出前核对主要元素是否缺失，禁止镜像文字。只输出一张背面图。";
// Both locks open with a line break because stage_prompt appends them straight after the base
// prompt.
constinit const std::string_view BACK_ROLE_LOCK =
    "\n参考图角色锁定：图一为已转印正面结果，提供印花、人物与场景；图二仅提供背面结构、轮廓和展示角度。完整遵循图二版型，不得复制正面开口或杜撰结构；图二空白不代表背面无印花。将图一全部主要印花组合延续到背面，不得遗漏主要人物、动物、文字及装饰带；细节尽量忠实，不镜像、不主动删减。";
constinit const std::string_view SIDE_ROLE_LOCK =
    "\n图一提供已经完成转印的产品、印花及场景；图二只提供本侧面的版型与展示角度，不采用图二的颜色或人物。";

namespace {

// The back prompt that earlier catalogues carry; the current one asks for the
// front's whole print on the back.
constexpr std::string_view kOldBack =
    "[背面] 图一为已转印正面图，提供唯一印花、人物、配色、面料、场景和光线；图二仅提供背面版型、轮廓和角度，不采用其人物、颜色和背景。根据图二识别产品类型及真实结构，严格遵循后部轮廓、接缝、开口、长度和比例，不把正面结构复制到背面。让图一人物自然转身，展示相同产品的背面。延续图一印花的元素、文字、配色、比例和排列，不镜像、不重设计；满版按规律延续，定位图案不改为满版。保留真实面料光影，只输出一张背面图。";
constexpr std::string_view kResultMark = "[结果]";

// Missing and null both read as "", and a value that is no string comes back as its JSON text, so
// the number 3 gives "3".
std::string text_member(const ojson& task, const char* key) {
  const auto it = task.find(key);
  if (it == task.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Touches only A to Z; the bytes of Chinese characters in UTF-8 lie outside that range and pass
// through unchanged, so Chinese tags still compare exactly.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The role of the stage tag `prompt` begins with, and the prompt after the tag
// and the blanks that follow it; no tag gives "".
std::pair<std::string_view, std::string> cut_stage_tag(const std::string& prompt) {
  for (const auto& [word, role] : ROLES) {
    // `end` is where the closing bracket must stand: for "[left] x" the word has 4 bytes, so `end`
    // is 5. The size test comes first to keep both index reads in range, and "[leftover]" fails
    // because position 5 holds "o".
    const std::size_t end = word.size() + 1;
    if (prompt.size() <= end || prompt[0] != '[' || prompt[end] != ']') continue;
    if (lower_ascii(std::string_view(prompt).substr(1, word.size())) != word) continue;
    return {role, text::lstrip(std::string_view(prompt).substr(end + 1))};
  }
  return {{}, prompt};
}

}  // namespace

std::vector<GenerationTask> expand_tasks(std::vector<GenerationTask> tasks, const std::string& folder) {
  // Read before anything else, so an unusable folder throws before a task is changed.
  const std::map<std::string, fs::path> refs = references(folder);

  // One group per product and style, in order of first appearance.
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> group_of;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto index = tasks[i].find("group_index");
    // The index is keyed by its JSON text: a missing one groups with an explicit null, while the
    // number 1 and the string "1" stay apart.
    std::pair<std::string, std::string> key{index == tasks[i].end() ? "null" : index->dump(),
                                            text_member(tasks[i], "style_name")};
    // groups.size() is the position a new group would take; for a known key emplace ignores it and
    // `at` points to the existing position.
    const auto [at, fresh] = group_of.emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[at->second].push_back(i);
  }

  std::vector<std::size_t> fronts, later;
  for (const auto& group : groups) {
    // One id per group links its stages: the front carries it as pipeline_id, the later ones as
    // pipeline_parent.
    const std::string id = random_uuid_hex();
    GenerationTask& front = tasks[group.front()];
    const auto own = front.find("refs");
    if (own == front.end() || !own->is_array() || own->size() != 1) throw Error("转印流程每个产品需要一张来源图片");
    ojson source = (*own)[0];  // adding members moves the record's others
    front["pipeline_id"] = id;
    // The order matters, since FRONT calls picture one the garment and picture two the print.
    // at("front") finds its entry because references() throws when there is none.
    front["refs"] = ojson::array({refs.at("front").string(), std::move(source)});
    front["pipeline_stage"] = "front";
    fronts.push_back(group.front());

    for (std::size_t n = 1; n < group.size(); ++n) {
      GenerationTask& task = tasks[group[n]];
      auto [role, prompt] = cut_stage_tag(text::lstrip(text_member(task, "base_prompt")));
      if (role.empty()) role = "result";
      // "[结果]" is not in ROLES, so it is cut here, also behind a role tag: "[left] [结果] x" keeps
      // the role "left" and the prompt "x".
      if (text::starts_with(prompt, kResultMark)) prompt = text::lstrip(std::string_view(prompt).substr(kResultMark.size()));
      const auto reference = refs.find(std::string(role));
      if (role != "result" && reference == refs.end()) {
        // A missing side picture only lowers the stage to "result", which needs no reference; a
        // missing back or detail picture stops the whole plan.
        if (role != "left" && role != "right") throw Error("缺少参考图：" + std::string(role));
        role = "result";
      }
      task["base_prompt"] = prompt;
      task["pipeline_stage"] = std::string(role);
      task["pipeline_parent"] = id;
      // For "result" `reference` may be the end iterator, so the role is tested before it is
      // dereferenced.
      task["pipeline_reference"] = role == "result" ? std::string() : reference->second.string();
      // Emptied because the front result this stage builds on has not been made yet.
      task["refs"] = ojson::array();
      later.push_back(group[n]);
    }
  }

  std::vector<GenerationTask> out;
  out.reserve(tasks.size());
  // Each index was put in exactly one group, so it appears once across `fronts` and `later` and no
  // task is moved from twice.
  for (std::size_t i : fronts) out.push_back(std::move(tasks[i]));
  for (std::size_t i : later) out.push_back(std::move(tasks[i]));
  return out;
}

// Front, detail and result stages get only the size line. A side stage that lost its reference is
// already marked "result" by expand_tasks, so it does not receive a lock that speaks of a second
// picture.
std::string stage_prompt(const GenerationTask& task, const std::string& request_size) {
  std::string prompt = text_member(task, "base_prompt");
  const std::string stage = text_member(task, "pipeline_stage");
  if (stage == "back") prompt += BACK_ROLE_LOCK;
  if (stage == "left" || stage == "right") prompt += SIDE_ROLE_LOCK;
  return prompt + "\n输出尺寸：" + request_size + "像素。";
}

namespace {

ojson style_record(std::string_view id, std::string_view name) {
  ojson s = ojson::object();
  s["id"] = std::string(id);
  s["name"] = std::string(name);
  s["image"] = "";
  return s;
}

ojson transfer_entrance() {
  ojson custom = style_record("transfer_custom", "自定义转印流程");
  custom["prompt"] = "";
  ojson preset = style_record("transfer_default", "正面＋双侧面＋背面");
  // FRONT leads the list and has no tag, which fits expand_tasks taking the first task of a group
  // as the front stage.
  preset["prompts"] = ojson::array({std::string(FRONT), std::string(SIDE1), std::string(SIDE2), std::string(BACK)});
  preset["prompt"] = std::string(FRONT);
  ojson playbook = ojson::object();
  playbook["id"] = "transfer_general";
  playbook["name"] = "通用服装转印";
  playbook["image"] = "";
  playbook["styles"] = ojson::array({std::move(custom), std::move(preset)});
  ojson e = ojson::object();
  e["id"] = "transfer_pipeline";
  e["name"] = "服装转印+详情图";
  e["subtitle"] = "先转印正面，再生成侧面和背面";
  // install_catalog recognises an entrance by this value and upgrade_preset a style by the id
  // "transfer_default"; if either drifted from its lookup, a second entrance would be added or old
  // prompts would stay.
  e["workflow"] = "transfer_pipeline";
  e["custom_title"] = "自定义服装转印+详情图";
  e["image"] = "managed/garment_transfer_0503.png";
  e["playbooks"] = ojson::array({std::move(playbook)});
  return e;
}

// A catalogue edited by hand may hold anything; a level that is not what the
// hook walks stops the catalogue from being applied instead of being guessed at.
ojson& record_at(ojson& value) {
  if (!value.is_object()) throw Error("入口配置格式错误：服装转印入口的记录不是对象。");
  return value;
}

// The records of the list under `key`; a missing key is an empty list.
template <typename Fn>
void for_each_record(ojson& record, const char* key, Fn fn) {
  const auto it = record.find(key);
  if (it == record.end()) return;
  if (!it->is_array()) throw Error("入口配置格式错误：“" + std::string(key) + "”不是列表。");
  for (ojson& item : *it) fn(record_at(item));
}

// A missing member or one that is no string counts as different rather than as an error.
bool text_equals(const ojson& record, const char* key, std::string_view wanted) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

// The earlier built-in side prompts marked their stage "[结果]".
std::string earlier_side(std::string_view current, std::string_view tag) {
  // Only the tag is exchanged: "[左侧] 根据…" becomes "[结果] 根据…", with the blank after the tag kept.
  return std::string(kResultMark) + std::string(current.substr(tag.size()));
}

// A prompt is replaced only when its whole text equals an earlier built-in one, so a prompt the
// user changed by a single character stays. Running it again changes nothing, because the current
// texts are not among those searched for. Other entries are copied as they are, which keeps the
// list's order and length.
void upgrade_preset(ojson& style) {
  if (!text_equals(style, "id", "transfer_default")) return;
  const auto prompts = style.find("prompts");
  if (prompts == style.end() || !prompts->is_array()) return;
  const std::pair<std::string, std::string_view> replacements[] = {
      {earlier_side(SIDE1, "[左侧]"), SIDE1}, {earlier_side(SIDE2, "[右侧]"), SIDE2}, {std::string(kOldBack), BACK}};
  ojson upgraded = ojson::array();
  for (const ojson& prompt : *prompts) {
    const auto hit = std::find_if(std::begin(replacements), std::end(replacements), [&](const auto& r) {
      return prompt.is_string() && prompt.get_ref<const std::string&>() == r.first;
    });
    upgraded.push_back(hit == std::end(replacements) ? prompt : ojson(std::string(hit->second)));
  }
  *prompts = std::move(upgraded);
}

}  // namespace

void install_catalog(ojson& document) {
  record_at(document);
  if (!document.contains("categories")) document["categories"] = ojson::array();
  ojson& categories = document["categories"];
  if (!categories.is_array()) throw Error("入口配置格式错误：“categories”不是列表。");
  // Every category is checked to be an object in this pass, before an entrance is added or a
  // prompt rewritten.
  std::vector<std::size_t> transfer;
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (text_equals(record_at(categories[i]), "workflow", "transfer_pipeline")) transfer.push_back(i);
  if (transfer.empty()) {
    // A new entrance is built from the current prompts, so it needs no upgrade.
    categories.push_back(transfer_entrance());
    return;
  }
  for (std::size_t i : transfer)
    for_each_record(categories[i], "playbooks",
                    [](ojson& playbook) { for_each_record(playbook, "styles", upgrade_preset); });
}

}  // namespace kestrune::tools::transfer_pipeline
