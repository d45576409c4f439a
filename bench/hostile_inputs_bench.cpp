// Readers of outside data against hostile inputs and against valid files of
// their largest real size: order workbooks and CSV files, name documents,
// order pictures and title replies. Each case is read in a child process of
// its own (address space capped at 3 GiB, ended after LIMIT seconds), which
// prints its time and peak resident memory.
//   hostile_inputs_bench SCALE [LIMIT]
// divides every size by SCALE (1 for the real figures). A hostile case over
// 2 s or 256 MiB fails the run, unless it is a smoke run; a reader that dies
// or is ended fails any run. A smoke run reads all its cases in one child.
//   hostile_inputs_bench --read KIND FILE
// one read and nothing else;
//   hostile_inputs_bench --read-list LIST
// the reads of LIST (lines of KIND, a tab and FILE) one after another.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_child.h"
#include "order_picture_parts.h"
#include "smoke.h"
#include "core/error.h"
#include "core/zip_writer.h"
#include "titles/engine/title_writer.h"
#include "tools/custom_name/order_document.h"
#include "tools/custom_name/order_pictures.h"
#include "tools/documents/name_document.h"
#include "tools/fileops/batch_convert.h"
#include "tools/hostile_inputs.h"
#include "imaging/upload_copy.h"

namespace kestrune::bench::hostile_inputs_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

// A hostile case that goes over the time limit or its memory limit is marked in the table. The
// third figure takes the place of the second for the kinds that decode a picture file (upload,
// title_photo and the batch_ kinds); the pictures kind, which takes pictures out of a workbook,
// stays at 256.
constexpr double HOSTILE_MS = 2000;
constexpr double HOSTILE_MIB = 256;
constexpr double PICTURE_MIB = 512;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a child
// started afterwards finds the whole file.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs one reader in the child and prints one line for read_in_child to parse. Exceptions derived
// from std::exception become the outcome text, so a refusal still counts as an answer with a time
// and a peak. A kind that matches no branch, such as reply, goes to the JSON reader at the end.
int read_once(const std::string& kind, const fs::path& file) {
  const auto start = Clock::now();
  std::string outcome;
  try {
    if (kind == "orders") {
      outcome = fmt::format("{} rows", tools::custom_name_batch::read_orders(file).size());
    } else if (kind == "names") {
      outcome = fmt::format("{} bytes of text", tools::documents::read_name_document(file).size());
    } else if (kind == "pictures") {
      // The process id gives the saved pictures a folder of their own beside the input. It is
      // removed before the clock is read, so the removal is part of the time.
      const fs::path dest = file.parent_path() / fmt::format("saved_{}", getpid());
      std::size_t files = 0;
      for (const auto& [key, list] : tools::custom_name_batch::document_images(file, dest)) files += list.size();
      fs::remove_all(dest);
      outcome = fmt::format("{} pictures", files);
    } else if (kind == "upload") {
      outcome = upload_copy_or_refuse(file, file.parent_path() / fmt::format("upload_{}", getpid()), 1).filename().string();
    } else if (kind == "title_photo") {
      outcome = fmt::format("{} bytes", titles::compress_image_for_model(file, 1 << 20).second.size());
    } else if (kind.starts_with("batch_")) {
      // batch_<mode>_<format>
      const std::string mode = kind.substr(6, kind.rfind('_') - 6), format = kind.substr(kind.rfind('_') + 1);
      // For batch_format_JPG the last underscore is at 12, so the mode is the 6 characters from 6,
      // "format", and the rest is "JPG". The format part is used by the format mode alone; in
      // batch_resize_JPG and batch_circle_PNG it changes nothing but the name of the case.
      tools::Conversion conversion;
      if (mode == "circle") conversion.circle = true;
      if (mode == "resize") conversion.size = tools::ResizeSettings{"按百分比", 0, 0, 50, true};
      if (mode == "format") conversion.format = tools::output_format_named(format).value();
      const fs::path out = file.parent_path() / fmt::format("batch_{}", getpid());
      fs::create_directories(out);
      outcome = tools::convert_batch_file(file, out, conversion).filename().string();
      fs::remove_all(out);
    } else {
      // The file is loaded inside the timed part, so the figures cover reading it as well as
      // finding the JSON in it.
      outcome = fmt::format("{} members", titles::extract_json(slurp(file)).size());
    }
  } catch (const Error& e) {
    outcome = "refused: " + e.message();
  } catch (const std::bad_alloc&) {
    // The cap on the address space makes an oversized allocation fail inside the child, and it
    // ends here as an outcome instead of using up the machine's memory.
    outcome = "out of memory";
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
  }
  // The two tabs are what read_in_child splits on: a line of 12, 85.3 and "200 rows" becomes a
  // wall time of 12 ms, a peak of 85.3 MiB and that text. There is one line per case, in the order
  // of the cases.
  std::printf("%.0f\t%.1f\t%s\n", ms(start, Clock::now()), peak_mib(), outcome.c_str());
  return 0;
}

