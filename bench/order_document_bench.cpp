// Reading custom-name order documents: a workbook of ROWS order rows, and a
// workbook of PICTURES floating pictures pasted into its product-picture
// column.
//   order_document_bench ROWS PICTURES [--keep DIR]
// writes both workbooks (into DIR when given, for a side-by-side run of
// order_document_python.py), then reads each in a child process of its own
// and prints the wall time and the reading process's peak resident memory.
//   order_document_bench --orders FILE | --pictures FILE DEST
// one read and nothing else, for timing the whole process (farm-bench).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_child.h"
#include "order_picture_parts.h"
#include "core/error.h"
#include "core/zip_writer.h"
#include "tools/custom_name/order_document.h"
#include "tools/custom_name/order_pictures.h"

namespace kestrune::bench::order_document_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

// The first argument picks the reader: "--orders" takes a file, anything else is read as pictures
// and also needs the destination in the third argument. An Error thrown by the reader becomes a
// "refused" outcome, which is still timed and printed, and the exit status stays 0. Any other
// exception type is not caught here.
int read_once(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  std::string outcome;
  try {
    if (args[0] == "--orders") {
      outcome = fmt::format("{} order rows", tools::custom_name_batch::read_orders(args[1]).size());
    } else {
      // One key can hold several pictures, so the list sizes are summed instead of counting the
      // keys.
      std::size_t files = 0;
      for (const auto& [key, list] : tools::custom_name_batch::document_images(args[1], args[2])) files += list.size();
      outcome = fmt::format("{} pictures saved", files);
    }
  } catch (const Error& e) {
    outcome = "refused: " + e.message();
  }
  std::printf("  %s in %.0f ms, peak RSS %.1f MiB\n", outcome.c_str(), ms(start, Clock::now()), peak_mib());
  return 0;
}

// MAIN is a complete xmlns attribute, while REL is a bare URI, because it serves both as the value
// of xmlns:r and as the prefix of relationship types such as REL + "/worksheet". RELS is an
// opening tag only, so whoever uses it must append the closing Relationships tag.
const std::string MAIN = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string RELS = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";

