#pragma once
// The one reader of ZIP archives that come from outside (template packages,
// Word documents, workbooks): it shows every central-directory entry as it is
// written (raw name, attributes, declared sizes), so that callers can refuse
// what they do not expect, and it reads a member only under a cap that holds
// on the declared size and on the bytes actually inflated. A member whose data
// inflates to more or fewer bytes than its entry declares, or fails its CRC-32,
// is refused; nothing is ever written to disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrune::zip {

// The file is not a ZIP archive this reader can read, or a member's data is
// damaged (does not inflate, CRC-32 mismatch, more or fewer bytes than declared).
KESTRUNE_ERROR_CLASS(ArchiveError, Error);
// A cap was passed: too many entries, or a member larger than its caller allows.
KESTRUNE_ERROR_CLASS(ArchiveLimitError, ArchiveError);

inline constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::uint64_t DEFAULT_MAX_ENTRIES = 10000;

enum class EntryType { regular, directory, link, other };

struct Entry {
  std::uint64_t index = 0;
  std::string raw_name;  // the bytes of the central directory, undecoded
  std::string name;      // UTF-8 when the entry says so, else read as code page 437
  std::uint64_t declared_size = 0;     // uncompressed size of the central directory
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;            // 0 stored, 8 deflate, ...
  bool encrypted = false;
  std::uint8_t made_by_system = 0;     // 0 MS-DOS, 3 Unix, ...
  std::uint32_t external_attributes = 0;
  EntryType type = EntryType::regular;  // from the attributes and a trailing "/"
};

// Whether `raw_name` is a plain relative member path: not empty, no leading "/",
// no drive letter, no "\\", no control character, no "." or ".." component and
// no empty component.
bool is_plain_member_name(std::string_view raw_name);

// Whether an entry is a regular file under a plain name.
bool is_plain_file(const Entry& entry);

class Archive {
 public:
  // Opens and reads the central directory. A file that cannot be opened or read
  // throws FileError; one that is not a ZIP archive ArchiveError; more entries
  // than `max_entries` ArchiveLimitError.
  explicit Archive(const std::filesystem::path& path, std::uint64_t max_entries = DEFAULT_MAX_ENTRIES);
  // The same over an archive held in memory, which must outlive the Archive;
  // nothing is copied.
  static Archive from_memory(std::string_view bytes, std::uint64_t max_entries = DEFAULT_MAX_ENTRIES);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  Archive(Archive&&) noexcept;

  const std::vector<Entry>& entries() const { return entries_; }

  // The entries whose decoded name is exactly `name` (letter case counts), in
  // directory order.
  std::vector<const Entry*> find_all(std::string_view name) const;
  // The only entry named `name`; nullptr when there is none or more than one.
  const Entry* find_unique(std::string_view name) const;

  // Streams the member's bytes to `sink` in pieces of at most READ_CHUNK. Throws
  // ArchiveLimitError when the declared size is above `cap` or the inflated bytes
  // pass it, and ArchiveError when they pass the declared size, end short of it
  // or fail the CRC-32. Nothing past a cap reaches the sink.
  void stream(const Entry& entry, std::uint64_t cap, const std::function<void(std::string_view)>& sink) const;
  // The whole member, under the same rules.
  std::string read(const Entry& entry, std::uint64_t cap) const;

 private:
  struct Handle;
  Archive();
  void list_entries(std::uint64_t max_entries);
  std::unique_ptr<Handle> handle_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune::zip