// --- inputs ------------------------------------------------------------------

const std::string MAIN = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
// Serves twice: as the namespace behind the r: prefix and, with a suffix such as /worksheet, as
// the type of a relationship.
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// An opening tag only; whoever starts a relationships part with it has to append the closing tag.
const std::string RELS = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";

// The text goes into the XML as it stands, so it must hold no markup characters. An inline string
// needs no shared string table, which lets most of the workbooks do without one.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A one-sheet workbook; `more` adds members (shared strings, drawings, media).
void write_book(const fs::path& path, const std::string& sheet_data, const std::string& after = "",
                const std::vector<std::pair<std::string, std::string>>& more = {}) {
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  z.add("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  z.add("_rels/.rels", RELS + "<Relationship Id=\"r1\" Type=\"" + REL + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  z.add("xl/workbook.xml", "<workbook " + MAIN + " xmlns:r=\"" + REL + "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"s1\"/></sheets></workbook>");
  std::string book_rels = RELS + "<Relationship Id=\"s1\" Type=\"" + REL + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  // The workbook names the shared string table only when `more` brings one. Other extra members
  // get no relationship here, so a caller that adds a drawing also supplies the sheet's own
  // relationships part.
  for (const auto& [name, data] : more)
    if (name == "xl/sharedStrings.xml")
      book_rels += "<Relationship Id=\"ss\" Type=\"" + REL + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  z.add("xl/_rels/workbook.xml.rels", book_rels + "</Relationships>");
  // `after` follows the cell data, where the sheet format expects elements such as a drawing. The
  // r: prefix declared on the root is what makes an r:id in it valid.
  z.add("xl/worksheets/sheet1.xml",
        "<worksheet " + MAIN + " xmlns:r=\"" + REL + "\"><sheetData>" + sheet_data + "</sheetData>" + after + "</worksheet>");
  for (const auto& [name, data] : more) z.add(name, data);
  write(path, z.finish());
}

// Takes up row 1, so the generators that use it put their data from row 2 on.
std::string header_row() {
  return "<row r=\"1\">" + inline_cell("A1", "SKU货号") + inline_cell("B1", "文字内容") + inline_cell("C1", "定制ID") +
         inline_cell("D1", "商品图") + "</row>";
}

// The letters AJRNIN stand for column 16777216, which is 1024 times the 16384 columns a real sheet
// can have. A reader that fills each row up to its last cell would make over three billion cells
// out of 200.
void far_right(const fs::path& path, long rows) {
  std::string xml = header_row();
  for (long r = 2; r <= rows + 1; ++r) xml += fmt::format("<row r=\"{0}\">{1}</row>", r, inline_cell(fmt::format("AJRNIN{}", r), "x"));
  write_book(path, xml);
}

void one_row(const fs::path& path, long cells) {
  std::string xml = header_row() + "<row r=\"2\">";
  // Each empty cell is four characters, so ten million of them make 40 MB of XML; reserving it up
  // front keeps the string from growing by repeated copies.
  xml.reserve(xml.size() + static_cast<std::size_t>(cells) * 4 + 16);
  for (long i = 0; i < cells; ++i) xml += "<c/>";
  write_book(path, xml + "</row>");
}

// No cell refers to the table, since the headings are inline strings. The case therefore weighs
// the loading of the table alone: ten million entries of five bytes, 50 MB of XML.
void empty_strings(const fs::path& path, long strings) {
  std::string sst = "<sst " + MAIN + ">";
  for (long i = 0; i < strings; ++i) sst += "<si/>";
  write_book(path, header_row(), "", {{"xl/sharedStrings.xml", sst + "</sst>"}});
}

// One shared string of `bytes` (at most nearly 4 MiB) named by every cell of a row.
void named_string(const fs::path& path, long cells, std::size_t bytes) {
  std::string xml = header_row() + "<row r=\"2\">";
  // The cells carry no reference, so their columns follow from their order, and each points at
  // entry 0 of the table.
  for (long i = 0; i < cells; ++i) xml += "<c t=\"s\"><v>0</v></c>";
  // The string is cut to 64 bytes under 4 MiB. At full size 16384 cells name it, so a reader that
  // copied it into each cell would need about 64 GiB.
  write_book(path, xml + "</row>", "",
             {{"xl/sharedStrings.xml", "<sst " + MAIN + "><si><t>" + std::string(std::min(bytes, (std::size_t{4} << 20) - 64), 'y') + "</t></si></sst>"}});
}

// Row 2 holds the number 100002, the text "名字 2" and the ID "ID-0000002". The first cell is a
// plain number and the others are text, so both cell types are read. Column D stays empty and
// column E has no heading.
void valid_orders(const fs::path& path, long rows) {
  std::string xml = header_row();
  for (long r = 2; r <= rows + 1; ++r)
    xml += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c>{2}{3}{4}</row>", r, 100000 + r,
                       inline_cell(fmt::format("B{}", r), fmt::format("名字 {}", r)),
                       inline_cell(fmt::format("C{}", r), fmt::format("ID-{:07d}", r)),
                       inline_cell(fmt::format("E{}", r), "加急"));
  write_book(path, xml);
}

