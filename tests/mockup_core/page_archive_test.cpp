/*
 * Builds archives entry by entry and checks which page name the inspection reports or with which
 * sentence it refuses. Most tests go through verdict(), which judges the same bytes from memory
 * and from a file and returns one text for both outcomes. Limits on unpacked size are reached by
 * declaring sizes in the entries rather than by storing that much data. The cap on the archive
 * itself is tested on files alone, since verdict() would need all the bytes in memory.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_archive.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using fixtures::outcome;
using testing::RawZipEntry;

// Satisfies the rule of exactly one page, so the entries beside it decide the verdict. Its 13
// bytes count towards the unpacked total.
const RawZipEntry kIndexEntry{.name = "index.html", .data = "<html></html>"};

// The archive judged from memory and from a file must come to the same verdict.
std::string verdict(const std::vector<RawZipEntry>& entries) {
  const std::string bytes = testing::raw_zip(entries);
  std::string page;
  const std::string in_memory = outcome([&] { page = inspect_zip(bytes); });
  testing::TempDir dir;
  testing::write_file(dir / "a.zip", bytes);
  std::string page_from_file;
  const std::string from_file = outcome([&] { page_from_file = inspect_zip_file(dir / "a.zip"); });
  EXPECT_EQ(in_memory, from_file);
  // After a refusal both names are still empty, because the assignment inside the lambda was never
  // reached.
  EXPECT_EQ(page, page_from_file);
  // The prefix keeps an accepted page name from being mistaken for a refusal's sentence.
  return in_memory.empty() ? "page " + page : in_memory;
}

// The fixed seed gives the same bytes in each run. Such noise hardly compresses, which the size
// cap test relies on.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(PageArchive, FindsTheOnePageAndKeepsItsNameAsStored) {
  // None of the neighbours is a second page: ".htm" does not count, nor does a folder whose name
  // ends in ".html". "..a" is an ordinary name, not a step upwards. Octal 040755 in the upper half
  // of the attributes is the Unix mode of a folder.
  EXPECT_EQ(verdict({{.name = "Site/"}, {.name = "Site/Index.HTML", .data = "<p>"}, {.name = "Site/a.css"},
                     {.name = "./x.js", .data = "1"}, {.name = "a//b.png"}, {.name = "..a/b.png"},
                     {.name = "index.htm"}, {.name = "x.html/", .external_attributes = 040755u << 16},
                     {.name = "big.css", .data = std::string(4000, 'a'), .deflate = true}}),
            "page Site/Index.HTML");
  EXPECT_EQ(verdict({{.name = "a.html"}, {.name = "b/a.html"}}), MSG_ONE_PAGE);
  EXPECT_EQ(verdict({{.name = "a.htm"}, {.name = "page.html/"}}), MSG_ONE_PAGE);
  EXPECT_EQ(outcome([] { inspect_zip("not a zip archive at all"); }), "<archive>");
  EXPECT_EQ(outcome([] { inspect_zip(""); }), "<archive>");
}

TEST(PageArchive, NamesAreCodePage437UnlessTheEntrySaysUtf8) {
  EXPECT_EQ(verdict({{.name = "\x8E\x94.html"}}), "page Äö.html");
  EXPECT_EQ(verdict({{.name = "页面.html", .flags = 0x0800}}), "page 页面.html");
  // The same six bytes without the UTF-8 flag become six characters, one for each byte.
  EXPECT_EQ(verdict({{.name = "页面.html"}}), "page Θí╡Θ¥ó.html");
  // A control character stays one whichever way it is read.
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a\x7F.css"}}), MSG_UNSAFE_PATH);
  // These two bytes are U+0085, a control character beyond ASCII.
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a\xC2\x85.css", .flags = 0x0800}}), MSG_UNSAFE_PATH);
}

TEST(PageArchive, RefusesEveryEntryThatCouldLeaveOrTrickAnUnpacker) {
  const std::vector<RawZipEntry> hostile = {
      {.name = "/etc/x.css"},
      {.name = "\\x.css"},
      {.name = "../x.css"},
      {.name = "a/../../x.css"},
      {.name = "a/.."},
      {.name = "a\\..\\..\\x.css"},
      {.name = "C:/x.css"},
      {.name = "c:x.css"},
      {.name = "a/b:c.css"},
      {.name = "a\tb.css"},
      {.name = "a\nb.css"},
      testing::raw_zip_link("link.css", "/etc/passwd"),
      {.name = "dev.css", .external_attributes = 0020644u << 16},
      {.name = "fifo.css", .external_attributes = 0010644u << 16},
      {.name = "index.html"},  // the page twice
  };
  // A page stored twice gets the path sentence here, not the one about having exactly one page.
  for (const RawZipEntry& entry : hostile) EXPECT_EQ(verdict({kIndexEntry, entry}), MSG_UNSAFE_PATH) << entry.name;
  // A backslash separates folders like a slash, so both entries would unpack to the same file.
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a/b.css"}, {.name = "a\\b.css"}}), MSG_UNSAFE_PATH);
  // Entries are judged one by one in order: the first fault found is reported.
  EXPECT_EQ(verdict({{.name = "x.css", .data = "x", .declared_size = 5000}, {.name = "../y"}, kIndexEntry}), MSG_RATIO);
}

TEST(PageArchive, SizesTheStoredBytesCannotHoldAreRefused) {
  const std::string data(200, 'x');
  const auto compressed = static_cast<std::uint32_t>(testing::deflate_bytes(data).size());
  // The bound is 1500 times the compressed size, taken from the real deflated length so that it
  // holds whatever the compressor makes of the data.
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.css", .data = data, .deflate = true, .declared_size = 1500 * compressed}}),
            "page index.html");
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.css", .data = data, .deflate = true, .declared_size = 1500 * compressed + 1}}),
            MSG_RATIO);
  // A stored member is its own size; nothing inflates out of no bytes.
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.css", .data = data, .declared_size = 201}}), MSG_RATIO);
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.css", .data = data, .declared_size = 199}}), MSG_RATIO);
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.css", .data = "", .declared_size = 1}}), MSG_RATIO);
  EXPECT_EQ(verdict({kIndexEntry, {.name = "empty.css"}, {.name = "d/", .external_attributes = 040755u << 16}}),
            "page index.html");
}

TEST(PageArchive, EntryCountAndUnpackedSizeAreCappedExactly) {
  std::vector<RawZipEntry> entries = {kIndexEntry};
  // With the index entry this makes exactly 5000 entries; the one added below is the 5001st.
  for (int i = 1; i < 5000; ++i) entries.push_back({.name = fmt::format("f{:04}.css", i)});
  EXPECT_EQ(verdict(entries), "page index.html");
  entries.push_back({.name = "one-more.css"});
  EXPECT_EQ(verdict(entries), MSG_UNPACKED_TOO_LARGE);

  // Declared sizes summing to exactly the cap, within the ratio.
  const std::string noise = random_bytes(600 * 1024);
  const auto rest = static_cast<std::uint32_t>(MAX_BYTES - kIndexEntry.data.size());
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.bin", .data = noise, .deflate = true, .declared_size = rest}}),
            "page index.html");
  EXPECT_EQ(verdict({kIndexEntry, {.name = "a.bin", .data = noise, .deflate = true, .declared_size = rest + 1}}),
            MSG_UNPACKED_TOO_LARGE);
}

TEST(PageArchive, AnArchiveOfExactlyTheCapPassesAndOneByteMoreDoesNot) {
  testing::TempDir dir;
  const auto payload = static_cast<std::uint32_t>(MAX_BYTES - testing::raw_zip_overhead({"index.html"}));
  testing::write_sparse_zip(dir / "at.zip", {}, "index.html", payload);
  // Stops here if the overhead was reckoned wrongly, before the exact boundary is tested with a
  // file of another size.
  ASSERT_EQ(fs::file_size(dir / "at.zip"), MAX_BYTES);
  EXPECT_EQ(inspect_zip_file(dir / "at.zip"), "index.html");
  testing::write_sparse_zip(dir / "over.zip", {}, "index.html", payload + 1);
  EXPECT_EQ(outcome([&] { inspect_zip_file(dir / "over.zip"); }), MSG_ARCHIVE_TOO_LARGE);
  EXPECT_EQ(outcome([&] { inspect_zip_file(dir / "missing.zip"); }), "<file>");
}

}  // namespace
}  // namespace kestrune::mockups
