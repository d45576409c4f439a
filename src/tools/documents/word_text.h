#pragma once
// The paragraphs of a Word document (.docx) as lines: text runs, tabs (tab
// stops of a paragraph's properties included), line breaks; table cells and
// text boxes give paragraphs of their own. The main part is streamed as its
// tags; only each text element is read whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::tools::documents {

// The largest main part, as its directory entry declares and as it inflates.
inline constexpr std::uint64_t MAX_WORD_PART = 52428800;
inline constexpr std::string_view WORD_TOO_LARGE = "Word文档内容过大";
// One text element (a run's text) of more XML than this refuses the document:
// more than any name list's whole text (MAX_TEXT) may take.
inline constexpr std::size_t MAX_WORD_TEXT_BYTES = std::size_t{8} << 20;
// "“<file>”中有一段文字超过 8MB，请拆分后导入"
std::string word_text_too_large(std::string_view file);

// The paragraph texts joined by line feeds. Stops with DocumentError(`too_long`)
// as soon as the joined text would pass `max_chars` code points.
std::string word_paragraphs(const std::filesystem::path& path, std::size_t max_chars, std::string_view too_long);

}  // namespace kestrune::tools::documents
