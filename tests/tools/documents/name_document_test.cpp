// Reading name documents: kinds and limits, Word paragraphs, workbook cells.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/file_error.h"
#include "support/test_support.h"
#include "tools/documents/document_fixtures.h"
#include "tools/documents/name_document.h"
#include "tools/documents/name_list.h"
#include "tools/documents/text_decoding.h"
#include "tools/documents/word_text.h"

namespace kestrune::tools::documents {
namespace {

namespace fs = std::filesystem;
using testing::SheetFixture;
using testing::TempDir;
using testing::WorkbookFixture;
using testing::write_file;

// Gives the message of a DocumentError, or "(read)" when the file was read, so a test that expects
// a refusal fails with a readable difference. An exception of an unrelated type passes through to
// the test.
std::string refusal(const fs::path& path) {
  try {
    read_name_document(path);
  } catch (const DocumentError& e) {
    return e.message();
  }
  return "(read)";
}

// The inner braces close the stream before the resize. Growing the file fills it with zero bytes,
// which a file system with sparse files need not store, so 50 MB cases stay cheap.
void write_sparse(const fs::path& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size);
}

// The order of the checks matters here: size comes before suffix, and suffix before content. Each
// file is built so that the message shows which check stopped it.
TEST(ReadNameDocument, ChoosesTheKindBySuffixAfterTheSizeTest) {
  TempDir dir;
  const std::string too_big = "文字文件超过50MB，请拆分后导入";
  const std::string unsupported = "支持Word(.docx)、文本、CSV、RTF和Excel(.xlsx)";
  // Exactly the limit passes the size test (zero bytes then are no text).
  write_sparse(dir / "full.txt", MAX_DOCUMENT_BYTES);
  // The complaint about NULs comes from the text decoder, which proves that the size test let the
  // file through.
  EXPECT_EQ(refusal(dir / "full.txt"), TEXT_HAS_NUL);
  // A list saved as UTF-16 without its mark is read by where its NULs stand.
  write_file(dir / "utf16.txt", std::string("A\0l\0i\0c\0e\0\r\0\n\0B\0o\0b\0", 20));
  // The literal holds NUL bytes, so its length of 20 (ten characters of two bytes) had to be
  // given. The CR LF pair comes back as one line feed.
  EXPECT_EQ(read_name_document(dir / "utf16.txt"), "Alice\nBob");
  // The .doc and .pdf files would be refused for their suffix as well; getting the size message
  // shows that size is tested first.
  for (const char* name : {"over.txt", "over.doc", "over.pdf", "over.docx"}) {
    write_sparse(dir / name, MAX_DOCUMENT_BYTES + 1);
    EXPECT_EQ(refusal(dir / name), too_big) << name;
  }
  // Suffixes are matched without regard to case, here and for list.Rtf below.
  write_file(dir / "NAMES.TXT", "甲\r\n乙");
  EXPECT_EQ(read_name_document(dir / "NAMES.TXT"), "甲\n乙");
  write_file(dir / "list.Rtf", "{\\rtf1 a\\par b}");
  EXPECT_EQ(read_name_document(dir / "list.Rtf"), "a\nb");
  write_file(dir / "old.doc", "x");
  EXPECT_EQ(refusal(dir / "old.doc"), "旧版.doc请先在Word中另存为.docx或.txt，再导入");
  // To std::filesystem a bare ".txt" is a file name without an extension, and "names.txt.bak" ends
  // in .bak, so neither counts as text.
  for (const char* name : {"book.xls", "scan.pdf", "names", ".txt", "names.txt.bak"}) {
    write_file(dir / name, "x");
    EXPECT_EQ(refusal(dir / name), unsupported) << name;
  }
  const std::string blank = "文档没有可读取的文字；图片或扫描件需先转换为文本";
  // The last sample is the UTF-8 form of U+3000, the ideographic space, which must count as blank
  // just as ASCII spaces do.
  for (const std::string text : {"", " \r\n\t\n", "\xE3\x80\x80\n"}) {
    write_file(dir / "blank.md", text);
    EXPECT_EQ(refusal(dir / "blank.md"), blank);
  }
  // One visible letter is enough for the file to be read, and the blank lines and the tab around
  // it are kept rather than trimmed.
  write_file(dir / "lead.tsv", "\n\n a\t");
  EXPECT_EQ(read_name_document(dir / "lead.tsv"), "\n\n a\t");
  EXPECT_THROW(read_name_document(dir / "missing.txt"), FileError);
  // Opening a pipe that has no writer normally blocks, so a reader that does not turn it away
  // first would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  EXPECT_THROW(read_name_document(dir / "pipe.txt"), FileError);
  fs::create_directory(dir / "folder.txt");
  EXPECT_THROW(read_name_document(dir / "folder.txt"), FileError);
}

// Wraps the body in a full package and reads it back through the public entry point. The same file
// is overwritten on each call.
std::string read_docx(const TempDir& dir, const std::string& body) {
  write_file(dir / "d.docx", testing::docx_bytes(body));
  return read_name_document(dir / "d.docx");
}

TEST(ReadNameDocument, WordParagraphs) {
  TempDir dir;
  struct Case {
    std::string name, body, text;
  };
  // Two results are easy to misjudge. Tab stops in the paragraph properties count as tabs, so two
  // of them put "\t\t" before x. A text box is read twice: its text runs on within the outer
  // paragraph (out + in + side), and then its own paragraph follows as a separate line.
  const std::vector<Case> cases = {
      {"tab between words", "<w:p><w:r><w:t>甲</w:t><w:tab/><w:t>乙</w:t></w:r></w:p>", "甲\t乙"},
      {"tab stops", "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"1\"/><w:tab w:val=\"left\" w:pos=\"2\"/></w:tabs></w:pPr>"
                    "<w:r><w:t>x</w:t></w:r></w:p>", "\t\tx"},
      {"break and cr", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t xml:space=\"preserve\"> c </w:t></w:r></w:p>",
       "a\nb\n c "},
      {"empty paragraph", "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>b</w:t></w:r></w:p>", "a\n\nb"},
      {"table of three cells", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>2</w:t></w:r></w:p></w:tc>"
                               "</w:tr><w:tr><w:tc><w:p><w:r><w:t>3</w:t></w:r></w:p></w:tc></w:tr></w:tbl>", "1\n2\n3"},
      {"text box inside a paragraph", "<w:p><w:r><w:t>out</w:t><w:pict><w:txbxContent><w:p><w:r><w:t>in</w:t></w:r></w:p>"
                                      "</w:txbxContent></w:pict><w:t>side</w:t></w:r></w:p>", "outinside\nin"},
      {"drawing paragraphs are not Word paragraphs", "<w:p><w:r><w:t>a</w:t></w:r><a:p><a:t>b</a:t></a:p></w:p>", "ab"},
      {"deleted text and field codes skipped", "<w:p><w:del><w:r><w:delText>x</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText>"
                                               "<w:t>y&amp;&lt;&#x4E2D;</w:t></w:r></w:p>", "y&<中"},
      {"another prefix for the namespace", "<v:p xmlns:v=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><v:t>q</v:t></v:p>", "q"},
      {"cdata and comments", "<w:p><w:r><w:t><![CDATA[<a>]]><!-- c -->b</w:t></w:r></w:p>", "<a>b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_docx(dir, c.body), c.text);
  }
}

TEST(ReadNameDocument, RefusesBrokenAndHostileWordFiles) {
  TempDir dir;
  const std::string broken(DOCUMENT_BROKEN);
  // Writes the bytes under a .docx name, so they get past the suffix test and reach the Word
  // reader.
  auto refused = [&](const std::string& bytes) {
    write_file(dir / "h.docx", bytes);
    return refusal(dir / "h.docx");
  };
  using testing::RawZipEntry;
  EXPECT_EQ(refused("not a zip"), broken);
  // A well-formed archive, but without word/document.xml.
  EXPECT_EQ(refused(testing::raw_zip({{.name = "word/other.xml", .data = "<a/>"}})), broken);
  // In turn: a mismatched end tag, an element left open, an attribute without its closing quote,
  // and a body closed early so that the fixture's own end tag has no partner.
  for (const std::string body : {"<w:p><w:r><w:t>a</w:r></w:p>", "<w:p>", "<w:p a=\"1></w:p>", "</w:body><w:p/>"})
    EXPECT_EQ(refused(testing::docx_bytes(body)), broken) << body;
  // The document element itself is complete; the second root after it is what makes the part
  // malformed.
  EXPECT_EQ(refused(testing::raw_zip(testing::word_members("<w:document><w:body/></w:document><x/>"))), broken);
  // Links, ".." and absolute names anywhere in the package.
  for (RawZipEntry extra : {testing::raw_zip_link("word/media/a.png", "/etc/passwd"),
                            RawZipEntry{.name = "../evil.xml", .data = "x"}, RawZipEntry{.name = "/abs.xml", .data = "x"}}) {
    // Built anew for each extra entry around a document that reads well, so the added entry alone
    // causes the refusal.
    auto members = testing::word_members(testing::word_document_xml("<w:p><w:r><w:t>a</w:t></w:r></w:p>"));
    members.push_back(extra);
    EXPECT_EQ(refused(testing::raw_zip(members)), broken) << extra.name;
  }
  // A directory that claims 1 KiB for a part that inflates past the limit.
  const std::string huge = testing::word_document_xml("<w:p><w:r><w:t>" + std::string(60u << 20, 'a') + "</w:t></w:r></w:p>");
  // The text is 60 << 20 = 62,914,560 bytes, above the limit of 52,428,800. The claimed 1024
  // passes a check of the declared size, so the refusal has to come while inflating, and it
  // carries the message for a broken file. The cases that follow expect the message about size
  // instead.
  EXPECT_EQ(refused(testing::raw_zip({{.name = "word/document.xml", .data = huge, .deflate = true, .declared_size = 1024}})),
            broken);
  // The declared size alone over the limit: the part is never inflated.
  EXPECT_EQ(refused(testing::raw_zip({{.name = "word/document.xml", .data = "<w:document/>", .deflate = true,
                                       .declared_size = 52428801}})),
            "Word文档内容过大");
  // An honest part over the limit.
  EXPECT_EQ(refused(testing::raw_zip({{.name = "word/document.xml", .data = huge, .deflate = true}})), "Word文档内容过大");
  // Nesting a million deep is walked without recursion.
  std::string deep;
  // All the start tags come first, then the text, then as many end tags, so the single letter sits
  // a million elements down.
  for (int i = 0; i < 1000000; ++i) deep += "<w:r>";
  deep += "<w:t>d</w:t>";
  for (int i = 0; i < 1000000; ++i) deep += "</w:r>";
  write_file(dir / "deep.docx", testing::docx_bytes("<w:p>" + deep + "</w:p>"));
  EXPECT_EQ(read_name_document(dir / "deep.docx"), "d");
  // A paragraph of many empty runs is read as the stream of its tags.
  std::string runs;
  // The name stands after the 200,000 empty runs, so a reader that gives up early would lose it.
  for (int i = 0; i < 200000; ++i) runs += "<w:r/>";
  write_file(dir / "runs.docx", testing::docx_bytes("<w:p>" + runs + "<w:r><w:t>名</w:t></w:r></w:p>"));
  EXPECT_EQ(read_name_document(dir / "runs.docx"), "名");
  // A text element is read whole, up to its own cap, which names the file.
  std::string children;
  while (children.size() <= MAX_WORD_TEXT_BYTES) children += "<x/>";
  // The element has a single letter of text; the rest is empty child elements. The cap therefore
  // has to count the bytes of the markup inside the element, not just its characters.
  write_file(dir / "text.docx", testing::docx_bytes("<w:p><w:r><w:t>a" + children + "</w:t></w:r></w:p>"));
  EXPECT_EQ(refusal(dir / "text.docx"), "“text.docx”中有一段文字超过 8MB，请拆分后导入");
  // Text over MAX_TEXT stops the walk.
  const std::string paragraph = "<w:p><w:r><w:t>" + std::string(1000, 'x') + "</w:t></w:r></w:p>";
  std::string body;
  // 2001 paragraphs of 1000 letters make 2,001,000 characters even before the line feeds between
  // them.
  for (int i = 0; i < 2001; ++i) body += paragraph;
  EXPECT_EQ(refused(testing::docx_bytes(body)), "文档文字过多，请拆分后导入");
}

// A stored ZIP of `entries` whose entry count takes the ZIP64 end records.
std::string zip64_archive(const std::vector<testing::RawZipEntry>& entries) {
  // raw_zip writes the ordinary end record, whose 16-bit entry count cannot hold more than 65,535.
  // Here that record is cut off and replaced by the ZIP64 record, its locator and a new ordinary
  // record. The members and the central directory keep their places, so the old offsets stay
  // valid.
  std::string bytes = testing::raw_zip(entries);
  // Reads a little-endian number by starting at its highest byte.
  auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The end record is 22 bytes long when the archive has no comment, which this relies on. The
  // size and the offset of the central directory stand at 12 and 16 within it.
  const std::size_t end = bytes.size() - 22;
  const std::uint64_t central_size = u32_at(end + 12), central_offset = u32_at(end + 16);
  bytes.resize(end);
  // Appends the lowest bytes of v, least significant first, as ZIP stores its numbers.
  auto put = [&](std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Taken before anything is appended, because the locator has to point at the start of the ZIP64
  // record.
  const std::uint64_t record = bytes.size();
  // The 44 is the length of the rest of the record: 56 bytes in all, less the 4 of the signature
  // and the 8 of this field.
  put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4);
  put(entries.size(), 8), put(entries.size(), 8), put(central_size, 8), put(central_offset, 8);
  put(0x07064b50, 4), put(0, 4), put(record, 8), put(1, 4);
  // Fields filled with ones tell a reader to take the real values from the ZIP64 record.
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(0xffff, 2), put(0xffff, 2), put(0xffffffff, 4), put(0xffffffff, 4);
  put(0, 2);
  return bytes;
}

TEST(ReadNameDocument, RefusesAPackageOfAHundredThousandEntries) {
  TempDir dir;
  std::vector<testing::RawZipEntry> entries =
      testing::word_members(testing::word_document_xml("<w:p><w:r><w:t>a</w:t></w:r></w:p>"));
  // word_members asks for deflate; the archive is to be a stored one.
  for (auto& e : entries) e.deflate = false;
  // Must be taken before the padding is added: it is 2, and shrinking the list to it later leaves
  // just the Word members.
  const std::size_t honest = entries.size();
  for (int i = 0; i < 100000; ++i) entries.push_back({.name = "e/" + std::to_string(i)});
  write_file(dir / "many.docx", zip64_archive(entries));
  EXPECT_EQ(refusal(dir / "many.docx"), DOCUMENT_BROKEN);
  // The same records around an honest package read, so the count alone refused it.
  entries.resize(honest);
  write_file(dir / "few.docx", zip64_archive(entries));
  EXPECT_EQ(read_name_document(dir / "few.docx"), "a");
}

// Packs the workbook and reads it back through the public entry point, overwriting the same file
// on each call.
std::string read_xlsx(const TempDir& dir, const WorkbookFixture& book) {
  write_file(dir / "b.xlsx", testing::xlsx_bytes(book));
  return read_name_document(dir / "b.xlsx");
}

// A cell's s attribute is a position in cellXfs, counted from 0, not a format id: s="2" leads to
// numFmtId 164. Format 165 has the letters of "day" in quotes and a colour in brackets; neither
// may make its numbers pass for dates.
const std::string STYLES =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd hh:mm:ss.000\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;0.00;[Red]0\"/></numFmts>"
    "<cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
    "<xf numFmtId=\"49\"/></cellXfs></styleSheet>";

TEST(ReadNameDocument, WorkbookCellsInOrderAsText) {
  TempDir dir;
  WorkbookFixture book;
  book.styles = STYLES;
  // The second string is made of two runs that join to "rich "; its phonetic part (rPh) must not
  // be added. The third is empty but still counts as a value.
  book.shared = {"<t>shared</t>", "<r><rPr><b/></rPr><t>ri</t></r><r><t xml:space=\"preserve\">ch </t></r><rPh><t>x</t></rPh>",
                 "<t></t>"};
  // Cells without a value, such as C1 and the formula E4, give no line, whereas H4 points to the
  // empty shared string and gives an empty one. The chart sheet adds nothing, and the hidden sheet
  // is read like the others.
  book.sheets = {
      {"一", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>10023</v></c><c r=\"C1\"/></row>"
             "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>12.0</v></c><c r=\"C2\"><v>1e-05</v></c>"
             "<c r=\"D2\"><v>1e+16</v></c><c r=\"E2\"><v>1.5E+14</v></c><c r=\"F2\"><v>-0.0</v></c><c><v>-007</v></c></row>"
             "<row r=\"4\"><c r=\"A4\" t=\"b\"><v>1</v></c><c r=\"B4\" t=\"b\"><v>0</v></c><c r=\"C4\" t=\"e\"><v>#N/A</v></c>"
             "<c r=\"D4\"><f>1+1</f><v>2</v></c><c r=\"E4\"><f>A1</f></c><c r=\"F4\" t=\"str\"><f>A1</f><v>txt</v></c>"
             "<c r=\"G4\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c><c r=\"H4\" t=\"s\"><v>2</v></c></row>"},
      {"chart", "", "", true},
      {"隐藏", "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45413</v></c><c r=\"B1\" s=\"2\"><v>45413.5000115741</v></c>"
               "<c r=\"C1\" s=\"3\"><v>45413</v></c><c r=\"D1\" s=\"4\"><v>7</v></c><c r=\"E1\" s=\"1\"><v>0.25</v></c>"
               "<c r=\"F1\" s=\"1\"><v>59</v></c><c r=\"G1\" s=\"1\"><v>61</v></c><c r=\"H1\" t=\"d\"><v>2024-05-01T08:30:00</v></c></row>",
       "hidden"},
  };
  // The day numbers trace as follows: 45413 is 2024-05-01, and its fraction .5000115741 is half a
  // day and one second, hence 12:00:01. A date cell of 0.25 has no day and shows just 06:00:00. 59
  // and 61 are neighbouring dates, because number 60 stands for a 29 February 1900 that did not
  // exist.
  const std::string expected =
      "shared\n10023\nrich \n12.0\n1e-05\n1e+16\n150000000000000.0\n-0.0\n-7\n"
      "True\nFalse\n#N/A\n2\ntxt\ninline\n\n"
      "2024-05-01 00:00:00\n2024-05-01 12:00:01\n45413\n7\n06:00:00\n1900-02-28 00:00:00\n1900-03-01 00:00:00\n"
      "2024-05-01 08:30:00";
  EXPECT_EQ(read_xlsx(dir, book), expected);
  // The same workbook with prefixed elements and the 1904 date system.
  book.prefix = "x:";
  // The remaining first sheet has no date cells, so the other date system must leave its text
  // unchanged. Its rows keep unprefixed names inside prefixed parents, and the reader has to
  // accept both.
  book.date1904 = true;
  book.styles.clear();
  book.sheets.resize(1);
  EXPECT_EQ(read_xlsx(dir, book), "shared\n10023\nrich \n12.0\n1e-05\n1e+16\n150000000000000.0\n-0.0\n-7\n"
                                  "True\nFalse\n#N/A\n2\ntxt\ninline\n");
}

TEST(ReadNameDocument, WorkbookLimits) {
  TempDir dir;
  // Makes one row for each cell, with no row numbers or cell references.
  auto cells = [](std::size_t count, std::size_t length) {
    std::string rows;
    for (std::size_t i = 0; i < count; ++i)
      rows += "<row><c t=\"inlineStr\"><is><t>" + std::string(length, 'x') + "</t></is></c></row>";
    return rows;
  };
  // One cell of exactly MAX_TEXT passes both tests.
  EXPECT_EQ(read_xlsx(dir, {.sheets = {{"s", cells(1, MAX_TEXT)}}}).size(), MAX_TEXT);
  // Two cells totalling MAX_TEXT pass the cell test; the line feed between them does not pass the whole text.
  write_file(dir / "two.xlsx", testing::xlsx_bytes({.sheets = {{"s", cells(2, MAX_TEXT / 2)}}}));
  EXPECT_EQ(refusal(dir / "two.xlsx"), "文档文字过多，请拆分后导入");
  // One letter more brings the cells themselves to MAX_TEXT + 1, so the cell test stops this file,
  // with a message of its own.
  write_file(dir / "over.xlsx", testing::xlsx_bytes({.sheets = {{"s", cells(2, MAX_TEXT / 2) + cells(1, 1)}}}));
  EXPECT_EQ(refusal(dir / "over.xlsx"), "表格文字过多，请拆分后导入");
  // A bomb: a tiny file whose sheet inflates to a quarter of a million rows,
  // their text a quarter over the whole text's cap, stops at the cap.
  std::string rows;
  const std::string row = "<row><c t=\"inlineStr\"><is><t>abcdefghij</t></is></c></row>";
  // Ten letters a row times MAX_TEXT / 10 * 5 / 4 rows comes to one and a quarter times MAX_TEXT.
  for (std::size_t i = 0; i < MAX_TEXT / 10 * 5 / 4; ++i) rows += row;
  write_file(dir / "bomb.xlsx", testing::xlsx_bytes({.sheets = {{"s", rows}}}));
  // Confirms that the file is small on disk, so its size could not have given it away.
  EXPECT_LT(fs::file_size(dir / "bomb.xlsx"), 1u << 20);
  EXPECT_EQ(refusal(dir / "bomb.xlsx"), "表格文字过多，请拆分后导入");
  // A sheet part larger than any XML part may be.
  auto members = testing::workbook_members({.sheets = {{"s", ""}}});
  // The sheet's real data stays tiny; the declared 65 MiB alone has to bring about the refusal.
  for (auto& m : members)
    if (m.name == "xl/worksheets/sheet1.xml") m.declared_size = 65u << 20;
  write_file(dir / "big.xlsx", testing::raw_zip(members));
  EXPECT_EQ(refusal(dir / "big.xlsx"), "表格内容过大，请拆分后导入");
}

TEST(ReadNameDocument, RefusesBrokenWorkbooks) {
  TempDir dir;
  struct Case {
    std::string name;
    WorkbookFixture book;
  };
  // Each workbook has one thing wrong, for instance index 5 into a table of one shared string, and
  // they all must end in the same general message.
  const std::vector<Case> cases = {
      {"unclosed row", {.sheets = {{"s", "<row><c><v>1</v></c>"}}}},
      {"mismatched cell", {.sheets = {{"s", "<row><c><v>1</x></c></row>"}}}},
      {"shared string out of range", {.sheets = {{"s", "<row><c t=\"s\"><v>5</v></c></row>"}}, .shared = {"<t>a</t>"}}},
      {"number that is no number", {.sheets = {{"s", "<row><c><v>12abc</v></c></row>"}}}},
      {"broken shared strings", {.sheets = {{"s", "<row><c t=\"s\"><v>0</v></c></row>"}}, .shared = {"<t>a</r>"}}},
  };
  for (const Case& c : cases) {
    write_file(dir / "b.xlsx", testing::xlsx_bytes(c.book));
    EXPECT_EQ(refusal(dir / "b.xlsx"), DOCUMENT_BROKEN) << c.name;
  }
  auto members = testing::workbook_members({.sheets = {{"s", ""}}});
  // Relies on workbook_members putting this entry second. Without it nothing leads from the
  // package to the workbook part.
  members.erase(members.begin() + 1);  // the package relationships
  write_file(dir / "b.xlsx", testing::raw_zip(members));
  EXPECT_EQ(refusal(dir / "b.xlsx"), DOCUMENT_BROKEN);
}

}  // namespace
}  // namespace kestrune::tools::documents
