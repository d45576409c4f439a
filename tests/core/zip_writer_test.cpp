// The in-memory ZIP writer, read back with the archive reader.
#include "core/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::zip {
namespace {

TEST(ZipMemoryWriter, MembersComeBackInOrderWithTheirNamesMethodAndMode) {
  std::string repeated;
  // Only 13 different lines occur among the 2000, so deflate can be expected to shrink the text
  // below a tenth.
  for (int i = 0; i < 2000; ++i) repeated += "第" + std::to_string(i % 13) + "行\n";
  const std::vector<std::pair<std::string, std::string>> members = {
      {"empty.txt", ""}, {"dir/repeated.txt", repeated}, {"素材/说明.txt", "说明"}};
  for (const auto method : {MemoryWriter::Method::stored, MemoryWriter::Method::deflate}) {
    SCOPED_TRACE(static_cast<int>(method));
    MemoryWriter writer(method);
    for (const auto& [name, data] : members) writer.add(name, data);
    const std::string bytes = writer.finish();
    const Archive archive = Archive::from_memory(bytes);
    ASSERT_EQ(archive.entries().size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Entry& e = archive.entries()[i];
      EXPECT_EQ(e.name, members[i].first);
      EXPECT_EQ(e.raw_name, members[i].first);
      // The enumerators have to equal ZIP's own method numbers, 0 for stored and 8 for deflate.
      EXPECT_EQ(e.method, static_cast<std::uint16_t>(method));
      EXPECT_EQ(e.made_by_system, 3);
      // System 3 is Unix, so the upper half holds the mode of a regular file with permissions
      // 0644.
      EXPECT_EQ(e.external_attributes, 0100644u << 16);
      EXPECT_EQ(e.type, EntryType::regular);
      EXPECT_EQ(archive.read(e, 1 << 20), members[i].second);
    }
    if (method == MemoryWriter::Method::deflate) {
      EXPECT_LT(archive.entries()[1].compressed_size, repeated.size() / 10);
    }
  }
}

TEST(ZipMemoryWriter, WhatNoArchiveOfItsKindHoldsIsRefused) {
  // A name that is no UTF-8 would be read back as another name.
  MemoryWriter bad_name(MemoryWriter::Method::deflate);
  // The bytes FF and FE never occur in UTF-8. add accepts the name, and the refusal comes only
  // from finish.
  bad_name.add("\xFF\xFE.txt", "x");
  EXPECT_THROW(bad_name.finish(), ArchiveError);

  // One member past the most a directory without ZIP64 counts.
  MemoryWriter many(MemoryWriter::Method::stored);
  // The count field has 16 bits, so 65535 members fit. The refused extra one leaves the writer
  // usable, and finish still returns the members added before it.
  for (int i = 0; i < 0xFFFF; ++i) many.add(std::to_string(i), "");
  EXPECT_THROW(many.add("one more", ""), ArchiveLimitError);
  // The reader's limit is raised to 65536 so that it cannot be what decides the result.
  EXPECT_EQ(Archive::from_memory(many.finish(), 0x10000).entries().size(), 0xFFFFu);
}

}  // namespace
}  // namespace kestrune::zip