// The leading three bytes are the UTF-8 byte order mark. The same generator makes the hostile file
// of 1200000 rows and the valid one of 10000, so the two differ in length only.
void orders_csv(const fs::path& path, long rows) {
  std::string csv = "\xEF\xBB\xBFSKU货号,文字内容,定制ID,备注\n";
  for (long r = 0; r < rows; ++r) csv += fmt::format("{},名字 {},ID-{:07d},加急 加急 加急\n", 100000 + r, r, r);
  write(path, csv);
}

// There is no heading row; the first name is already in A1. The remainder makes names repeat, so
// 190000 rows hold 100000 different ones.
void valid_names(const fs::path& path, long names) {
  std::string xml;
  for (long r = 1; r <= names; ++r) xml += fmt::format("<row r=\"{0}\">{1}</row>", r, inline_cell(fmt::format("A{}", r), fmt::format("名字{}", r % 100000)));
  write_book(path, xml);
}

// `body` is put in as markup, so callers pass whole paragraphs whose text needs no escaping.
void write_docx(const fs::path& path, const std::string& body) {
  zip::MemoryWriter z(zip::MemoryWriter::Method::deflate);
  z.add("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  z.add("word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
            "</w:body></w:document>");
  write(path, z.finish());
}

// Eight million empty runs of six bytes make 48 MB of XML for a single paragraph. The only text
// stands in the last run, so the reader has to get past all the empty ones to find it.
void one_paragraph(const fs::path& path, long runs) {
  std::string body = "<w:p>";
  body.reserve(static_cast<std::size_t>(runs) * 6 + 16);
  for (long i = 0; i < runs; ++i) body += "<w:r/>";
  write_docx(path, body + "<w:r><w:t>名字</w:t></w:r></w:p>");
}

void valid_paragraphs(const fs::path& path, long paragraphs) {
  std::string body;
  for (long i = 0; i < paragraphs; ++i) body += fmt::format("<w:p><w:r><w:t>名字{}</w:t></w:r></w:p>", i % 100000);
  write_docx(path, body);
}

