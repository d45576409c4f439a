// Only the PNG entries of the icon file count; the largest one wins.
#include <gtest/gtest.h>

#include "images/image_fixtures.h"
#include "mainwindow/layout/app_icon.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune {
namespace {

// Low byte first, as the icon format stores its numbers: u16(32) gives the bytes 0x20 0x00. The
// braces build the string from two characters, so zero bytes are kept.
std::string u16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string u32(unsigned long v) { return u16(v & 0xffff) + u16(v >> 16); }

struct Entry {
  int size;  // 256 is stored as 0
  std::string data;
};

// Builds an icon file in memory: a 6-byte header, a 16-byte directory record per entry, then the
// entries' data in the same order. With two entries the data starts at 6 + 32 = 38, and the second
// entry's offset is 38 plus the first one's length.
std::string ico(const std::vector<Entry>& entries) {
  std::string head = u16(0) + u16(1) + u16(static_cast<unsigned>(entries.size()));
  std::string dir, body;
  size_t offset = 6 + 16 * entries.size();
  for (const auto& e : entries) {
    char side = static_cast<char>(e.size == 256 ? 0 : e.size);
    // Reads body.size() as this entry's start, so it must come before the data is appended.
    dir += std::string{side, side, 0, 0} + u16(1) + u16(32) + u32(e.data.size()) + u32(offset + body.size());
    body += e.data;
  }
  return head + dir + body;
}

// The 8-byte PNG signature. Plain text after it is enough where pixels are not decoded.
const std::string kPng = "\x89PNG\r\n\x1a\n";

TEST(AppIcon, LargestPngEntry) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> expect;
  };
  // The cut file keeps 30 bytes: 22 of header and directory, then the 8-byte signature. The entry
  // claims 10 bytes from offset 22, ending at 32, so it must be refused although its signature is
  // intact.
  const Case cases[] = {
      {"largest PNG, 0 meaning 256", ico({{32, kPng + "32"}, {256, kPng + "256"}, {48, kPng + "48"}}), kPng + "256"},
      {"bitmap entries are skipped", ico({{256, "BMPDATA"}, {16, kPng + "16"}}), kPng + "16"},
      {"no PNG entry", ico({{32, "BMPDATA"}}), std::nullopt},
      {"entry past the end of the file", ico({{32, kPng + "32"}}).substr(0, 30), std::nullopt},
      {"not an icon", kPng + "plain png", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = largest_png_in_ico(c.file);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expect) << c.name;
  }
}

TEST(AppIcon, SetFromTheFileOrLeftAsItWas) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  ui::Tk::Options o;
  o.withdraw = true;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  testing::TempDir dir;
  const std::string small = testing::png_of(testing::solid(16, 16, {255, 0, 0, 255}));
  const std::string large = testing::png_of(testing::solid(48, 48, {0, 0, 255, 128}));
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool set;
  };
  const Case cases[] = {
      {"PNG entries", ico({{16, small}, {48, large}}), true},
      {"no file", std::nullopt, false},
      {"bitmaps only", ico({{32, "BMPDATA"}}), false},
      {"a PNG entry that does not decode", ico({{32, kPng + "broken"}}), false},
  };
  for (const auto& c : cases) {
    std::filesystem::path file = dir / (std::string(c.name) + ".ico");
    // Without contents nothing is written, so the path names a file that does not exist.
    if (c.file) testing::write_file(file, *c.file);
    EXPECT_EQ(set_default_window_icon(*tk, file), c.set) << c.name;
  }
  // lsearch gives -1 when no name matches. Asked after the whole loop, it covers the failed cases
  // as well as the successful one.
  EXPECT_EQ(tk->eval({"lsearch", "-glob", tk->eval({"image", "names"}), "::kestrune::*"}), "-1")
      << "the pixels went to the window manager, the photo is gone";
}

}  // namespace
}  // namespace kestrune
