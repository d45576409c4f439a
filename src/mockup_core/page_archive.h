#pragma once
// The safety checks of a page archive: a ZIP of one HTML template page and the
// files that travel with it, judged by its central directory alone before it
// is kept as a custom template or packed for authors. No member is read,
// inflated or extracted.
//
// Refusals are TemplateRejection with the user's sentence; bytes that are no
// ZIP archive give zip::ArchiveError.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mockup_core/mockup_package.h"

namespace kestrune::mockups {

inline constexpr std::uint64_t MAX_PAGE_ARCHIVE_ENTRIES = 5000;
inline constexpr std::uint64_t MAX_INFLATE_RATIO = 1500;

inline constexpr const char* MSG_ARCHIVE_TOO_LARGE = "模板包过大";
inline constexpr const char* MSG_UNPACKED_TOO_LARGE = "模板解压大小超出限制";
inline constexpr const char* MSG_UNSAFE_PATH = "模板包含不安全路径";
inline constexpr const char* MSG_RATIO = "模板压缩比例异常";
inline constexpr const char* MSG_ONE_PAGE = "本版模板包必须包含一个HTML套图页面";

// Checks the archive held in `raw` and returns the name of its one ".html"
// page as listed (folder and letter case kept), names decoded as UTF-8 when
// the entry's flag says so and as code page 437 otherwise. In order: the length
// (at most MAX_BYTES), the entry count (at most 5000) and the sum of declared
// sizes (at most MAX_BYTES); then entry by entry the name (no "/" or "\\" at
// the start, no ".." part, no ":", no control character, no link or device,
// no name twice) and the sizes (at most 1500 times the compressed size, and no
// size the stored bytes cannot hold); last, exactly one page.
std::string inspect_zip(std::string_view raw);

// The same checks over an archive file, which is never held whole in memory.
// A file that cannot be read throws FileError.
std::string inspect_zip_file(const std::filesystem::path& path);

}  // namespace kestrune::mockups