// Picture i belongs to sheet row i + 2 and needs four matching pieces: the row, the anchor in the
// drawing, the relationship p<i> and the media member image<i>.png.
void valid_pictures(const fs::path& path, int pictures) {
  std::string xml = header_row();
  std::string drawing = drawing_start(REL);
  std::string drawing_rels = RELS;
  std::vector<std::pair<std::string, std::string>> more;
  for (int i = 0; i < pictures; ++i) {
    xml += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c></row>", i + 2, 5000 + i);
    // Anchors count columns and rows from zero while cell references count rows from one, so
    // column 3 and row i + 1 mean cell D2 for the first picture, the picture column of the row
    // written just above.
    drawing += picture_anchor(3, i + 1, i);
    drawing_rels += fmt::format("<Relationship Id=\"p{0}\" Type=\"{1}/image\" Target=\"../media/image{0}.png\"/>", i, REL);
    more.emplace_back(fmt::format("xl/media/image{}.png", i), order_picture(i));
  }
  // The chain runs from the sheet's drawing element through d1 to drawing1.xml, and from there
  // through the drawing's own relationships to the media. With one link gone the pictures could
  // not be reached from the sheet.
  more.emplace_back("xl/worksheets/_rels/sheet1.xml.rels",
                    RELS + "<Relationship Id=\"d1\" Type=\"" + REL + "/drawing\" Target=\"../drawings/drawing1.xml\"/></Relationships>");
  more.emplace_back("xl/drawings/drawing1.xml", drawing + "</xdr:wsDr>");
  more.emplace_back("xl/drawings/_rels/drawing1.xml.rels", drawing_rels + "</Relationships>");
  write_book(path, xml, "<drawing r:id=\"d1\"/>", more);
}

void reply(const fs::path& path, std::size_t bytes, const std::string& kind) {
  if (kind == "blanks") {
    // The letters at both ends keep the blanks inside the text, so trimming the reply does not
    // make it shorter.
    write(path, "x" + std::string(bytes, ' ') + "x");
  } else if (kind == "braces") {
    // No brace is ever closed, so the nesting is as deep as the file is long and each brace looks
    // like the start of another object.
    write(path, std::string(bytes, '{'));
  } else {
    // The title grows by a phrase of 10 bytes until it reaches `bytes`, so it may end up to 9
    // bytes over; the JSON and the code fence around it come on top.
    std::string title;
    while (title.size() < bytes) title += "狼图腾 ";
    write(path, "```json\n{\"title\": \"" + title + "\", \"risk\": {\"level\": \"低\"}}\n```");
  }
}

// --- the runs ------------------------------------------------------------------

struct Outcome {
  // A peak of 0 means that the child gave no usable line for the case, and the table loop takes it
  // as a failed reader. `said` then holds the cause instead of the reader's answer.
  double wall = 0, peak = 0;
  std::string said;
};

// Runs this program on the cases `reads` (kind, file) one after another in
// one child, its address space capped, ended after `limit` s: one outcome
// per case, in order.
std::vector<Outcome> read_in_child(const std::vector<std::pair<std::string, fs::path>>& reads, int limit,
                               const fs::path& dir) {
  // Both leading words are passed on, so that the new process comes back to this benchmark and
  // finds --read or --read-list as its first argument.
  const std::vector<std::string> self = self_command();
  std::vector<std::string> args = {self[0], self[1]};
  if (reads.size() == 1) {
    args.insert(args.end(), {"--read", reads.front().first, reads.front().second.string()});
  } else {
    // Kind and file are parted by a tab and each pair ends with a line feed, so a path with blanks
    // in it stays whole when the child splits the list.
    const fs::path list = dir / "reads.txt";
    std::string lines;
    for (const auto& [kind, file] : reads) lines += kind + "\t" + file.string() + "\n";
    write(list, lines);
    args.insert(args.end(), {"--read-list", list.string()});
  }
  std::vector<Outcome> outcomes(reads.size());
  int out[2];
  if (pipe(out) != 0) {
    for (Outcome& o : outcomes) o.said = "no pipe";
    return outcomes;
  }
  // Table lines still in the buffer go out before the fork, so the child does not start with a
  // copy of them.
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe and stays so across execv; the line that
    // read_once prints arrives here.
    dup2(out[1], 1);
    close(out[0]);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory takes terabytes of address space
    // Set between fork and execv, so the cap holds for the child alone and the new program
    // inherits it. The hard limit is the same as the soft one, so an ordinary process cannot raise
    // it again.
    const rlimit space{std::uint64_t{3} << 30, std::uint64_t{3} << 30};
    setrlimit(RLIMIT_AS, &space);
#endif
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must stay unchanged until execv has taken
    // them; the list has to end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers copied from
    // the parent, which then finds no line and reports "no answer".
    _exit(127);
  }
  // The parent gives up its own write end; while it stayed open, the read loop below would wait
  // for an end of file that never comes.
  close(out[1]);
  int status = 0;
  bool killed = false;
  // Looks every 5 ms whether the child has ended. The pipe is not read until then, so everything
  // the child prints has to fit in the pipe's buffer; one short line per case is what it is meant
  // to carry.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (ms(start, Clock::now()) > limit * 1000.0) {
      kill(pid, SIGKILL);
      // Waiting again after the kill collects the ended child, so that no zombie process is left
      // behind.
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double wall = ms(start, Clock::now());
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(out[0], block, sizeof block)) > 0;) text.append(block, static_cast<std::size_t>(n));
  close(out[0]);
  std::istringstream lines(text);
  for (Outcome& o : outcomes) {
    // The time of the whole child stands in for a case without a line of its own; a line that
    // parses replaces it.
    o.wall = wall;
    std::string line, ms_text, mib_text;
    if (!std::getline(lines, line)) {
      // `killed` is asked first because a child ended at the limit also counts as one that died of
      // a signal.
      o.said = killed ? fmt::format("ended after {} s", limit)
                      : WIFSIGNALED(status) ? fmt::format("died of signal {}", WTERMSIG(status)) : "no answer";
      continue;
    }
    std::istringstream fields(line);
    if (!std::getline(fields, ms_text, '\t') || !std::getline(fields, mib_text, '\t')) {
      o.said = "no answer";
      continue;
    }
    o.wall = std::atof(ms_text.c_str());
    o.peak = std::atof(mib_text.c_str());
    // Takes the rest of the line, so the outcome text may itself contain tabs.
    std::getline(fields, o.said);
  }
  return outcomes;
}

}  // namespace

