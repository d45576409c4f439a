// Reading name documents at the size limit: a workbook of CELLS short cells
// and a Word file whose main part is WORD_BYTES of XML.
//   name_document_bench CELLS WORD_BYTES [--keep DIR]
// writes both documents (into DIR when given, for a side-by-side run of
// name_document_python.py), then reads each in a child process of its own and
// prints the wall time and the reading process's peak resident memory beside
// the document's inflated size.
//   name_document_bench --read FILE
// one read and nothing else, for timing the whole process (farm-bench).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_child.h"
#include "core/error.h"
#include "core/zip_writer.h"
#include "tools/documents/name_document.h"

namespace kestrune::bench::name_document_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

int read_once(const char* file) {
  const auto start = Clock::now();
  std::string outcome;
  try {
    const std::string text = tools::documents::read_name_document(file);
    outcome = fmt::format("read {} bytes of text", text.size());
  } catch (const Error& e) {
    outcome = "refused: " + e.message();
  }
  std::printf("  %s in %.0f ms, peak RSS %.1f MiB\n", outcome.c_str(), ms(start, Clock::now()), peak_mib());
  return 0;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two sheets share the cells so that each part stays under the per-part cap;
// every cell is a one-character shared string, ten to a row, so the cells
// total exactly CELLS characters.
std::uint64_t make_workbook(const fs::path& path, long cells) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  std::uint64_t inflated = 0;
  auto add = [&](const std::string& name, const std::string& data) {
    inflated += data.size();
    z.add(name, data);
  };
  const std::string type = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  add("[Content_Types].xml",
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + type + "sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + type + "worksheet+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"" + type + "worksheet+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + type + "sharedStrings+xml\"/></Types>");
  const std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  add("_rels/.rels", rels + "<Relationship Id=\"r1\" Type=\"" + rel +
                         "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  add("xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"" + rel + "\"><sheets><sheet name=\"a\" sheetId=\"1\" r:id=\"s1\"/>"
                         "<sheet name=\"b\" sheetId=\"2\" r:id=\"s2\"/></sheets></workbook>");
  add("xl/_rels/workbook.xml.rels",
      rels + "<Relationship Id=\"s1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"s2\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"ss\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  std::string sst = "<sst " + ns + ">";
  for (const char* s : {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"}) sst += std::string("<si><t>") + s + "</t></si>";
  add("xl/sharedStrings.xml", sst + "</sst>");
  const char* letters = "ABCDEFGHIJ";
  long left = cells;
  for (int sheet = 1; sheet <= 2; ++sheet) {
    long here = sheet == 1 ? cells / 2 : left;
    left -= here;
    std::string xml = "<worksheet " + ns + "><sheetData>";
    for (long row = 1; here > 0; ++row) {
      xml += fmt::format("<row r=\"{}\">", row);
      for (int c = 0; c < 10 && here > 0; ++c, --here)
        xml += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", letters[c], row, (row + c) % 10);
      xml += "</row>";
    }
    add(fmt::format("xl/worksheets/sheet{}.xml", sheet), xml + "</sheetData></worksheet>");
  }
  write(path, z.finish());
  return inflated;
}

// Paragraphs as Word writes them (revision ids, run properties), each holding
// one six-digit name, up to `bytes` of XML.
std::uint64_t make_word(const fs::path& path, long bytes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const std::string end = "</w:body></w:document>";
  for (long i = 0;; ++i) {
    const std::string p = fmt::format(
        "<w:p w:rsidR=\"00{:06X}\" w:rsidRDefault=\"00A1B2C3\"><w:pPr><w:rPr><w:rFonts w:hint=\"eastAsia\"/></w:rPr>"
        "</w:pPr><w:r><w:rPr><w:rFonts w:hint=\"eastAsia\"/><w:sz w:val=\"21\"/></w:rPr><w:t>{:06d}</w:t></w:r></w:p>",
        i % 0xFFFFFF, i % 1000000);
    if (static_cast<long>(xml.size() + p.size() + end.size()) > bytes) break;
    xml += p;
  }
  xml += end;
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  z.add("[Content_Types].xml", "<Types/>");
  z.add("word/document.xml", xml);
  write(path, z.finish());
  return xml.size();
}

void measure(const fs::path& file, std::uint64_t inflated) {
  const double wall = run_self({"--read", file.string()});
  std::printf("%s: %.1f MiB file, %.1f MiB inflated, %.0f ms wall for the reading process\n",
              file.filename().c_str(), static_cast<double>(fs::file_size(file)) / (1 << 20),
              static_cast<double>(inflated) / (1 << 20), wall);
}

}  // namespace

int name_document_bench_main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read") return read_once(argv[2]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: name_document_bench CELLS WORD_BYTES [--keep DIR] | --read FILE\n");
    return 2;
  }
  const long cells = std::atol(argv[1]), word_bytes = std::atol(argv[2]);
  const WorkDir work(argc, argv, "name_document_bench");
  const fs::path& dir = work.path;
  const std::uint64_t book = make_workbook(dir / "cells.xlsx", cells);
  const std::uint64_t word = make_word(dir / "names.docx", word_bytes);
  measure(dir / "cells.xlsx", book);
  measure(dir / "names.docx", word);
  work.done();
  return 0;
}

}  // namespace kestrune::bench::name_document_bench
