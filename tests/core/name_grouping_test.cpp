#include "core/name_grouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string pipe_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " | ") + s;
  return out;
}

TEST(GroupKeyCandidates, CaseTable) {
  struct Case {
    std::string stem;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"SKU123-1", {"SKU123-1", "SKU123"}},
      {"shoe_red_02", {"shoe_red_02", "shoe_red"}},
      {"杯子-白色-1", {"杯子-白色-1", "杯子-白色"}},
      {"Photo 1 (2)", {"Photo 1 (2)", "Photo 1", "Photo"}},
      {"a(b)(1)", {"a(b)(1)", "a(b)", "a"}},
      {"Bag（正面）", {"Bag(正面)", "Bag"}},
      {"Bag (Copy)", {"Bag (Copy)", "Bag"}},
      {"Bag(copy 2)", {"Bag(copy 2)", "Bag"}},
      {"Bag (v)", {"Bag (v)", "Bag"}},
      {"Bag (front)", {"Bag (front)"}},
      {"Bag_v2", {"Bag_v2", "Bag"}},
      {"Bag_main01", {"Bag_main01", "Bag"}},
      {"Bag_front", {"Bag_front"}},
      {"Bag_abcdef1", {"Bag_abcdef1"}},
      {"T恤_xl_02", {"T恤_xl_02", "T恤_xl", "T恤"}},
      {"Bag-1234567", {"Bag-1234567"}},
      {"Bag (1234567890123)", {"Bag (1234567890123)"}},
      {"A_1_2_3_4_5", {"A_1_2_3_4_5", "A_1_2_3_4", "A_1_2_3", "A_1_2", "A_1"}},
      {"IMG_20240101_123456", {"IMG_20240101_123456", "IMG_20240101"}},
      {"abc_", {"abc"}},
      {"abc_1_", {"abc_1"}},
      {"(1)", {"(1)"}},
      {"1", {"1"}},
      {"", {}},
      {" \t\u3000", {}},
      // Unicode white space and digits count as separators and digits.
      {"Bag\u3000１２", {"Bag\u3000１２", "Bag"}},
      {"Bag (正面)", {"Bag (正面)", "Bag"}},
      {"Bag\x1c" "1", {"Bag\x1c" "1", "Bag"}},
      {"Bag\v" "2", {"Bag\v" "2", "Bag"}},
      {"Bag\u0085" "3", {"Bag\u0085" "3", "Bag"}},
      {"Bag ( 12 )", {"Bag ( 12 )", "Bag"}},
      // Separators before the bracket stay out of the base; the base is cleaned.
      {"Bag_-(3)", {"Bag_-(3)", "Bag"}},
      // Three characters, no digit, not copy/v: the bracket is refused and the
      // final ")" stops the token pattern.
      {"Bag(背面图)", {"Bag(背面图)"}},
      // Leading and trailing blanks of the stem are not part of any key.
      {"  SKU9-1  ", {"SKU9-1", "SKU9"}},
      // A full-width bracket that holds a bracket is not a short note.
      {"x((1))", {"x((1))"}},
      // Line breaks inside a stem: the token pattern still needs the whole text.
      {"a\nb_1", {"a\nb_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(pipe_joined(build_group_key_candidates(c.stem)), pipe_joined(c.expected));
  }
}

struct GroupView {
  std::string name;
  std::vector<std::string> images;  // file names
};

std::vector<GroupView> view(const std::vector<ProductGroup>& groups) {
  std::vector<GroupView> out;
  for (const auto& g : groups) {
    EXPECT_EQ(g.name, g.base_stem);
    GroupView v{g.name, {}};
    for (const auto& p : g.images) v.images.push_back(p.filename().string());
    out.push_back(v);
  }
  return out;
}

std::string describe(const std::vector<GroupView>& groups) {
  std::string out;
  for (const auto& g : groups) out += g.name + "[" + pipe_joined(g.images) + "] ";
  return out;
}

std::vector<fs::path> photos(const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& n : names) out.push_back(fs::path("/photos") / n);
  return out;
}

