#pragma once
// The Office packages of name and order documents (Word files, workbooks),
// read through the capped ZIP reader: members are found by their exact name,
// a package holding links, devices, absolute or ".." names or too many entries
// is refused whole, and no member inflates past its cap. Every failure is a
// DocumentError with a sentence for the user; a file that cannot be opened at
// all keeps the file system's FileError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/zip_package.h"
#include "tools/documents/document_error.h"

namespace kestrune::tools::documents {

// Office packages hold a few dozen parts; thousands mean a hostile file.
inline constexpr std::uint64_t MAX_PACKAGE_ENTRIES = 10000;
// Any XML part read whole or streamed, unless its reader names a smaller cap.
inline constexpr std::uint64_t MAX_XML_PART = std::uint64_t{64} << 20;

// The bytes all the parts one document reads for their text may inflate to
// together: a part is read once, but a package may hold many parts, each
// near its own cap.
inline constexpr std::uint64_t MAX_PACKAGE_TEXT = std::uint64_t{256} << 20;
// "“<file>”解压后的内容超过 256MB，请拆分后导入"
std::string package_too_large(std::string_view file);

// Elements and attributes of a part read whole as one document: its tree then
// stays within about a hundred megabytes, however small the elements.
inline constexpr std::size_t MAX_XML_ITEMS = 1000000;

// Throws DocumentTooLarge(too_many_items(file)) when `xml` holds more than
// MAX_XML_ITEMS elements and attributes ('<' and '=' counted).
void check_xml_items(std::string_view xml, std::string_view file);
// "“<file>”的表格结构过于复杂（超过 1000000 项），请拆分后导入"
std::string too_many_items(std::string_view file);

class Package {
 public:
  explicit Package(const std::filesystem::path& path);

  // The member of exactly this name, or nullptr when there is none. Two
  // members of one name make the package broken.
  const zip::Entry* find(std::string_view name) const;

  // Whether the member's bytes count towards MAX_PACKAGE_TEXT: pictures
  // carry a bound of their own.
  enum class Counted { text, picture };

  // The member's bytes in pieces as they inflate. Above `cap` (declared or
  // actually inflated) fails with `over_cap`; damaged data with DOCUMENT_BROKEN;
  // the text of all parts read past MAX_PACKAGE_TEXT with a DocumentTooLarge
  // of package_too_large.
  void stream(const zip::Entry& entry, std::uint64_t cap, std::string_view over_cap,
              const std::function<void(std::string_view)>& sink, Counted counted = Counted::text) const;
  std::string read(const zip::Entry& entry, std::uint64_t cap, std::string_view over_cap,
                   Counted counted = Counted::text) const;

 private:
  std::string file_name_;
  zip::Archive archive_;
  mutable std::uint64_t text_inflated_ = 0;
};

}  // namespace kestrune::tools::documents
