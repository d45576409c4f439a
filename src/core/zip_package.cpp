/*
 * Opens a ZIP archive through libzip, from a path or from memory, copies its directory into a list
 * of entries, and inflates members on demand. Both ways of opening end in list_entries, so the
 * list is filled before a caller gets the Archive. Lookups return pointers into that list. Reading
 * opens a member by the entry's index and measures it against the entry's declared size, so an
 * Entry must be used with the Archive it came from.
 */
#include "core/zip_package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_error.h"

namespace kestrune::zip {

namespace {

constexpr std::uint32_t DOS_DIRECTORY = 0x10;

EntryType entry_type(std::string_view raw_name, std::uint8_t system, std::uint32_t attributes) {
  // The trailing slash outranks the attributes, even a Unix mode that says regular file.
  if (!raw_name.empty() && raw_name.back() == '/') return EntryType::directory;
  if (system == ZIP_OPSYS_UNIX) {
    // Unix writers keep the file mode in the upper 16 bits: 0x81A40000 shifts down to 0100644,
    // whose type bits say regular file. A type of 0 means none was recorded, and the DOS bit below
    // then decides.
    switch ((attributes >> 16) & S_IFMT) {
      case 0:
      case S_IFREG: break;
      case S_IFDIR: return EntryType::directory;
      case S_IFLNK: return EntryType::link;
      default: return EntryType::other;
    }
  }
  if (attributes & DOS_DIRECTORY) return EntryType::directory;
  return EntryType::regular;
}

[[noreturn]] void throw_open_failure(const std::filesystem::path& path, int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  const int system_error = zip_error_code_system(&error);
  // Copied before zip_error_fini, which may free the text.
  const std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_NOENT: throw_file_error(fmt::format("无法打开文件 {}", path.string()), ENOENT);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      // A system code of 0 would read as success, so EIO takes its place.
      throw_file_error(fmt::format("无法读取文件 {}", path.string()), system_error ? system_error : EIO);
    default: throw ArchiveError(fmt::format("文件不是可读取的ZIP压缩包：{}", text));
  }
}

}  // namespace

bool is_plain_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  // As unsigned char, the bytes of non-ASCII names stay at 0x80 and above; as signed ones they
  // would be negative and be refused as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  // "<=" lets the loop visit the empty part after a last slash. For "a/" that part ends at the
  // name's size and passes; in "a//b" the empty part ends at 2 of 4 and the name is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // A directory entry's trailing "/" leaves one empty last part.
    if (part.empty() && end != name.size()) return false;
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_plain_file(const Entry& entry) {
  return entry.type == EntryType::regular && is_plain_member_name(entry.raw_name);
}

struct Archive::Handle {
  zip_t* archive = nullptr;
  // zip_discard closes the archive without writing anything back.
  ~Handle() {
    if (archive) zip_discard(archive);
  }
};

Archive::Archive() : handle_(std::make_unique<Handle>()) {}

// Defaulted here, where Handle is a complete type. The entries' storage moves along, so pointers
// from earlier lookups stay valid with the new Archive.
Archive::Archive(Archive&&) noexcept = default;

Archive::Archive(const std::filesystem::path& path, std::uint64_t max_entries) : Archive() {
  int code = 0;
  // handle_ owns the archive from here on, so a throw from list_entries still closes it.
  handle_->archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!handle_->archive) throw_open_failure(path, code);
  list_entries(max_entries);
}

Archive Archive::from_memory(std::string_view bytes, std::uint64_t max_entries) {
  Archive out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source) {
    out.handle_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!out.handle_->archive) zip_source_free(source);  // the archive owns it only once opened
  }
  // Reached when either the source or the archive could not be made; `error` holds the reason for
  // both.
  if (!out.handle_->archive) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ArchiveError(fmt::format("文件不是可读取的ZIP压缩包：{}", text));
  }
  zip_error_fini(&error);
  out.list_entries(max_entries);
  return out;
}

