#pragma once
// The text of a document that holds a list of names: Word paragraphs, workbook
// cells, RTF text or a text file in its own encoding, for the name search page
// to show and parse. Documents are only read. Any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/documents/xlsx_cells.h"

namespace kestrune::tools::documents {

inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 52428800;

// Line feeds between paragraphs, cells and RTF marks; every line end of a text
// file (CR LF, a lone CR) and every CR in a cell is one line feed; tabs stay;
// nothing is trimmed. Throws DocumentError with the
// sentence for the user, or FileError when the file cannot be read.
std::string read_name_document(const std::filesystem::path& path);

// The bytes of a file, refused with DocumentError(`over_cap`) once more than
// `cap` were read; FileError when it cannot be read.
std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap, std::string_view over_cap);

// A workbook cell as a line of the name list: numbers as Python prints them,
// True/False, "2024-05-01 00:00:00", error texts as stored.
std::string name_cell_text(const CellValue& value);

}  // namespace kestrune::tools::documents
