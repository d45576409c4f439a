/*
 * Exercises the ZIP reader against archives written entry by entry, so that headers can disagree
 * with the data or carry unusual attributes. Opening an archive lists its entries, lookups by name
 * pick among them, and read or stream then delivers the content under a size cap from the caller.
 * Failures keep separate types: FileError for a missing file, ArchiveError for bad content and
 * ArchiveLimitError for an exceeded limit.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include "core/file_error.h"
#include "core/zip_package.h"
#include "support/raw_zip.h"
#include "support/test_support.h"

namespace kestrune::zip {
namespace {

using testing::RawZipEntry;

// Dots matter only when they form a whole path segment, so "a..b" and ".hidden" pass while "a/.."
// does not. A single trailing slash is allowed, as directory entries have one, but an empty
// segment inside the path is not.
TEST(ZipMemberNames, OnlyPlainRelativePathsPass) {
  for (const char* good : {"a", "manifest.json", "word/document.xml", "dir/", "a..b", ".hidden", "模版.txt"})
    EXPECT_TRUE(is_plain_member_name(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a/..", "./a", "a//b", "C:/x", "c:x", "a\\b",
                          "a\tb", "a\nb", "a\x7f", "."})
    EXPECT_FALSE(is_plain_member_name(bad)) << bad;
}

TEST(ZipArchive, ShowsEveryEntryAsWrittenAndReadsMembersWithinTheirCaps) {
  testing::TempDir dir;
  const auto path = dir / "a.zip";
  const std::string big(100000, 'x');
  // The order matters, as later checks use positions. With Unix attributes the file mode sits in
  // the upper 16 bits, so 020644 marks a character device, which becomes EntryType::other. System
  // 0 is MS-DOS, where attribute 0x10 marks a directory even though the name has no trailing
  // slash.
  testing::write_raw_zip(path, {
                                   {.name = "plain.txt", .data = "hello"},
                                   {.name = "deflated.bin", .data = big, .deflate = true},
                                   {.name = "plain.txt", .data = "again"},
                                   testing::raw_zip_directory("folder/"),
                                   testing::raw_zip_link("link", "/etc/passwd"),
                                   {.name = "dev", .external_attributes = 020644u << 16},
                                   {.name = "dosdir", .made_by_system = 0, .external_attributes = 0x10},
                               });
  Archive archive(path);
  ASSERT_EQ(archive.entries().size(), 7u);
  EXPECT_EQ(archive.find_all("plain.txt").size(), 2u);
  EXPECT_EQ(archive.find_unique("plain.txt"), nullptr);  // a name written twice is nobody's member
  const Entry* deflated = archive.find_unique("deflated.bin");
  ASSERT_NE(deflated, nullptr);
  EXPECT_EQ(deflated->method, 8);
  EXPECT_EQ(deflated->declared_size, big.size());
  EXPECT_LT(deflated->compressed_size, big.size());
  EXPECT_EQ(archive.read(*deflated, big.size()), big);
  // The cap is inclusive: 100000 bytes pass under a cap of 100000 and are refused under 99999.
  EXPECT_THROW(archive.read(*deflated, big.size() - 1), ArchiveLimitError);

  std::vector<EntryType> types;
  for (const Entry& e : archive.entries()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<EntryType>{EntryType::regular, EntryType::regular, EntryType::regular,
                                           EntryType::directory, EntryType::link, EntryType::other,
                                           EntryType::directory}));
  EXPECT_FALSE(is_plain_file(archive.entries()[4]));
  EXPECT_TRUE(is_plain_file(archive.entries()[0]));

  // Streaming hands over pieces of at most 1 MiB.
  size_t pieces = 0, total = 0;
  archive.stream(*deflated, big.size(), [&](std::string_view piece) {
    ++pieces;
    total += piece.size();
    EXPECT_LE(piece.size(), READ_CHUNK);
  });
  EXPECT_EQ(total, big.size());
  EXPECT_GE(pieces, 1u);
}

TEST(ZipArchive, MembersWhoseDataBelieTheirEntryAreRefused) {
  testing::TempDir dir;
  const std::string bomb(4 << 20, '\0');  // 4 MiB of zeros deflate to a few KiB
  struct Case {
    const char* name;
    RawZipEntry entry;
  };
  const std::vector<Case> cases = {
      {"declared smaller, stored", {.name = "m", .data = std::string(5000, 'a'), .declared_size = 100}},
      {"declared larger, stored", {.name = "m", .data = "short", .declared_size = 4000}},
      {"deflate bomb declared small", {.name = "m", .data = bomb, .deflate = true, .declared_size = 1000}},
      {"declared larger, deflated", {.name = "m", .data = "abc", .deflate = true, .declared_size = 5000}},
      {"crc mismatch", {.name = "m", .data = "payload", .crc = 1234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".zip");
    testing::write_raw_zip(path, {c.entry});
    // Opened outside the try block, so the false header must not stop the archive from opening;
    // the refusal has to come from stream.
    Archive archive(path);
    const Entry& e = archive.entries().at(0);
    // Declared outside the try block so that the count outlives the exception. Pieces may reach
    // the callback before the error is raised, so a consumer must not treat them as final until
    // stream returns.
    size_t delivered = 0;
    try {
      // The 1 GiB cap is far above each case, which leaves the entry's own declared size and
      // checksum as the only grounds for refusal.
      archive.stream(e, 1 << 30, [&](std::string_view piece) { delivered += piece.size(); });
      ADD_FAILURE() << "read a member that lies about itself";
    } catch (const ArchiveError&) {
    }
    // Never more inflated than the entry declares.
    EXPECT_LE(delivered, e.declared_size);
  }
}

TEST(ZipArchive, OpenFailuresKeepTheirKinds) {
  testing::TempDir dir;
  EXPECT_THROW(Archive(dir / "missing.zip"), FileError);
  testing::write_file(dir / "text.zip", "this is not a zip archive at all");
  EXPECT_THROW(Archive(dir / "text.zip"), ArchiveError);
  // EXPECT_THROW also accepts types derived from the one it names, so a second attempt checks that
  // the error is not the limit kind. The narrower catch has to come first.
  try {
    Archive(dir / "text.zip");
  } catch (const ArchiveLimitError&) {
    ADD_FAILURE() << "a damaged file is not a limit";
  } catch (const ArchiveError&) {
  }
  std::vector<RawZipEntry> many;
  for (int i = 0; i < 12; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  testing::write_raw_zip(dir / "many.zip", many);
  // The second argument is the largest entry count accepted: 12 entries fail at 11 and pass at 12.
  EXPECT_THROW(Archive(dir / "many.zip", 11), ArchiveLimitError);
  EXPECT_EQ(Archive(dir / "many.zip", 12).entries().size(), 12u);
}

TEST(ZipArchive, NamesAreDecodedAsTheEntrySays) {
  testing::TempDir dir;
  const std::string utf8 = "模版.txt";
  // Flag 0x0800 declares the name to be UTF-8; without it the bytes are read as code page 437. The
  // literal is split after \x82 because the hex escape would otherwise swallow the following "a".
  testing::write_raw_zip(dir / "n.zip", {{.name = utf8, .data = "a", .flags = 0x0800},
                                         {.name = "\x82" "a.txt", .data = "b"}});  // é in code page 437
  Archive archive(dir / "n.zip");
  EXPECT_EQ(archive.entries()[0].name, utf8);
  EXPECT_EQ(archive.entries()[0].raw_name, utf8);
  EXPECT_EQ(archive.entries()[1].raw_name, "\x82" "a.txt");
  EXPECT_EQ(archive.entries()[1].name, "\xC3\xA9" "a.txt");
}

}  // namespace
}  // namespace kestrune::zip
