/*
 * Turns a document on disk into plain text, choosing the reader by the file's extension. Checks on
 * file type and size come first, then one reader builds the whole text, and shared checks for NUL,
 * line ends, length and blankness apply to the result of every format. Workbooks go cell by cell
 * through name_cell_text, while text and RTF files are loaded by read_file_capped before they are
 * decoded. Refusals are DocumentErrors with a sentence for the user; a failed stat, open or read
 * goes to throw_file_error with its errno value.
 */
#include "tools/documents/name_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_error.h"
#include "core/text.h"
#include "core/text_lines.h"
#include "tools/documents/name_list.h"
#include "tools/documents/rtf_text.h"
#include "tools/documents/text_decoding.h"
#include "tools/documents/word_text.h"

namespace kestrune::tools::documents {

namespace {

constexpr std::string_view TOO_BIG = "文字文件超过50MB，请拆分后导入";
constexpr std::string_view TOO_MUCH_TEXT = "文档文字过多，请拆分后导入";
constexpr std::string_view TOO_MANY_CELLS = "表格文字过多，请拆分后导入";
constexpr std::string_view NO_TEXT = "文档没有可读取的文字；图片或扫描件需先转换为文本";
constexpr std::string_view OLD_WORD = "旧版.doc请先在Word中另存为.docx或.txt，再导入";
constexpr std::string_view UNSUPPORTED = "支持Word(.docx)、文本、CSV、RTF和Excel(.xlsx)";

[[noreturn]] void refuse(std::string_view message) { throw DocumentError(std::string(message)); }

// The extension of the file's own name, lower-cased: from its last dot, unless
// the only dots lead the name.
std::string extension_of(const std::filesystem::path& path) {
  // filename() returns a temporary, so its text is copied here to keep the view below valid.
  const std::string file = path.filename().native();
  std::string_view name = file;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // With the leading dots gone, ".docx" is just "docx" and has no extension, while "..list.v2.TXT"
  // gives ".txt".
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::lower(name.substr(dot));
}


std::string workbook_text(const std::filesystem::path& path) {
  const WorkbookCells book(path);
  std::string out;
  std::size_t total = 0;
  // Kept apart from out.empty(): when the first cell yields an empty line, the cell after it must
  // still begin a new one.
  bool first = true;
  for (const xlsx::SheetEntry& sheet : book.sheets()) {
    book.read_rows(sheet, [&](const Row& row) {
      for (const Cell& cell : row.cells) {
        if (cell.value.type == CellValue::Type::empty) continue;
        const std::string line = name_cell_text(cell.value);
        // Counted while reading, so a huge workbook stops at the first cell past MAX_TEXT instead
        // of being gathered whole. The line feeds are not counted here; read_name_document
        // measures the joined text again.
        total += text::length(line);
        if (total > MAX_TEXT) refuse(TOO_MANY_CELLS);
        if (!first) out += '\n';
        out += line;
        first = false;
      }
    });
  }
  return out;
}

}  // namespace

std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap, std::string_view over_cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("无法读取文件 " + path.filename().string(), errno);
  std::string out;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the code of the failed read is kept first.
      const int err = errno;
      ::close(fd);
      throw_file_error("无法读取文件 " + path.filename().string(), err);
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
    // Exactly cap bytes pass. The check follows each block, so out holds at most 65536 bytes more
    // than cap when the file is refused.
    if (out.size() > cap) {
      ::close(fd);
      throw DocumentError(std::string(over_cap));  // it grew after its size was taken
    }
  }
  ::close(fd);
  return out;
}

std::string name_cell_text(const CellValue& value) {
  switch (value.type) {
    case CellValue::Type::empty: return {};
    case CellValue::Type::text:
    case CellValue::Type::integer:
    case CellValue::Type::error: return value.text;
    case CellValue::Type::number: return float_repr(value.number);
    case CellValue::Type::boolean: return value.boolean ? "True" : "False";
    case CellValue::Type::date_time: return date_time_text(value.date);
  }
  // Reached only by a type value outside the enumerators; such a cell reads as empty.
  return {};
}

std::string read_name_document(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_file_error("无法读取文件 " + path.filename().string(), errno);
  // A pipe or a device would block the read or never end it.
  if (!S_ISREG(st.st_mode))
    throw_file_error("无法读取文件 " + path.filename().string(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // The .docx and .xlsx readers take the path itself and do not go through read_file_capped, so
  // this is where their file size is bounded here. A file of exactly 52428800 bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_DOCUMENT_BYTES) refuse(TOO_BIG);
  const std::string extension = extension_of(path);
  std::string result;
  if (extension == ".docx") {
    result = word_paragraphs(path, MAX_TEXT, TOO_MUCH_TEXT);
  } else if (extension == ".xlsx") {
    result = workbook_text(path);
  } else if (extension == ".rtf") {
    result = rtf_text(read_file_capped(path, MAX_DOCUMENT_BYTES, TOO_BIG));
  } else if (extension == ".txt" || extension == ".csv" || extension == ".md" || extension == ".log" ||
             extension == ".tsv") {
    result = decode_text(read_file_capped(path, MAX_DOCUMENT_BYTES, TOO_BIG));
  } else if (extension == ".doc") {
    refuse(OLD_WORD);
  } else {
    refuse(UNSUPPORTED);
  }
  // A NUL would end a name early wherever it goes next; no name list holds one.
  if (result.find('\0') != std::string::npos) refuse(TEXT_HAS_NUL);
  // Lists written on Windows end their lines in CR LF, and the page shows the
  // text as it comes: only LF reaches it.
  result = text::lf_line_ends(result);
  // Measured after the line ends are unified, so "a", CR LF, "b" counts as 3 characters and not 4.
  if (text::length(result) > MAX_TEXT) refuse(TOO_MUCH_TEXT);
  if (text::is_blank(result)) refuse(NO_TEXT);
  return result;
}

}  // namespace kestrune::tools::documents
