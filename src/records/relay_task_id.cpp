/*
 * Two depth-first walks over a parsed reply: one stops at the first usable task id, the other
 * collects field names into a list shared by the whole recursion. Both count the root as depth 0
 * and turn back above kMaxDepth, so a deeply nested reply cannot exhaust the stack. Nothing is
 * kept between calls.
 */
#include "records/relay_task_id.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace kestrune::relay_task_id {

namespace {

constexpr int kMaxDepth = 5;
constexpr size_t kMaxArrayItems = 20;
constexpr size_t kMaxPaths = 60;
constexpr size_t kMaxShapeChars = 800;

// A member that names the task: a text that is not blank, or an integer.
// Booleans are passed over: a flag is never an id.
std::string accepted_id(const ojson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // A blank text strips to "", which the callers read as not found, so the search goes on with the
  // next key.
  if (it->is_string()) return text::strip(it->get_ref<const std::string&>());
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return {};
}

std::string walk(const ojson& value, int depth) {
  if (depth > kMaxDepth) return {};
  if (value.is_object()) {
    for (std::string_view key : {"task_id", "taskId", "taskID"}) {
      if (auto found = accepted_id(value, key); !found.empty()) return found;
    }
    // Wrappers are tried in this order, not in the order of the reply, and each is searched to its
    // end before the next. In {"id":"r1","data":{"id":"t9"}} the walk into data returns "t9"
    // before the outer "r1" is looked at.
    for (std::string_view key : {"data", "result", "task", "response", "output"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto found = walk(*it, depth + 1); !found.empty()) return found;
    }
    return accepted_id(value, "id");
  }
  if (value.is_array()) {
    size_t seen = 0;
    for (const auto& item : value) {
      if (seen++ >= kMaxArrayItems) break;
      if (auto found = walk(item, depth + 1); !found.empty()) return found;
    }
  }
  return {};
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// [A-Za-z_][A-Za-z0-9_]{0,47}, the whole key.
bool listable_key(std::string_view key) {
  if (key.empty() || key.size() > 48) return false;
  if (!ascii_letter(key[0]) && key[0] != '_') return false;
  for (char c : key.substr(1)) {
    if (!ascii_letter(c) && c != '_' && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Members that hold image bytes or credentials: named, never entered.
bool sealed_key(std::string_view key) {
  std::string low(key);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 8> kSealed = {
      "b64_json", "base64", "image_base64", "image", "images", "authorization", "token", "api_key"};
  for (std::string_view s : kSealed) {
    if (low == s) return true;
  }
  return false;
}

void visit(const ojson& value, const std::string& prefix, int depth, std::vector<std::string>& paths) {
  if (depth > kMaxDepth || paths.size() >= kMaxPaths) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (paths.size() >= kMaxPaths) return;
      const std::string& key = it.key();
      // A key that fails this test is left out together with everything below it.
      if (!listable_key(key)) continue;
      std::string path = prefix + key;
      // Listed before the sealed test, so the log shows that the member was there though its
      // content is not entered.
      paths.push_back(path);
      if (sealed_key(key)) continue;
      visit(it.value(), path + ".", depth + 1, paths);
    }
  } else if (value.is_array() && !value.empty()) {
    // The first element stands for the whole array; when it is a plain value, nothing is added
    // beyond the array's own name.
    visit(value.front(), prefix + "[].", depth + 1, paths);
  }
}

}  // namespace

std::string task_id(const ojson& payload) { return walk(payload, 0); }

std::string response_shape(const ojson& payload) {
  std::vector<std::string> paths;
  visit(payload, "", 0, paths);
  // The cut below counts characters, not paths, so the last path of a long list may be incomplete.
  std::string joined = text::join(paths, ",");
  // Keys are ASCII, so bytes and characters are the same here.
  if (joined.size() > kMaxShapeChars) joined.resize(kMaxShapeChars);
  return joined;
}

}  // namespace kestrune::relay_task_id