// Adds the parts both workbooks share and leaves the archive open, so a caller can add its own
// parts before or after and must call finish() itself.
void add_book(zip::MemoryWriter& z, const std::string& sheet_xml) {
  z.add("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                               "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/>"
                               "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                               "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                               "</Types>");
  z.add("_rels/.rels", RELS + "<Relationship Id=\"r1\" Type=\"" + REL + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // The r:id "s1" must equal the Id in the workbook's relationships part below, which leads to
  // sheet1.xml.
  z.add("xl/workbook.xml", "<workbook " + MAIN + " xmlns:r=\"" + REL + "\"><sheets><sheet name=\"订单\" sheetId=\"1\" r:id=\"s1\"/></sheets></workbook>");
  z.add("xl/_rels/workbook.xml.rels",
        RELS + "<Relationship Id=\"s1\" Type=\"" + REL + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
  z.add("xl/worksheets/sheet1.xml", sheet_xml);
}

// Inline strings keep the text in the cell, so the workbook needs no shared strings part. The text
// goes in unescaped and must not contain markup characters such as & or <.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// The header takes row 1, so the data runs from row 2 to rows + 1: with rows = 3 the sheet rows
// are 2, 3 and 4, with the numbers 100002 to 100004 in column A. A count of zero or less leaves
// only the header.
void make_orders(const fs::path& path, long rows) {
  std::string xml = "<worksheet " + MAIN + "><sheetData><row r=\"1\">" + inline_cell("A1", "SKU货号") +
                    inline_cell("B1", "文字内容") + inline_cell("C1", "定制ID") + inline_cell("D1", "备注") + "</row>";
  for (long r = 2; r <= rows + 1; ++r)
    xml += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c>{2}{3}{4}</row>", r, 100000 + r,
                       inline_cell(fmt::format("B{}", r), fmt::format("名字 {}", r)),
                       inline_cell(fmt::format("C{}", r), fmt::format("ID-{:07d}", r)),
                       inline_cell(fmt::format("D{}", r), "加急"));
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  add_book(z, xml + "</sheetData></worksheet>");
  std::ofstream(path, std::ios::binary) << z.finish();
}

// Each picture gets one data row, and three numberings have to agree: for i = 0 the sheet row is
// 2, the number in column A is 5000, and the relationship "p0" points to image0.png.
void make_pictures(const fs::path& path, int pictures) {
  std::string xml = "<worksheet " + MAIN + " xmlns:r=\"" + REL + "\"><sheetData><row r=\"1\">" +
                    inline_cell("A1", "SKU货号") + inline_cell("B1", "商品图") + "</row>";
  std::string drawing = drawing_start(REL);
  std::string drawing_rels = RELS;
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  for (int i = 0; i < pictures; ++i) {
    xml += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c></row>", i + 2, 5000 + i);
    // The anchor counts from 0, so column 1 is B, under the picture header, and row i + 1 is sheet
    // row i + 2, the one just written.
    drawing += picture_anchor(1, i + 1, i);
    drawing_rels += fmt::format("<Relationship Id=\"p{0}\" Type=\"{1}/image\" Target=\"../media/image{0}.png\"/>", i, REL);
    // Each PNG goes to the archive writer as it is made, while the sheet, drawing and relationship
    // texts grow alongside and are added after the loop.
    z.add(fmt::format("xl/media/image{}.png", i), order_picture(i));
  }
  // The sheet reaches its pictures through a chain: "d1" here, the sheet's relationships, the
  // drawing, then the drawing's relationships to the media files. A changed id or path in one of
  // them breaks the link.
  add_book(z, xml + "</sheetData><drawing r:id=\"d1\"/></worksheet>");
  z.add("xl/worksheets/_rels/sheet1.xml.rels",
        RELS + "<Relationship Id=\"d1\" Type=\"" + REL + "/drawing\" Target=\"../drawings/drawing1.xml\"/></Relationships>");
  z.add("xl/drawings/drawing1.xml", drawing + "</xdr:wsDr>");
  z.add("xl/drawings/_rels/drawing1.xml.rels", drawing_rels + "</Relationships>");
  std::ofstream(path, std::ios::binary) << z.finish();
}

// The arguments are passed unchanged to the child, so args[1] must be the workbook, whose name and
// size are printed here. The wall time covers the whole child process, whereas the child's own
// line times only the read.
void measure(const std::vector<std::string>& args) {
  const double wall = run_self(args);
  std::printf("%s: %.1f MiB file, %.0f ms wall for the reading process\n", fs::path(args[1]).filename().c_str(),
              static_cast<double>(fs::file_size(args[1])) / (1 << 20), wall);
}

}  // namespace

// The single-read forms are tested first, because "--orders FILE" has the same argument count as
// "ROWS PICTURES".
int order_document_bench_main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--orders") return read_once({argv[1], argv[2]});
  if (argc == 4 && std::string(argv[1]) == "--pictures") return read_once({argv[1], argv[2], argv[3]});
  if (argc < 3) {
    std::fprintf(stderr, "usage: order_document_bench ROWS PICTURES [--keep DIR] | --orders FILE | --pictures FILE DEST\n");
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int pictures = std::atoi(argv[2]);
  const WorkDir work(argc, argv, "order_document_bench");
  const fs::path& dir = work.path;
  make_orders(dir / "orders.xlsx", rows);
  make_pictures(dir / "pictures.xlsx", pictures);
  measure({"--orders", (dir / "orders.xlsx").string()});
  // A kept folder may still hold the pictures of an earlier run; removing them lets each run start
  // without a destination folder. Nothing happens if it does not exist.
  fs::remove_all(dir / "saved");
  measure({"--pictures", (dir / "pictures.xlsx").string(), (dir / "saved").string()});
  work.done();
  return 0;
}

}  // namespace kestrune::bench::order_document_bench