void Archive::list_entries(std::uint64_t max_entries) {
  zip_t* za = handle_->archive;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) throw ArchiveError("文件不是可读取的ZIP压缩包。");
  // Tested before the reserve, so that a huge count costs no memory.
  if (static_cast<std::uint64_t>(count) > max_entries)
    throw ArchiveLimitError(fmt::format("压缩包条目过多（{} 个，最多 {} 个）。", count, max_entries));
  entries_.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !st.name)
      throw ArchiveError(fmt::format("压缩包目录损坏：{}", zip_strerror(za)));
    Entry e;
    e.index = i;
    e.raw_name = st.name;
    const char* decoded = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    // When libzip gives no decoded name, the raw bytes stand in.
    e.name = decoded ? decoded : e.raw_name;
    // A size libzip does not know is recorded as 0, and stream() then refuses the member as soon
    // as it yields a byte.
    e.declared_size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.method = static_cast<std::uint16_t>((st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0);
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &system, &attributes) != 0)
      throw ArchiveError(fmt::format("压缩包目录损坏：{}", zip_strerror(za)));
    e.made_by_system = system;
    e.external_attributes = attributes;
    e.type = entry_type(e.raw_name, system, attributes);
    entries_.push_back(std::move(e));
  }
}

Archive::~Archive() = default;

// The pointers lead into entries_ and are valid while that list lives.
std::vector<const Entry*> Archive::find_all(std::string_view name) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries_)
    if (e.name == name) out.push_back(&e);
  return out;
}

const Entry* Archive::find_unique(std::string_view name) const {
  auto all = find_all(name);
  // A doubled name gives nullptr just like a missing one; find_all tells them apart.
  return all.size() == 1 ? all.front() : nullptr;
}

void Archive::stream(const Entry& entry, std::uint64_t cap,
                     const std::function<void(std::string_view)>& sink) const {
  if (entry.declared_size > cap)
    throw ArchiveLimitError(fmt::format("压缩包成员 {} 超过大小限制。", entry.name));
  // The unique_ptr closes the member on the throws below, including one from the sink.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(handle_->archive, entry.index, 0),
                                                         zip_fclose);
  if (!file) throw ArchiveError(fmt::format("无法读取压缩包成员 {}：{}", entry.name, zip_strerror(handle_->archive)));
  // The extra byte leaves room to notice surplus data, and keeps the buffer from being empty for
  // an empty member.
  std::string buffer(static_cast<size_t>(std::min<std::uint64_t>(READ_CHUNK, entry.declared_size + 1)), '\0');
  std::uint64_t total = 0;
  for (;;) {
    // Never inflate more than one byte past what the entry declares.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), entry.declared_size - total + 1);
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0)
      throw ArchiveError(fmt::format("压缩包成员 {} 已损坏：{}", entry.name, zip_file_strerror(file.get())));
    // Reading on until 0 matters: libzip compares the CRC-32 at the end of the data and reports a
    // mismatch as a negative count.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Keeps total at or below the declared size, so the subtraction above cannot wrap. For a
    // declared 10 the first read asks for 11: getting 11 throws before the sink sees them, getting
    // 10 makes the next read ask for 1.
    if (total > entry.declared_size)
      throw ArchiveError(fmt::format("压缩包成员 {} 的实际大小与记录不符。", entry.name));
    // Earlier pieces have already been handed over when a later read fails, so a sink's result
    // counts only once stream() returns.
    sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  if (total != entry.declared_size)
    throw ArchiveError(fmt::format("压缩包成员 {} 的实际大小与记录不符。", entry.name));
}

std::string Archive::read(const Entry& entry, std::uint64_t cap) const {
  std::string out;
  // Reserving just within the cap avoids a large allocation for a member that stream() is about to
  // refuse.
  if (entry.declared_size <= cap) out.reserve(static_cast<size_t>(entry.declared_size));
  stream(entry, cap, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace kestrune::zip
