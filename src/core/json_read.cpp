// Reading JSON into ordered values in time linear in the text. ordered_json's
// own parser adds each member through ordered_map::emplace, which looks
// through every member of the object first: an object of n members costs n²/2
// comparisons of names, hours for one reply of a million members. Here the
// members go straight to the end of the object's list, and an object past a
// few members keeps an index of its names for the look-up of a repeated one;
// the values of one text are bounded in number, in arrays as in objects.
#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>
#include <vector>

#include "core/json_read.h"

namespace kestrune {

namespace {

using Members = std::vector<std::pair<const std::string, ojson>>;

// Objects of fewer members than this are searched from the start, which is
// cheaper than an index for the small objects that most replies are made of.
constexpr std::size_t kIndexedFrom = 16;

// The positions of an object's members by name, open addressing over
// positions into the member list (the names themselves stay in the list).
class MemberIndex {
 public:
  // The position of `name`, or the list's size when it is not there yet.
  std::size_t find(const Members& members, std::string_view name) const {
    if (slots_.empty()) return members.size();
    for (std::size_t at = hash(name) & mask(); slots_[at] != kEmpty; at = (at + 1) & mask())
      if (members[slots_[at]].first == name) return slots_[at];
    return members.size();
  }
  // Records the last member of the list, whose name is not there yet.
  void add_last(const Members& members) {
    if ((members.size()) * 2 > slots_.size()) {
      rebuild(members);
      return;
    }
    place(members, members.size() - 1);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(const Members& members, std::size_t position) {
    std::size_t at = hash(members[position].first) & mask();
    while (slots_[at] != kEmpty) at = (at + 1) & mask();
    slots_[at] = static_cast<std::uint32_t>(position);
  }
  void rebuild(const Members& members) {
    std::size_t size = 64;
    while (size < members.size() * 4) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t i = 0; i < members.size(); ++i) place(members, i);
  }
  std::vector<std::uint32_t> slots_;
};

// The SAX events of nlohmann's parser made into one ordered value, as its own
// DOM reader makes it: a repeated name keeps its first place and takes the
// last value.
class OrderedBuilder {
 public:
  OrderedBuilder(ojson& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(ojson(nullptr)); }
  bool boolean(bool v) { return put(ojson(v)); }
  bool number_integer(ojson::number_integer_t v) { return put(ojson(v)); }
  bool number_unsigned(ojson::number_unsigned_t v) { return put(ojson(v)); }
  bool number_float(ojson::number_float_t v, const ojson::string_t&) { return put(ojson(v)); }
  bool string(ojson::string_t& v) { return put(ojson(std::move(v))); }
  bool binary(ojson::binary_t& v) { return put(ojson::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(ojson::value_t::object); }
  bool start_array(std::size_t) { return open(ojson::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(ojson::string_t& name) {
    Level& level = levels_.back();
    Members& members = *level.value->get_ptr<ojson::object_t*>();
    std::size_t at = members.size();
    if (members.size() < kIndexedFrom) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == name) at = i;
    } else {
      at = level.index.find(members, name);
    }
    if (at == members.size()) {
      members.emplace_back(std::move(name), nullptr);
      if (members.size() >= kIndexedFrom) level.index.add_last(members);
    }
    level.slot = &members[at].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& failure) {
    throw failure;
  }

 private:
  struct Level {
    ojson* value = nullptr;
    ojson* slot = nullptr;  // an object's member whose value comes next
    MemberIndex index;
  };

  // Where the next value goes, once it is placed.
  ojson* put_place(ojson&& v) {
    if (++values_ > MAX_JSON_VALUES)
      throw JsonTooLarge("JSON 内容超过 " + std::to_string(MAX_JSON_VALUES) + " 个值，无法读取");
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.value->is_array()) {
      ojson::array_t& items = *level.value->get_ptr<ojson::array_t*>();
      items.emplace_back(std::move(v));
      return &items.back();
    }
    *level.slot = std::move(v);
    return level.slot;
  }
  bool put(ojson&& v) {
    put_place(std::move(v));
    return true;
  }
  bool open(ojson::value_t type) {
    if (static_cast<int>(levels_.size()) >= max_depth_)
      throw JsonNestingError("JSON nesting deeper than " + std::to_string(max_depth_));
    ojson* placed = put_place(ojson(type));
    levels_.push_back({placed, nullptr, {}});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  ojson& root_;
  const int max_depth_;
  std::size_t values_ = 0;
  std::vector<Level> levels_;
};

}  // namespace

ojson read_json(std::string_view text, int max_depth) {
  ojson out;
  OrderedBuilder builder(out, max_depth);
  ojson::sax_parse(text.begin(), text.end(), &builder);
  return out;
}

ojson read_json(std::istream& in, int max_depth) {
  ojson out;
  OrderedBuilder builder(out, max_depth);
  ojson::sax_parse(in, &builder);
  return out;
}

}  // namespace kestrune
