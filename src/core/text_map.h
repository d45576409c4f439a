#pragma once
// Small ordered tables keyed by text: the option lists and nested prompt
// libraries keep the order of the choice boxes and are looked up by exact text.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

using TextPair = std::pair<std::string_view, std::string_view>;

template <class V>
class TextMap {
 public:
  using Entry = std::pair<std::string, V>;

  TextMap() = default;
  TextMap(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Adds an entry, or replaces the value of an existing key in its place.
  void set(std::string key, V value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }

  const V* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Exact-text lookup in a constant table of pairs.
template <class Table>
auto find_text_pair(const Table& table, std::string_view key) -> std::optional<decltype(table.begin()->second)> {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

template <class List>
bool list_contains(const List& list, std::string_view value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

}  // namespace kestrune
