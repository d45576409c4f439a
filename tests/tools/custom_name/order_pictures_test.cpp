// The pictures of an order workbook: which pictures belong to which row of the
// product-picture column, what is skipped, what refuses the whole workbook,
// and what lands in the destination folder.
#include <gtest/gtest.h>

#include <random>

#include "core/error.h"
#include "support/png_chunks.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "tools/custom_name/order_pictures.h"
#include "tools/custom_name/order_workbook_fixture.h"
#include "tools/documents/package_reader.h"
#include "tools/documents/xlsx_cells.h"

namespace kestrune::tools::custom_name_batch {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using testing::RawZipEntry;

// A PNG whose header announces the size; its pixels are never read.
std::string png(std::uint32_t width, std::uint32_t height) {
  // The image data is cut to one filter byte and at most four RGB pixels, 13 bytes in all,
  // whatever size the header gives. That keeps even a picture announced as 10000 by 8000 tiny on
  // disk.
  return testing::png_file(width, height, testing::deflate_bytes(std::string(1 + 3 * std::min<std::uint32_t>(width, 4), '\0'), 15));
}

// Takes a callable so that a test can wrap the whole call with its arguments. Just Error is turned
// into text; another exception escapes and fails the test.
std::string refusal_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no refusal)";
}

// "sheet!row name name" per key, names relative to the folder.
std::vector<std::string> summary(const PictureMap& map, const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& [key, files] : map) {
    std::string line = key.first + "!" + std::to_string(key.second);
    for (const fs::path& f : files) {
      // The summary shows file names alone, so a picture saved in some other folder would go
      // unnoticed without this check.
      EXPECT_EQ(f.parent_path(), folder);
      line += " " + f.filename().string();
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. A folder that does not exist makes the iterator throw, which means a caller also
  // relies on the folder being there.
  std::sort(out.begin(), out.end());
  return out;
}

// The heading has a blank and a U+3000 between its characters and must still be recognised as 商品图.
// It stands in column C, which the anchors below give as zero-based column 2.
const std::string PICTURES_HEAD = "<row r=\"1\">" + is("A1", "SKU货号") + is("C1", "商 品\u3000图") + "</row>";

// Floating pictures in column C of sheet "S" with these anchors, their
// drawing relationships and media.
std::vector<RawZipEntry> floating(const std::string& anchors, const std::string& drawing_rels,
                                  std::vector<RawZipEntry> media, const std::string& cells = PICTURES_HEAD) {
  // Builds the chain a floating picture is found through: the sheet names rD, rD leads to
  // drawing1.xml, and the ids used in that drawing lead through its own relationships to the media
  // parts. media is taken by value because the two drawing parts are added to it before it is
  // handed on.
  media.push_back({.name = "xl/drawings/drawing1.xml", .data = drawing(anchors)});
  media.push_back({.name = "xl/drawings/_rels/drawing1.xml.rels", .data = drawing_rels});
  return book({{.name = "S", .cells = cells, .after = "<drawing r:id=\"rD\"/>",
                .rels = rels({{"rD", "../drawings/drawing1.xml"}})}},
              std::move(media));
}

TEST(DocumentImages, FloatingPictures) {
  const std::string p = png(4, 3);
  struct Case {
    const char* name;
    std::vector<RawZipEntry> members;
    std::vector<std::string> expected;
  };
  // Anchors count rows from zero and results from one, so row 3 of the first anchor becomes S!4.
  // The number in front of the underscore runs over the saved pictures in drawing order, which is
  // why row 4 holds 0_4 and row 3 holds 1_3. A skipped picture uses up no number: after two
  // skipped ones the third is still 0_4.
  const std::vector<Case> cases = {
      {"oneCell and twoCell anchors, '../' and '/' targets, external skipped",
       floating(anchor("oneCellAnchor", 2, 3, pic("r1")) + anchor("twoCellAnchor", 2, 2, pic("r2")) +
                    anchor("twoCellAnchor", 2, 5, pic("rX")) + anchor("twoCellAnchor", 1, 6, pic("r1")) +
                    anchor("absoluteAnchor", 2, 7, pic("r1")),
                rels({{"r1", "../media/image3.jpeg"}, {"r2", "/xl/media/b.png"}},
                     "<Relationship Id=\"rX\" Type=\"x\" Target=\"http://127.0.0.1:1/x.png\" TargetMode=\"External\"/>"),
                {{.name = "xl/media/image3.jpeg", .data = p}, {.name = "xl/media/b.png", .data = p}}),
       {"S!3 1_3.png", "S!4 0_4.jpeg"}},
      {"a group of two pictures and two pictures in one cell",
       floating(anchor("twoCellAnchor", 2, 1, "<xdr:grpSp>" + pic("r1") + pic("r2") + "</xdr:grpSp>") +
                    anchor("oneCellAnchor", 2, 1, pic("r1")),
                rels({{"r1", "../media/a.png"}, {"r2", "../media/b.gif.."}}),
                {{.name = "xl/media/a.png", .data = p}, {.name = "xl/media/b.gif..", .data = p}}),
       {"S!2 0_2.png 1_2 2_2.png"}},
      {"missing media and a member over 40 MiB skipped",
       floating(anchor("oneCellAnchor", 2, 1, pic("r1")) + anchor("oneCellAnchor", 2, 2, pic("r2")) +
                    anchor("oneCellAnchor", 2, 3, pic("r3")),
                rels({{"r1", "../media/none.png"}, {"r2", "../media/big.png"}, {"r3", "../media/edge.png"}}),
                {{.name = "xl/media/big.png", .data = p + std::string(MAX_PICTURE_PART + 1 - p.size(), '\0'), .deflate = true},
                 {.name = "xl/media/edge.png", .data = p + std::string(MAX_PICTURE_PART - p.size(), '\0'), .deflate = true}}),
       {"S!4 0_4.png"}},
      {"the last heading-like cell decides the column",
       floating(anchor("oneCellAnchor", 2, 1, pic("r1")) + anchor("oneCellAnchor", 4, 8, pic("r1")),
                rels({{"r1", "../media/a.png"}}), {{.name = "xl/media/a.png", .data = p}},
                PICTURES_HEAD + "<row r=\"9\">" + is("E9", "主图") + "</row>"),
       {"S!9 0_9.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempDir dir;
    // The suffix is in upper case here, so each case also depends on its being matched without
    // regard to case.
    testing::write_raw_zip(dir / "o.XLSX", c.members);
    // Neither of the two folder levels exists yet; document_images has to create both.
    const fs::path out = dir / "pics" / "new";
    EXPECT_EQ(summary(document_images(dir / "o.XLSX", out), out), c.expected);
  }
}

TEST(DocumentImages, CellPicturesOfWpsAndExcel) {
  const std::string p = png(2, 2);
  // The picture needs a name for the DISPIMG formula to refer to, so its opening is written out
  // here. substr(9) then drops the nine characters of the opening xdr:pic element from the
  // helper's text, which would otherwise appear twice.
  const std::string cell_images =
      "<etc:cellImages xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\" "
      "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" + REL + "\">"
      "<etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"1\" name=\"ID_A\"/></xdr:nvPicPr>" + pic("w1").substr(9) +
      "</etc:cellImage></etc:cellImages>";
  // vm counts from one and the indexes behind it count from zero. The two future entries point
  // crosswise, the first to rich value 1 and the second to rich value 0, so code that skipped this
  // step would pick the wrong value.
  const std::string metadata =
      "<metadata xmlns=\"" + MAIN + "\" xmlns:xlrd=\"http://schemas.microsoft.com/office/spreadsheetml/2017/richdata\">"
      "<futureMetadata name=\"XLRICHVALUE\" count=\"2\"><bk><extLst><ext><xlrd:rvb i=\"1\"/></ext></extLst></bk>"
      "<bk><extLst><ext><xlrd:rvb i=\"0\"/></ext></extLst></bk></futureMetadata>"
      "<valueMetadata count=\"3\"><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc t=\"1\" v=\"1\"/></bk><bk><rc t=\"1\" v=\"9\"/></bk>"
      "</valueMetadata></metadata>";
  const std::string rich_values =
      "<rvData xmlns=\"http://schemas.microsoft.com/office/spreadsheetml/2017/richdata\">"
      "<rv s=\"0\"><v>x1</v><v>5</v></rv><rv s=\"0\"><v>0</v><v>5</v></rv></rvData>";
  const std::string rich_rels = "<richValueRels xmlns=\"http://schemas.microsoft.com/office/spreadsheetml/2022/richvaluerel\" "
                                "xmlns:r=\"" + REL + "\"><rel r:id=\"q1\"/></richValueRels>";
  // The sheet binds the main namespace to the prefix "x": its cells are
  // found through that binding.
  const std::string cells = "<x:row r=\"1\"><x:c r=\"B1\" t=\"s\"><x:v>0</x:v></x:c></x:row>"
                            "<x:row r=\"4\"><x:c r=\"B4\" vm=\"1\"><x:f>_xlfn.dispimg( \"ID_A\",1)</x:f><x:v>#VALUE!</x:v></x:c>"
                            "<x:c r=\"C4\" vm=\"1\"><x:f>DISPIMG(\"ID_A\",1)</x:f></x:c></x:row>"
                            "<x:row r=\"5\"><x:c r=\"B5\" vm=\"2\"/><x:c r=\"B6\" vm=\"3\"/><x:c r=\"B7\" vm=\"0\"/>"
                            "<x:c r=\"B8\"><x:f>DISPIMG(\"NOPE\",1)</x:f></x:c></x:row>";
  // The heading is split over two text runs, 产品 and 图, and is recognised only once they are
  // joined. It stands in B1, so C4, which has the same formula and the same vm, adds no picture.
  std::vector<RawZipEntry> members = book(
      {{.name = "订单", .cells = ""}},
      {{.name = "xl/sharedStrings.xml", .data = "<sst xmlns=\"" + MAIN + "\"><si><r><t>产品</t></r><r><t>图</t></r></si></sst>"},
       {.name = "xl/cellimages.xml", .data = cell_images},
       {.name = "xl/_rels/cellimages.xml.rels", .data = rels({{"w1", "media/wps.png"}})},
       {.name = "xl/metadata.xml", .data = metadata},
       {.name = "xl/richData/rdrichvalue.xml", .data = rich_values},
       {.name = "xl/richData/richValueRel.xml", .data = rich_rels},
       {.name = "xl/richData/_rels/richValueRel.xml.rels", .data = rels({{"q1", "../media/rich.png"}})},
       {.name = "xl/media/wps.png", .data = p},
       {.name = "xl/media/rich.png", .data = p}});
  // Replaces the finished sheet part with one that uses the prefix, leaving the other parts of the
  // package as they were built.
  for (RawZipEntry& e : members)
    if (e.name == "xl/worksheets/sheet1.xml")
      e.data = "<x:worksheet xmlns:x=\"" + MAIN + "\"><x:sheetData>" + cells + "</x:sheetData></x:worksheet>";
  kestrune::testing::TempDir dir;
  testing::write_raw_zip(dir / "o.xlsm", members);
  // A file already in the destination must survive, and it also shows that an existing folder is
  // accepted.
  kestrune::testing::write_file(dir / "out" / "already.txt", "x");
  // vm 1 -> metadata 0 -> future 0 -> rich value 1 -> relation 0; vm 2 -> rich
  // value 0, whose first v is no number; vm 3 and 0 lead out of range.
  EXPECT_EQ(summary(document_images(dir / "o.xlsm", dir / "out"), dir / "out"),
            (std::vector<std::string>{"订单!4 1_4.png 2_4.png"}));
  // B4 carries a DISPIMG formula and a vm value, so one cell gives two pictures. The numbers start
  // at 1 here, while those of floating pictures start at 0.
  EXPECT_EQ(folder_names(dir / "out"), (std::vector<std::string>{"1_4.png", "2_4.png", "already.txt"}));
}

TEST(DocumentImages, Refusals) {
  const std::string small = png(2, 2);
  // A workbook with one floating picture at row 2. declared sets the size the zip directory states
  // for the picture, which lets a case make it differ from the real one.
  const auto one_picture = [](const std::string& bytes, const std::string& name = "../media/a.png",
                              std::optional<std::uint32_t> declared = std::nullopt) {
    return floating(anchor("oneCellAnchor", 2, 1, pic("r1")), rels({{"r1", name}}),
                    {{.name = "xl/media/a.png", .data = bytes, .deflate = true, .declared_size = declared}});
  };
  const std::string big(documents::MAX_CELL_BYTES, 'x');
  // The texts are kept in variables because a case holds its refusal as a string_view; a view of a
  // temporary string would dangle by the time the loop reads it.
  const std::string wide_row = documents::row_too_long("o.xlsx", 2);
  const std::string large_item = documents::item_too_large("o.xlsx");
  const std::string many_items = documents::too_many_items("o.xlsx");
  struct Case {
    const char* name;
    std::string file;
    std::vector<RawZipEntry> members;
    std::string_view refusal;
    std::vector<std::string> left;  // what the destination holds afterwards
  };
  // 10000 by 8000 is exactly 80,000,000 pixels and passes; one more column makes 80,008,000 and is
  // refused. A refusal does not undo what was saved before it: the two-sheet case keeps 0_2.png
  // from the first sheet although the second one fails.
  const std::vector<Case> cases = {
      {"exactly 80 megapixels passes", "o.xlsx", one_picture(png(10000, 8000)), "(no refusal)", {"0_2.png"}},
      {"one column more fails", "o.xlsx", one_picture(png(10001, 8000)), PICTURE_TOO_LARGE, {}},
      {"not a picture", "o.xlsx", one_picture("GIF89a-not-really"), PICTURE_UNREADABLE, {}},
      {"directory understates the size", "o.xlsx", one_picture(small + std::string(MAX_PICTURE_PART, 'x'), "../media/a.png", 100),
       ORDER_PACKAGE_BROKEN, {}},
      {"second sheet without the column keeps the first's pictures", "o.xlsx",
       [&] {
         // Starts from the one-picture workbook and swaps in the workbook part and its
         // relationships from a two-sheet book. Sheet 1 is not swapped, so it keeps its drawing
         // and its picture.
         auto m = one_picture(small);
         auto extra = book({{.name = "S"}, {.name = "T", .cells = "<row r=\"1\">" + is("A1", "图") + "</row>"}});
         for (auto& e : extra)
           if (e.name == "xl/workbook.xml" || e.name == "xl/_rels/workbook.xml.rels" || e.name == "xl/worksheets/sheet2.xml")
             for (auto& k : m)
               if (k.name == e.name) k.data = e.data;
         // Sheet 2 has no counterpart in m that could be overwritten, so the part is added.
         m.push_back(*std::find_if(extra.begin(), extra.end(), [](auto& e) { return e.name == "xl/worksheets/sheet2.xml"; }));
         return m;
       }(),
       PICTURE_COLUMN_MISSING, {"0_2.png"}},
      {"a row of more cells than a spreadsheet has columns", "o.xlsx",
       floating(anchor("oneCellAnchor", 2, 1, pic("r1")), rels({{"r1", "../media/a.png"}}),
                {{.name = "xl/media/a.png", .data = small}}, PICTURES_HEAD + "<row r=\"2\">" + [] {
                  std::string cells;
                  // The loop includes the limit itself and so writes one cell too many. All the
                  // cells name A2, which shows that cells are counted and not distinct columns.
                  for (std::size_t i = 0; i <= documents::MAX_ROW_CELLS; ++i) cells += "<c r=\"A2\"/>";
                  return cells;
                }() + "</row>"),
       wide_row, {}},
      {"a cell above 4 MB", "o.xlsx",
       floating(anchor("oneCellAnchor", 2, 1, pic("r1")), rels({{"r1", "../media/a.png"}}),
                {{.name = "xl/media/a.png", .data = small}}, PICTURES_HEAD + "<row r=\"2\">" + is("A2", big) + "</row>"),
       large_item, {}},
      {"a shared string above 4 MB", "o.xlsx",
       [&] {
         auto m = one_picture(small);
         m.push_back({.name = "xl/sharedStrings.xml", .data = "<sst><si><t>" + big + "</t></si></sst>", .deflate = true});
         return m;
       }(),
       large_item, {}},
      {"a drawing of more than a million items", "o.xlsx",
       floating(anchor("oneCellAnchor", 2, 1, pic("r1") + [] {
                  std::string pad;
                  // The padding alone reaches the limit, and the elements of the anchor around it
                  // take the drawing over it.
                  for (std::size_t i = 0; i < documents::MAX_XML_ITEMS; ++i) pad += "<a:x/>";
                  return pad;
                }()),
                rels({{"r1", "../media/a.png"}}), {{.name = "xl/media/a.png", .data = small}}),
       many_items, {}},
      {"not a zip", "o.xlsx", {}, ORDER_PACKAGE_BROKEN, {}},
      {"csv", "o.csv", one_picture(small), PICTURES_NEED_WORKBOOK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempDir dir;
    // A case without members stands for a file that is no archive at all, so plain text is written
    // in place of a zip.
    if (c.members.empty())
      kestrune::testing::write_file(dir / c.file, "PK no zip");
    else
      testing::write_raw_zip(dir / c.file, c.members);
    const fs::path out = dir / "out";
    EXPECT_EQ(refusal_of([&] { document_images(dir / c.file, out); }), c.refusal);
    // A file of the wrong kind is refused before the destination is created. For the other
    // refusals the folder must exist, even when it stays empty.
    if (c.refusal == PICTURES_NEED_WORKBOOK)
      EXPECT_FALSE(fs::exists(out));
    else
      EXPECT_EQ(folder_names(out), c.left);
  }
}

TEST(DocumentImages, ArchiveExtensionsNeverShapeThePath) {
  const std::string p = png(2, 2);
  // In each name the part after the last dot is no usable extension: it holds a slash or a line
  // break, is too long, or belongs to a name that is nothing but a suffix. Copying it unchecked
  // would let the archive decide part of the path on disk.
  for (const std::string& name : {std::string("xl/media/a../x"), std::string("xl/media/a.png\n"),
                                  std::string("xl/media/a.toolong"), std::string("xl/media/.png")}) {
    SCOPED_TRACE(name);
    kestrune::testing::TempDir dir;
    testing::write_raw_zip(dir / "o.xlsx", floating(anchor("oneCellAnchor", 2, 1, pic("r1")), rels({{"r1", "/" + name}}),
                                                    {{.name = name, .data = p}}));
    // The capped reader may refuse such a member name outright; if it does
    // not, the picture is saved without an extension.
    const std::string refusal = refusal_of([&] { document_images(dir / "o.xlsx", dir / "out"); });
    // Both outcomes are accepted, but each is pinned: either the picture is saved under its plain
    // number and row, or the package is refused with the one sentence for broken archives.
    if (refusal == "(no refusal)")
      EXPECT_EQ(folder_names(dir / "out"), std::vector<std::string>{"0_2"});
    else
      EXPECT_EQ(refusal, ORDER_PACKAGE_BROKEN);
  }
}

// Seeded byte and text mutations of the fixtures: each ends in a picture map
// or a sentence, and the folder holds only what the map names.
TEST(DocumentImages, MutatedPackagesEndInPicturesOrASentence) {
  const std::string p = png(3, 3);
  const std::vector<std::vector<RawZipEntry>> seeds = {
      floating(anchor("twoCellAnchor", 2, 1, "<xdr:grpSp>" + pic("r1") + pic("r2") + "</xdr:grpSp>"),
               rels({{"r1", "../media/a.png"}, {"r2", "/xl/media/b.png"}}),
               {{.name = "xl/media/a.png", .data = p}, {.name = "xl/media/b.png", .data = p}}),
  };
  // The seed is fixed and the sequence of mt19937 is set by the C++ standard, so a failing round
  // comes back with the same mutations on the next run.
  std::mt19937 rng(73);
  // Aimed at the places where the XML and its references can break: quotes and brackets, prefixes,
  // parent paths, a negative and an overlong number, a NUL reference. The empty token deletes
  // text.
  const std::vector<std::string> tokens = {"\"", "<", ">", "/", "9", "-1", "r:", "x:", "..", "&#0;", "99999999999999999999", ""};
  int outcomes[2] = {0, 0};
  for (int round = 0; round < 300; ++round) {
    // The members are copied, so the mutations of one round do not pile up in the next.
    std::vector<RawZipEntry> members = seeds[round % seeds.size()];
    RawZipEntry& target = members[rng() % members.size()];
    // Makes one to three changes to a single member. The check for empty data has to come first,
    // because a deletion can use up the last byte and the remainder by a size of zero is
    // undefined.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !target.data.empty(); ++k) {
      const std::size_t at = rng() % target.data.size();
      if (rng() % 2)
        target.data[at] = static_cast<char>(rng());
      else
        target.data.replace(at, rng() % 4, tokens[rng() % tokens.size()]);
    }
    kestrune::testing::TempDir dir;
    std::string bytes = testing::raw_zip(members);
    // In every fifth round a byte of the finished archive is overwritten as well, which can also
    // hit the zip structure around the members.
    if (round % 5 == 0) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    kestrune::testing::write_file(dir / "o.xlsx", bytes);
    try {
      const PictureMap map = document_images(dir / "o.xlsx", dir / "out");
      std::size_t files = 0;
      for (const auto& [key, list] : map) files += list.size();
      // Equal counts mean that no file was left behind that the map does not name, for example
      // from a picture given up halfway.
      EXPECT_EQ(folder_names(dir / "out").size(), files);
      ++outcomes[0];
    } catch (const Error& e) {
      EXPECT_FALSE(e.message().empty());
      for (const std::string& n : folder_names(dir / "out")) EXPECT_EQ(n.find('/'), std::string::npos);
      ++outcomes[1];
    }
  }
  // Both endings have to occur at least once. If each round were refused, or none, the mutations
  // would be too rough or too mild to exercise both paths.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
