// Seeded damage to every kind of name document: each read ends in text or in
// a Chinese sentence, never in a crash, a hang or a foreign error text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/file_error.h"
#include "support/test_support.h"
#include "tools/documents/document_fixtures.h"
#include "tools/documents/name_document.h"
#include "tools/documents/rtf_text.h"
#include "tools/documents/text_decoding.h"

namespace kestrune::tools::documents {
namespace {

namespace fs = std::filesystem;
using testing::RawZipEntry;

// The sentences of these readers are Chinese; libzip, ICU and pugixml speak English.
bool chinese(const std::string& message) {
  for (unsigned char c : message)
    if (c >= 0xE4 && c <= 0xE9) return true;
  return false;
}

class Mutator {
 public:
  explicit Mutator(unsigned seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random_) : 0; }

  std::string damage(std::string bytes) {
    switch (below(4)) {
      case 0:  // bit flips
        for (std::size_t i = 0, n = 1 + below(8); i < n && !bytes.empty(); ++i)
          bytes[below(bytes.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // truncation
        bytes.resize(below(bytes.size() + 1));
        break;
      case 2: {  // a run of bytes copied over another place
        if (bytes.size() < 4) break;
        const std::size_t from = below(bytes.size()), to = below(bytes.size());
        const std::size_t n = std::min({below(64) + 1, bytes.size() - from, bytes.size() - to});
        bytes.replace(to, n, bytes.substr(from, n));
        break;
      }
      default:  // a byte that matters to XML or RTF put in
        bytes.insert(below(bytes.size() + 1), 1, "<>&\"'{}\\/\xFF\0"[below(11)]);
    }
    return bytes;
  }

  // The package with its parts damaged inside, or their contents swapped.
  std::string damage_members(std::vector<RawZipEntry> members) {
    if (below(3) == 0 && members.size() > 1) {
      std::swap(members[below(members.size())].data, members[below(members.size())].data);
    } else {
      RawZipEntry& m = members[below(members.size())];
      m.data = damage(m.data);
    }
    return testing::raw_zip(members);
  }

 private:
  std::mt19937 random_;
};

void expect_text_or_sentence(const fs::path& path) {
  try {
    read_name_document(path);
  } catch (const Error& e) {
    EXPECT_TRUE(chinese(e.message())) << e.type_name() << ": " << e.message();
  }
}

std::vector<RawZipEntry> word_fixture() {
  return testing::word_members(testing::word_document_xml(
      "<w:p><w:pPr><w:tabs><w:tab w:pos=\"1\"/></w:tabs></w:pPr><w:r><w:t>甲</w:t><w:tab/><w:t>乙</w:t><w:br/></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent></w:pict></w:r></w:p>"));
}

std::vector<RawZipEntry> workbook_fixture() {
  testing::WorkbookFixture book;
  book.shared = {"<t>s</t>", "<r><t>r</t></r>"};
  book.styles = "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
                "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
  book.sheets = {{"a", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45413.25</v></c>"
                       "<c r=\"C1\" t=\"inlineStr\"><is><t>i</t></is></c></row><row r=\"3\"><c r=\"A3\"><v>1.5</v></c>"
                       "<c r=\"B3\" t=\"b\"><v>1</v></c><c r=\"C3\" t=\"e\"><v>#REF!</v></c></row>"},
                 {"h", "<row><c t=\"s\"><v>1</v></c></row>", "hidden"}};
  return testing::workbook_members(book);
}

TEST(DocumentMutation, EveryDamagedDocumentEndsInTextOrASentence) {
  testing::TempDir dir;
  Mutator m(20260518);
  const auto word = word_fixture();
  const auto book = workbook_fixture();
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0 x;}}{\\*\\gen y}\\uc1\\u20320?\\'c4\\'e3\\par "
                          "a\\tab b\\line{\\pict\\bin3 {}}c}";
  const std::string text = "\xEF\xBB\xBF名单\r\nA,\"B\"\r\n";
  const std::string utf16 = std::string("\xFF\xFE\x60\x4F\x0A\x00", 6);
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i % 7);
    // Damage inside the parts, and damage to the package's own bytes.
    testing::write_file(dir / ("w" + n + ".docx"), m.damage_members(word));
    expect_text_or_sentence(dir / ("w" + n + ".docx"));
    testing::write_file(dir / ("x" + n + ".docx"), m.damage(testing::raw_zip(word)));
    expect_text_or_sentence(dir / ("x" + n + ".docx"));
    testing::write_file(dir / ("b" + n + ".xlsx"), m.damage_members(book));
    expect_text_or_sentence(dir / ("b" + n + ".xlsx"));
    testing::write_file(dir / ("y" + n + ".xlsx"), m.damage(testing::raw_zip(book)));
    expect_text_or_sentence(dir / ("y" + n + ".xlsx"));
    if (::testing::Test::HasFailure()) return;
  }
  // Text and RTF need no file: their converters take the bytes directly.
  for (int i = 0; i < 3000; ++i) {
    rtf_text(m.damage(rtf));
    try {
      decode_text(m.damage(i % 2 ? text : utf16));
    } catch (const DocumentError& e) {
      EXPECT_TRUE(chinese(e.message())) << e.message();
    }
  }
  testing::write_file(dir / "r.rtf", m.damage(rtf));
  expect_text_or_sentence(dir / "r.rtf");
}

}  // namespace
}  // namespace kestrune::tools::documents