TEST(BuildGroupsFromImages, CaseTable) {
  struct Case {
    std::vector<std::string> files;
    long long max_refs;
    std::vector<GroupView> expected;
  };
  const std::vector<Case> cases = {
      {{"A_1.jpg", "A_2.jpg", "A_3.jpg", "B.jpg"}, 3, {{"A", {"A_1.jpg", "A_2.jpg", "A_3.jpg"}}, {"B", {"B.jpg"}}}},
      {{"A_1.jpg", "A_2.jpg", "A_3.jpg", "A_4.jpg", "A_5.jpg"},
       2,
       {{"A", {"A_1.jpg", "A_2.jpg"}}, {"A_2", {"A_3.jpg", "A_4.jpg"}}, {"A_5", {"A_5.jpg"}}}},
      {{"A_5.jpg", "A_4.jpg", "A_3.jpg", "A_2.jpg", "A_1.jpg"},
       3,
       {{"A", {"A_1.jpg", "A_2.jpg", "A_3.jpg"}}, {"A_2", {"A_4.jpg", "A_5.jpg"}}}},
      {{"A_1_1.jpg", "A_1_2.jpg", "A_2_1.jpg"}, 3, {{"A_1", {"A_1_1.jpg", "A_1_2.jpg"}}, {"A_2_1", {"A_2_1.jpg"}}}},
      {{"abc.jpg", "abc.png"}, 3, {{"abc", {"abc.jpg"}}, {"abc", {"abc.png"}}}},
      {{"abc.jpg", "abc_1.jpg", "abc_2.jpg"}, 3, {{"abc", {"abc_1.jpg", "abc_2.jpg"}}, {"abc", {"abc.jpg"}}}},
      {{"ABC_1.jpg", "abc_2.jpg"}, 3, {{"ABC_1", {"ABC_1.jpg"}}, {"abc_2", {"abc_2.jpg"}}}},
      {{"Bag (front).jpg", "Bag (back).jpg"}, 3, {{"Bag (back)", {"Bag (back).jpg"}}, {"Bag (front)", {"Bag (front).jpg"}}}},
      {{"Bag（正面）.jpg", "Bag（背面）.jpg", "Bag（侧面）.jpg"},
       2,
       {{"Bag", {"Bag（侧面）.jpg", "Bag（正面）.jpg"}}, {"Bag（背面）", {"Bag（背面）.jpg"}}}},
      {{"B_1.jpg", "B_2.jpg", "a_1.jpg", "a_2.jpg", "Z.jpg", "c.jpg"},
       3,
       {{"a", {"a_1.jpg", "a_2.jpg"}}, {"B", {"B_1.jpg", "B_2.jpg"}}, {"c", {"c.jpg"}}, {"Z", {"Z.jpg"}}}},
      {{"img10.jpg", "img2.jpg", "img1.jpg"}, 3, {{"img1", {"img1.jpg"}}, {"img10", {"img10.jpg"}}, {"img2", {"img2.jpg"}}}},
      {{"img10.jpg", "img2.jpg", "img1.jpg"}, 1, {{"img1", {"img1.jpg"}}, {"img10", {"img10.jpg"}}, {"img2", {"img2.jpg"}}}},
      {{"A-3.jpg", "A-1.png", "A-2.jpg", "A-1.jpg"},
       1,
       {{"A-1", {"A-1.jpg"}}, {"A-1", {"A-1.png"}}, {"A-2", {"A-2.jpg"}}, {"A-3", {"A-3.jpg"}}}},
      // With one photo per product the file-name order stands ("-" sorts before
      // "."); otherwise the groups are sorted by their stems at the end.
      {{"ab.jpg", "ab-1.jpg"}, 1, {{"ab-1", {"ab-1.jpg"}}, {"ab", {"ab.jpg"}}}},
      {{"ab.jpg", "ab-1.jpg"}, 3, {{"ab", {"ab.jpg"}}, {"ab-1", {"ab-1.jpg"}}}},
      // Zero and negative limits count as 1.
      {{"A-2.jpg", "A-1.jpg"}, 0, {{"A-1", {"A-1.jpg"}}, {"A-2", {"A-2.jpg"}}}},
      {{"A-2.jpg", "A-1.jpg"}, -4, {{"A-1", {"A-1.jpg"}}, {"A-2", {"A-2.jpg"}}}},
      {{}, 3, {}},
      // A single group's name is made safe from the stem as the file is named.
      {{"a:b.jpg"}, 3, {{"a_b", {"a:b.jpg"}}}},
      // Keys that differ only in letter case keep the order they were chosen in.
      {{"Sk_1.jpg", "Sk_2.jpg", "sK_1.png", "sK_2.png"},
       3,
       {{"Sk", {"Sk_1.jpg", "Sk_2.jpg"}}, {"sK", {"sK_1.png", "sK_2.png"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pipe_joined(c.files) + " max_refs " + std::to_string(c.max_refs));
    EXPECT_EQ(describe(view(build_groups_from_images(photos(c.files), c.max_refs))), describe(c.expected));
  }
}

TEST(BuildGroupsFromImages, KeepsFullPathsAndLeavesInputAlone) {
  const std::vector<fs::path> input = {"/x/shoe_2.jpg", "/y/shoe_1.jpg"};
  const auto copy = input;
  auto groups = build_groups_from_images(input, 5);
  EXPECT_EQ(input, copy);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].images, (std::vector<fs::path>{"/y/shoe_1.jpg", "/x/shoe_2.jpg"}));
}

TEST(FileNameSuffix, DotRules) {
  struct Case {
    std::string name, suffix, stem;
  };
  const std::vector<Case> cases = {
      {"A.JPG", ".JPG", "A"},        {".png", "", ".png"},         {"photo.png.", "", "photo.png."},
      {"._photo.jpg", ".jpg", "._photo"}, {"a.b.webp", ".webp", "a.b"}, {"noext", "", "noext"},
      {"..a", ".a", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_name_suffix(c.name), c.suffix);
    EXPECT_EQ(file_name_stem(c.name), c.stem);
  }
}

}  // namespace
}  // namespace kestrune
