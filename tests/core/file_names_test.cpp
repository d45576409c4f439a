#include "core/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;
using testing::write_file;

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SafeName, CaseTable) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string hundred_cjk = repeat("商", 60) + repeat("品", 40);
  const std::vector<Case> cases = {
      {" ..a/b?c.. ", "a_b_c"},
      {"a<>|b", "a_b"},                 // one run, one "_"
      {"a\nb", "a_b"},
      {"a\r\n\tb", "a_b"},
      {"a\\b:c*d\"e", "a_b_c_d_e"},
      {"...", "product"},
      {"", "product"},
      {" _._ ", "product"},
      {"///", "product"},               // a run that becomes "_" is then stripped
      {"__商品__", "商品"},
      {"商品:主图", "商品_主图"},
      {"a\x01" "b\x7f", "a\x01" "b\x7f"},  // other control characters stay
      {"a b", "a b"},
      {"v1.2.png", "v1.2.png"},
      {hundred_cjk, repeat("商", 60) + repeat("品", 20)},
      {repeat("a", 79) + " b", repeat("a", 79) + " "},  // the cut is not stripped again
      {repeat("😀", 81), repeat("😀", 80)},             // code points, not bytes
      {"." + repeat("x", 80) + "yz", repeat("x", 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_name(c.name), c.expected);
  }
  EXPECT_EQ(safe_name("abcdef", 3), "abc");
  EXPECT_EQ(safe_name("..", 3), "product");
}

TEST(NextAvailableOutputPath, ReservedSetAndDisk) {
  TempDir tmp;
  ReservedOutputPaths reserved;
  const fs::path wanted = tmp / "x.png";

  // Free and not reserved: unchanged, and now promised.
  EXPECT_EQ(next_available_output_path(wanted, &reserved), wanted);
  EXPECT_EQ(reserved.count(text::lower(wanted.string())), 1u);
  // Promised already, although nothing was written.
  EXPECT_EQ(next_available_output_path(wanted, &reserved), tmp / "x_2.png");
  EXPECT_EQ(next_available_output_path(wanted, &reserved), tmp / "x_3.png");
  EXPECT_FALSE(fs::exists(wanted));

  // Without a set only the disk decides and nothing is remembered.
  EXPECT_EQ(next_available_output_path(wanted), wanted);
  EXPECT_EQ(next_available_output_path(wanted), wanted);
}

TEST(NextAvailableOutputPath, CaseTable) {
  struct Case {
    std::string label;
    std::vector<std::string> on_disk;   // files (a trailing "/" makes a folder)
    std::vector<std::string> reserved;  // names, lower-cased into the set
    std::string wanted;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two taken on disk", {"x.png", "x_2.png"}, {}, "x.png", "x_3.png"},
      {"reserved differs only in letter case", {}, {"X.PNG"}, "x.png", "x_2.png"},
      {"reserved in another case, wanted in upper case", {}, {"photo.png"}, "Photo.PNG", "Photo_2.PNG"},
      {"only the last extension moves", {"photo.final.png"}, {}, "photo.final.png", "photo.final_2.png"},
      {"no extension", {"photo"}, {}, "photo", "photo_2"},
      {"leading dot is no extension", {".hidden"}, {}, ".hidden", ".hidden_2"},
      {"a folder counts as taken", {"商品.jpg/"}, {}, "商品.jpg", "商品_2.jpg"},
      {"disk and reserved together", {"a.png", "a_3.png"}, {"a_2.png"}, "a.png", "a_4.png"},
      {"unicode lower case", {}, {"ÄPFEL.PNG"}, "äpfel.png", "äpfel_2.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    for (const auto& name : c.on_disk) {
      if (name.back() == '/') fs::create_directories(tmp / name.substr(0, name.size() - 1));
      else write_file(tmp / name, "x");
    }
    ReservedOutputPaths reserved;
    for (const auto& name : c.reserved) {
      // The set holds lower-case texts of paths as callers formed them.
      std::string key = (tmp / name).string();
      reserved.insert(text::lower(key));
    }
    fs::path got = next_available_output_path(tmp / c.wanted, &reserved);
    EXPECT_EQ(got, tmp / c.expected);
    EXPECT_FALSE(fs::exists(got));
  }
}

TEST(NextAvailableOutputPath, DanglingLinkCountsAsTaken) {
  TempDir tmp;
  fs::create_symlink(tmp / "missing-target", tmp / "y.png");
  EXPECT_EQ(next_available_output_path(tmp / "y.png"), tmp / "y_2.png");
}

TEST(NextAvailableOutputPath, RelativePathStaysRelative) {
  ReservedOutputPaths reserved{"kestrune-no-such-name.png"};
  EXPECT_EQ(next_available_output_path("kestrune-no-such-name.png", &reserved), fs::path("kestrune-no-such-name_2.png"));
}

TEST(PublishNoReplace, ATakenNameMovesOnAndNothingIsOverwritten) {
  testing::TempDir tmp;
  const fs::path target = tmp / "视频.mp4";
  auto part = [&](const std::string& bytes) {
    const fs::path p = tmp / "视频.mp4.part";
    testing::write_file(p, bytes);
    return p;
  };

  EXPECT_EQ(publish_no_replace(part("first"), target), target);
  EXPECT_FALSE(fs::exists(tmp / "视频.mp4.part"));
  // The name is taken now: the next free one, the first file untouched.
  EXPECT_EQ(publish_no_replace(part("second"), target), tmp / "视频_2.mp4");
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_EQ(testing::read_file(tmp / "视频_2.mp4"), "second");

  // A name another live run has planned is passed over too.
  OutputReservations holder;
  OutputReservations::Lease other(holder), mine(holder);
  EXPECT_EQ(other.reserve(tmp / "视频.mp4"), tmp / "视频_3.mp4");
  EXPECT_EQ(publish_no_replace(part("third"), target, &mine), tmp / "视频_4.mp4");
  EXPECT_FALSE(fs::exists(tmp / "视频_3.mp4"));

  // A move that cannot be made leaves the temporary file where it was.
  const fs::path kept = part("fourth");
  EXPECT_THROW(publish_no_replace(kept, tmp / "no-such-folder" / "v.mp4"), Error);
  EXPECT_EQ(testing::read_file(kept), "fourth");
}

TEST(NormalizeSizeText, CaseTable) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" 1024X1536 ", "1024x1536"},
      {"1024×1536", "1024x1536"},
      {"1024 × 1536", "1024 x 1536"},
      {"1024*1536", "1024*1536"},
      {"\u30001024x1024\t\n", "1024x1024"},  // any Unicode white space at the ends
      {"", ""},
      {"XX", "xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_size_text(c.in), c.expected);
    EXPECT_EQ(normalize_size_text(ojson(c.in)), c.expected);
  }
  EXPECT_EQ(normalize_size_text(ojson(1024)), "1024");
  EXPECT_EQ(normalize_size_text(ojson(nullptr)), "None");
  EXPECT_EQ(normalize_size_text(" 2K "), "2K");
}

}  // namespace
}  // namespace kestrune