// The two child forms are handled first and return before an input is generated; otherwise each
// child would start the whole benchmark again. The other form makes all the files, reads them in
// children, prints the table and sets the exit code.
int hostile_inputs_bench_main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read") return read_once(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--read-list") {
    std::istringstream list(slurp(argv[2]));
    // Reads up to the tab for the kind and up to the line feed for the file, and stops at the
    // first pair that is not complete.
    for (std::string kind, file; std::getline(list, kind, '\t') && std::getline(list, file);) read_once(kind, file);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: hostile_inputs_bench SCALE [LIMIT] | --read KIND FILE | --read-list LIST\n");
    return 2;
  }
  // Text that is no number, zero and negative values all become 1, which means the full sizes.
  const long scale = std::max(1L, std::atol(argv[1]));
  const int limit = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  // Scales a size by whole division but never down to nothing: with a SCALE of 64, 10000 becomes
  // 156 and 200 becomes 3, and with 1000 the 200 becomes 1.
  const auto n = [&](long full) { return std::max(1L, full / scale); };
  const fs::path dir = fs::temp_directory_path() / fmt::format("hostile_inputs_bench_{}", getpid());
  fs::create_directories(dir);

  // `file` is a name within `dir`, and several cases may share one file under different kinds.
  struct Case {
    bool hostile;
    std::string kind, file, what;
  };
  std::vector<Case> cases;
  // Writes the input at once and then notes the case. A case pushed directly onto the list must
  // name a file that is written elsewhere before the reading starts.
  auto add = [&](bool hostile, std::string kind, std::string file, std::string what, const auto& make) {
    make(dir / file);
    cases.push_back({hostile, std::move(kind), std::move(file), std::move(what)});
  };
  add(true, "orders", "far_right.xlsx", fmt::format("{} rows, one cell each at column 16777216", n(200)),
      [&](const fs::path& p) { far_right(p, n(200)); });
  const std::string row_what = fmt::format("one row of {} empty cells", n(10000000));
  add(true, "orders", "one_row.xlsx", row_what, [&](const fs::path& p) { one_row(p, n(10000000)); });
  // The other readers get the workbook made just above, so the costly file is generated once.
  cases.push_back({true, "names", "one_row.xlsx", row_what});
  cases.push_back({true, "pictures", "one_row.xlsx", row_what});
  const std::string strings_what = fmt::format("{} empty shared strings", n(10000000));
  add(true, "pictures", "strings.xlsx", strings_what, [&](const fs::path& p) { empty_strings(p, n(10000000)); });
  cases.push_back({true, "orders", "strings.xlsx", strings_what});
  const auto named_bytes = static_cast<std::size_t>(n(4 << 20));
  const std::string named_what = fmt::format("one shared string of {} KiB in {} cells of a row", named_bytes >> 10, n(16384));
  add(true, "orders", "named.xlsx", named_what, [&](const fs::path& p) { named_string(p, n(16384), named_bytes); });
  cases.push_back({true, "names", "named.xlsx", named_what});
  add(true, "names", "one_paragraph.docx", fmt::format("one paragraph of {} empty runs", n(8000000)),
      [&](const fs::path& p) { one_paragraph(p, n(8000000)); });
  add(true, "orders", "huge.csv", fmt::format("CSV of {} rows", n(1200000)), [&](const fs::path& p) { orders_csv(p, n(1200000)); });
  // The same input in two sizes: work that grows with the square of the length would already show
  // at 40000 blanks, about 1.6 billion steps, while the larger one also weighs memory.
  add(true, "reply", "blanks_40k.txt", fmt::format("{} blanks", n(40000)), [&](const fs::path& p) { reply(p, n(40000), "blanks"); });
  add(true, "reply", "blanks.txt", fmt::format("{} blanks", n(16 << 20)), [&](const fs::path& p) { reply(p, n(16 << 20), "blanks"); });
  add(true, "reply", "braces.txt", fmt::format("{} braces", n(16 << 20)), [&](const fs::path& p) { reply(p, n(16 << 20), "braces"); });
  // Round two: a part listed by many sheets, a long string before any
  // heading, CSV files without a row bound, orders without a count bound,
  // pictures written over and over, objects of many members, picture bombs.
  namespace hostile = kestrune::testing::hostile;
  // The size is scaled in whole MiB and stays at least 1. At full size, loading the part anew for
  // each sheet would mean 50 times 60 MiB, close to 3 GiB.
  add(true, "orders", "one_part.xlsx", fmt::format("50 sheets of one part of {} MiB", n(60)),
      [&](const fs::path& p) { hostile::one_part_many_sheets(p, static_cast<std::size_t>(n(60)) << 20); });
  // At full size that is 15000 cells, or more than 58 GiB if each held its own copy of the string.
  add(true, "orders", "long_string.xlsx", fmt::format("a 4 MiB string in 15 cells of {} rows, no heading", n(1000)),
      [&](const fs::path& p) { hostile::one_long_string_everywhere(p, static_cast<int>(n(1000))); });
  // The inputs of fixed size only in a measuring run.
  const bool full = scale == 1;
  if (full)
    add(true, "orders", "five_parts.xlsx", "five sheets of 60 MiB each", [&](const fs::path& p) { hostile::five_large_parts(p); });
  // One line of about 51 million commas is a single row with one more empty field than that; the
  // next case turns the same bytes into as many empty lines.
  add(true, "orders", "commas.csv", fmt::format("{} MiB of commas", n(49)),
      [&](const fs::path& p) { hostile::write_bytes(p, std::string(static_cast<std::size_t>(n(49)) << 20, ',')); });
  add(true, "orders", "line_feeds.csv", fmt::format("{} MiB of line feeds", n(49)),
      [&](const fs::path& p) { hostile::write_bytes(p, std::string(static_cast<std::size_t>(n(49)) << 20, '\n')); });
  add(true, "orders", "short_rows.csv", fmt::format("CSV of {} short rows", n(3300000)),
      [&](const fs::path& p) { hostile::write_bytes(p, hostile::many_orders_csv(static_cast<std::size_t>(n(3300000)))); });
  if (full)
    add(true, "pictures", "picture_rows.xlsx", "one 5 MB picture in 100 rows", [&](const fs::path& p) { hostile::one_picture_every_row(p); });
  add(true, "reply", "members.json", fmt::format("an object of {} members", n(100000)),
      [&](const fs::path& p) { hostile::write_bytes(p, hostile::members_json(static_cast<int>(n(100000)))); });
  add(true, "reply", "zeros.json", fmt::format("an array of {} zeros", n(8 << 20)),
      [&](const fs::path& p) { hostile::write_bytes(p, hostile::zeros_json(static_cast<std::size_t>(n(8 << 20)))); });
  // Each of the three unpacks to about 179 million pixels. At four bytes a pixel that is some 680
  // MiB, over the limit for pictures, and the 16-bit one needs twice as much, so a reader that
  // unpacks the whole picture is caught.
  const std::vector<std::pair<std::string, std::string>> bombs = {
      {"bomb.gif", "a 34-byte GIF of 65535x2730"}, {"bomb.webp", "a 28-byte lossless WebP of 16383x10923"},
      {"bomb16.png", "a 16-bit RGBA PNG of 13377x13377"}};
  hostile::write_bytes(dir / "bomb.gif", hostile::gif_bomb());
  hostile::write_bytes(dir / "bomb.webp", hostile::webp_bomb());
  if (full) hostile::write_bytes(dir / "bomb16.png", hostile::png16_bomb());
  for (const auto& [file, what] : bombs) {
    // Has to skip exactly what was not written above, because the table asks for the size of each
    // case's file and would throw on a missing one.
    if (!full && file == "bomb16.png") continue;
    for (const char* reader : {"upload", "title_photo", "batch_format_JPG", "batch_format_PNG", "batch_format_WEBP",
                               "batch_resize_JPG", "batch_circle_PNG"})
      cases.push_back({true, reader, file, what});
  }
  // As many orders as one batch takes.
  add(false, "orders", "orders.xlsx", fmt::format("{} order rows", n(10000)), [&](const fs::path& p) { valid_orders(p, n(10000)); });
  add(false, "orders", "orders.csv", fmt::format("CSV of {} order rows", n(10000)), [&](const fs::path& p) { orders_csv(p, n(10000)); });
  add(false, "names", "names.xlsx", fmt::format("{} names", n(190000)), [&](const fs::path& p) { valid_names(p, n(190000)); });
  add(false, "names", "names.docx", fmt::format("{} paragraphs", n(190000)), [&](const fs::path& p) { valid_paragraphs(p, n(190000)); });
  add(false, "pictures", "pictures.xlsx", fmt::format("{} pictures", n(2000)), [&](const fs::path& p) { valid_pictures(p, static_cast<int>(n(2000))); });
  add(false, "reply", "reply.txt", fmt::format("a reply of {} bytes", n(8 << 20)), [&](const fs::path& p) { reply(p, n(8 << 20), "valid"); });

  std::printf("%-8s %-18s %-20s %-50s %9s %9s  %s\n", "case", "reader", "file (MiB)", "input", "ms", "peak MiB", "outcome");
  // A smoke run, whose figures mean nothing, reads every case in one child
  // instead of starting the benchmark once per case.
  std::vector<Outcome> outcomes;
  if (smoke_run()) {
    std::vector<std::pair<std::string, fs::path>> reads;
    // Keeps the order of `cases`, since outcomes are matched to cases by index alone.
    for (const Case& c : cases) reads.emplace_back(c.kind, dir / c.file);
    // One child does the work of all the cases here, so it gets the time limit of all of them
    // together.
    outcomes = read_in_child(reads, limit * static_cast<int>(cases.size()), dir);
  } else {
    for (const Case& c : cases) outcomes.push_back(read_in_child({{c.kind, dir / c.file}}, limit, dir).front());
  }
  // Kept apart because they weigh differently: `failed` fails any run, `over` only a measuring
  // one.
  bool over = false, failed = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    const bool picture = c.kind == "upload" || c.kind == "title_photo" || c.kind.starts_with("batch_");
    // Valid cases are never marked, however slow. A hostile upload with a peak of 400 MiB passes,
    // while a hostile orders case with the same peak is marked.
    const bool bad = c.hostile && (o.wall > HOSTILE_MS || o.peak > (picture ? PICTURE_MIB : HOSTILE_MIB) || o.peak == 0);
    over = over || bad;
    failed = failed || o.peak == 0;  // the reader died, or was ended
    std::printf("%-8s %-18s %-20s %-50s %9.0f %9.1f  %s%s\n", c.hostile ? "hostile" : "valid", c.kind.c_str(),
                fmt::format("{} ({:.1f})", c.file, static_cast<double>(fs::file_size(dir / c.file)) / (1 << 20)).c_str(),
                c.what.c_str(), o.wall, o.peak, o.said.c_str(), bad ? "  [over 2 s / 256 MiB (512 for pictures)]" : "");
    std::fflush(stdout);
  }
  // Comes after the table, which still reads the file sizes from this folder.
  fs::remove_all(dir);
  return failed || (over && !smoke_run()) ? 1 : 0;
}

}  // namespace kestrune::bench::hostile_inputs_bench
