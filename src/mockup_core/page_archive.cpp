#include "mockup_core/page_archive.h"

#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/file_error.h"
#include "core/text.h"
#include "core/zip_package.h"

namespace kestrune::mockups {

namespace {

// A name's bytes read as code page 437, through ICU.
std::string cp437_to_utf8(std::string_view raw) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("ibm-437", &status), ucnv_close);
  if (U_FAILURE(status)) throw zip::ArchiveError("无法读取压缩包中的文件名编码。");
  std::u16string wide(raw.size() + 1, u'\0');
  const int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), raw.data(),
                                       static_cast<int32_t>(raw.size()), &status);
  if (U_FAILURE(status)) throw zip::ArchiveError("无法读取压缩包中的文件名编码。");
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length, &status);
  if (U_FAILURE(status)) throw zip::ArchiveError("无法读取压缩包中的文件名编码。");
  out.resize(static_cast<size_t>(written));
  return out;
}

bool all_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

// The name as the format prescribes. libzip keeps a name whose entry carries
// the UTF-8 flag as it is and recodes any other one from code page 437, so a
// name with bytes above ASCII that it left unchanged carried the flag.
std::string decoded_name(const zip::Entry& entry) {
  if (all_ascii(entry.raw_name) || entry.name == entry.raw_name) return entry.raw_name;
  return cp437_to_utf8(entry.raw_name);
}

// C0 and C1 controls and DEL, in UTF-8 text.
bool has_control_character(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) return true;
  }
  return false;
}

// Whether an unpacker could be led out of its folder, or made to write
// something other than a plain file or folder, by this entry.
bool unsafe_entry(const zip::Entry& entry, const std::string& slashed) {
  if (entry.type == zip::EntryType::link || entry.type == zip::EntryType::other) return true;
  if (!slashed.empty() && slashed.front() == '/') return true;
  if (slashed.find(':') != std::string::npos) return true;
  for (const std::string& part : text::split(slashed, "/"))
    if (part == "..") return true;
  return has_control_character(slashed);
}

// Whether the sizes the directory declares are beyond what the stored bytes
// can honestly hold: a stored member is its own size, a compressed one
// inflates to at most MAX_INFLATE_RATIO times its bytes, and nothing claims
// bytes the archive does not have.
bool sizes_lie(const zip::Entry& entry, std::uint64_t archive_length, std::uint64_t& stored_total) {
  if (entry.compressed_size > archive_length - std::min(stored_total, archive_length)) return true;
  stored_total += entry.compressed_size;
  if (entry.compressed_size == 0) return entry.declared_size != 0;
  if (entry.method == 0 && !entry.encrypted && entry.declared_size != entry.compressed_size) return true;
  return entry.declared_size > MAX_INFLATE_RATIO * entry.compressed_size;
}

std::string judge(const zip::Archive& archive, std::uint64_t archive_length) {
  std::uint64_t declared_total = 0;
  for (const zip::Entry& entry : archive.entries()) {
    declared_total += entry.declared_size;
    if (entry.declared_size > MAX_BYTES || declared_total > MAX_BYTES) throw TemplateRejection(MSG_UNPACKED_TOO_LARGE);
  }
  std::set<std::string> names;
  std::optional<std::string> page;
  int pages = 0;
  std::uint64_t stored_total = 0;
  for (const zip::Entry& entry : archive.entries()) {
    std::string name = decoded_name(entry);
    const std::string slashed = text::replace_all(name, "\\", "/");
    if (unsafe_entry(entry, slashed) || !names.insert(slashed).second) throw TemplateRejection(MSG_UNSAFE_PATH);
    if (sizes_lie(entry, archive_length, stored_total)) throw TemplateRejection(MSG_RATIO);
    if (text::ends_with(text::lower(name), ".html")) {
      ++pages;
      page = std::move(name);
    }
  }
  if (pages != 1) throw TemplateRejection(MSG_ONE_PAGE);
  return *page;
}

// The directory of an archive, with more entries than a page archive may
// have refused as too much to unpack.
template <class Open>
zip::Archive open_directory(Open&& open) {
  try {
    return open();
  } catch (const zip::ArchiveLimitError&) {
    throw TemplateRejection(MSG_UNPACKED_TOO_LARGE);
  }
}

// An empty input is no archive, although libzip would open it as an empty one.
void refuse_empty(std::uint64_t length) {
  if (length == 0) throw zip::ArchiveError("文件不是可读取的ZIP压缩包。");
}

}  // namespace

std::string inspect_zip(std::string_view raw) {
  if (raw.size() > MAX_BYTES) throw TemplateRejection(MSG_ARCHIVE_TOO_LARGE);
  refuse_empty(raw.size());
  const zip::Archive archive =
      open_directory([&] { return zip::Archive::from_memory(raw, MAX_PAGE_ARCHIVE_ENTRIES); });
  return judge(archive, raw.size());
}

std::string inspect_zip_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_file_error(fmt::format("无法读取文件 {}", path.string()), errno);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > MAX_BYTES) throw TemplateRejection(MSG_ARCHIVE_TOO_LARGE);
  refuse_empty(length);
  const zip::Archive archive = open_directory([&] { return zip::Archive(path, MAX_PAGE_ARCHIVE_ENTRIES); });
  return judge(archive, length);
}

}  // namespace kestrune::mockups
