#pragma once
// ZIP archives written in memory through libzip. MemoryWriter builds one
// member by member: each member is compressed as it is added, and libzip lays
// out the headers and the directory when it is finished. Plain files of mode
// 0644 made on Unix, names as UTF-8, time-stamped with the local time at which
// the writer was made; no ZIP64, so the whole archive stays below 4 GiB.
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip_package.h"

namespace kestrune::zip {

// The bytes of an archive that libzip writes in memory, `fill` adding its
// members (whose sources must hold their data until this returns). A failure
// of libzip throws ArchiveError with libzip's reason; whatever `fill` throws
// passes through, and nothing is left open either way.
std::string write_in_memory(const std::function<void(zip_t*)>& fill);

class MemoryWriter {
 public:
  enum class Method : std::uint16_t { stored = 0, deflate = 8 };

  // Members get `method`; Deflate at zlib's default level.
  explicit MemoryWriter(Method method);
  ~MemoryWriter();
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;

  // Throws ArchiveLimitError when the archive would pass 4 GiB or 65535 members.
  // `name` must be UTF-8: finish refuses another one with ArchiveError.
  void add(std::string_view name, std::string_view data);
  // The archive's bytes, central directory included; the writer is spent. Each
  // member's compressed bytes are let go once libzip has copied them.
  std::string finish();

  struct Member;

 private:
  Method method_;
  std::time_t written_at_;
  std::uint64_t local_bytes_ = 0, directory_bytes_ = 0;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace kestrune::zip
