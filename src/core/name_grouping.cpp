#include "core/name_grouping.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/file_names.h"
#include "core/text.h"
#include "core/uregex.h"

namespace kestrune {

namespace {


// White space as the stem cleaning sees it (the same set as text::is_space):
// ICU's \s alone lacks the vertical tab, U+001C..U+001F and U+0085.
#define KESTRUNE_WS "\\s\\x{0B}\\x{1C}-\\x{1F}\\x{85}"

// A final pair of parentheses holding a short note, separators before it left
// out of the base. `\z` rather than `$`: the whole text must match, a final
// line break included.
const Regex& bracket_pattern() {
  static const Regex& re = *new Regex("^([^\\n]*?)[" KESTRUNE_WS "_\\-]*\\(([^()]{1,12})\\)\\z");
  return re;
}

// A final token after separators: letters then digits, digits, or one or two
// letters.
const Regex& suffix_token_pattern() {
  static const Regex& re = *new Regex("^([^\\n]*?)[" KESTRUNE_WS "_\\-]+([A-Za-z]{0,5}\\d{1,6}|\\d{1,6}|[A-Za-z]{1,2})\\z");
  return re;
}

#undef KESTRUNE_WS

// Removes "-", "_" and spaces from the end (all ASCII, so bytes will do).
std::string rstrip_separators(std::string s) {
  while (!s.empty() && (s.back() == '-' || s.back() == '_' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether any separator of the token pattern occurs: "_", "-" or white space.
bool has_separator(std::string_view s) {
  for (char c : s)
    if (c == '_' || c == '-') return true;
  for (char32_t c : text::to_u32(s))
    if (text::is_space(c)) return true;
  return false;
}

bool bracket_token_accepted(const std::string& token) {
  for (char32_t c : text::to_u32(token))
    if (text::digit_value(c) >= 0) return true;
  if (text::length(token) <= 2) return true;
  std::string low = text::lower(token);
  return text::starts_with(low, "copy") || text::starts_with(low, "v");
}

struct Photo {
  fs::path path;
  std::string stem;        // as the file is named
  std::string sort_name;   // lower-cased file name, suffix included
};

// Stable sort by lower-cased file name; byte order of UTF-8 is code-point order.
void sort_by_name(std::vector<const Photo*>& photos) {
  std::stable_sort(photos.begin(), photos.end(),
                   [](const Photo* a, const Photo* b) { return a->sort_name < b->sort_name; });
}

ProductGroup make_group(const std::string& base, const std::vector<const Photo*>& photos) {
  ProductGroup g;
  g.name = base;
  g.base_stem = base;
  g.images.reserve(photos.size());
  for (const Photo* p : photos) g.images.push_back(p->path);
  return g;
}

ProductGroup single_group(const Photo* p) { return make_group(safe_name(p->stem), {p}); }

}  // namespace

std::string file_name_suffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string file_name_stem(std::string_view name) {
  return std::string(name.substr(0, name.size() - file_name_suffix(name).size()));
}

std::vector<std::string> build_group_key_candidates(std::string_view stem) {
  std::vector<std::string> candidates;
  std::string text = text::strip(stem);
  if (text.empty()) return candidates;
  text = text::replace_all(text::replace_all(text, "（", "("), "）", ")");

  auto add = [&](const std::string& value) {
    std::string cleaned = rstrip_separators(text::strip(value));
    if (cleaned.empty()) return;
    if (std::find(candidates.begin(), candidates.end(), cleaned) != candidates.end()) return;
    candidates.push_back(std::move(cleaned));
  };

  add(text);
  // The passes work on the uncleaned text, so a trailing separator stops them.
  std::string current = text;
  for (int pass = 0; pass < 4; ++pass) {
    // Cheap necessary conditions first: the bracket pattern needs a final ")",
    // the token pattern a separator somewhere.
    if (!current.empty() && current.back() == ')') {
      if (auto m = bracket_pattern().find(current)) {
        std::string base = rstrip_separators(m->str(1));
        std::string token = text::strip(m->str(2));
        if (!base.empty() && !token.empty() && bracket_token_accepted(token)) {
          add(base);
          current = std::move(base);
          continue;
        }
      }
    }
    if (!has_separator(current)) break;
    auto m = suffix_token_pattern().find(current);
    if (!m) break;
    std::string base = rstrip_separators(m->str(1));
    std::string token = text::strip(m->str(2));
    if (base.empty() || token.empty()) break;
    add(base);
    current = std::move(base);
  }
  return candidates;
}

std::vector<ProductGroup> build_groups_from_images(const std::vector<fs::path>& images, long long max_refs) {
  std::vector<Photo> photos;
  photos.reserve(images.size());
  for (const auto& path : images) {
    std::string name = path.filename().string();
    photos.push_back(Photo{path, file_name_stem(name), text::lower(name)});
  }
  std::vector<const Photo*> ordered;
  ordered.reserve(photos.size());
  for (const auto& p : photos) ordered.push_back(&p);
  sort_by_name(ordered);

  std::vector<ProductGroup> result;
  if (ordered.empty()) return result;
  const size_t limit = static_cast<size_t>(std::max(1LL, max_refs));
  if (limit == 1) {
    result.reserve(ordered.size());
    for (const Photo* p : ordered) result.push_back(single_group(p));
    return result;
  }

  // Counts of the derived candidates over all photos, before any photo chooses.
  std::vector<std::vector<std::string>> cand_map(photos.size());
  std::unordered_map<std::string, int> cand_count;
  for (size_t i = 0; i < photos.size(); ++i) {
    cand_map[i] = build_group_key_candidates(photos[i].stem);
    for (size_t k = 1; k < cand_map[i].size(); ++k) ++cand_count[cand_map[i][k]];
  }

  // Keys in the order in which they were first chosen.
  std::vector<std::pair<std::string, std::vector<const Photo*>>> group_map;
  std::unordered_map<std::string, size_t> group_pos;
  std::vector<const Photo*> singles;
  for (const Photo* p : ordered) {
    const auto& cands = cand_map[static_cast<size_t>(p - photos.data())];
    const std::string* chosen = nullptr;
    for (size_t k = 1; k < cands.size() && !chosen; ++k)
      if (cand_count[cands[k]] >= 2) chosen = &cands[k];
    if (!chosen) {
      singles.push_back(p);
      continue;
    }
    auto [it, fresh] = group_pos.try_emplace(*chosen, group_map.size());
    if (fresh) group_map.emplace_back(*chosen, std::vector<const Photo*>{});
    group_map[it->second].second.push_back(p);
  }

  std::vector<std::pair<std::string, size_t>> key_order;  // lower-cased key, position
  key_order.reserve(group_map.size());
  for (size_t i = 0; i < group_map.size(); ++i) key_order.emplace_back(text::lower(group_map[i].first), i);
  std::stable_sort(key_order.begin(), key_order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ProductGroup> groups;
  for (const auto& [lowered, pos] : key_order) {
    const std::string& key = group_map[pos].first;
    std::vector<const Photo*> items = group_map[pos].second;
    sort_by_name(items);
    if (items.size() < 2) {
      singles.insert(singles.end(), items.begin(), items.end());
      continue;
    }
    int chunk_no = 0;
    for (size_t start = 0; start < items.size(); start += limit) {
      std::vector<const Photo*> chunk(items.begin() + static_cast<std::ptrdiff_t>(start),
                                      items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + limit)));
      if (chunk.size() < 2) {
        singles.push_back(chunk.front());
        continue;
      }
      ++chunk_no;
      std::string group_base = chunk_no == 1 ? safe_name(key) : safe_name(key + "_" + std::to_string(chunk_no));
      groups.push_back(make_group(group_base, chunk));
    }
  }

  sort_by_name(singles);
  for (const Photo* p : singles) groups.push_back(single_group(p));

  // Final order by lower-cased base stem; ties keep chunk groups first.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) order.emplace_back(text::lower(groups[i].base_stem), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  result.reserve(groups.size());
  for (const auto& entry : order) result.push_back(std::move(groups[entry.second]));
  return result;
}

}  // namespace kestrune
