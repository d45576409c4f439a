#pragma once
// A ZIP archive built in memory, member by member: each member is compressed
// as it is added, so only the finished archive and the member at hand are held
// at once. Plain files only, names as UTF-8, time-stamped with the local time
// of writing; no ZIP64, so the whole archive stays below 4 GiB.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip_package.h"

namespace kestrune::zip {

class MemoryWriter {
 public:
  enum class Method : std::uint16_t { stored = 0, deflate = 8 };

  // Members get `method`; Deflate at zlib's default level.
  explicit MemoryWriter(Method method);

  // Throws ArchiveLimitError when the archive would pass 4 GiB or 65535 members.
  void add(std::string_view name, std::string_view data);
  // The archive's bytes, central directory included; the writer is spent.
  std::string finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
    std::uint16_t flags = 0;
  };
  void put_record(const Central& c);

  Method method_;
  std::uint16_t dos_time_ = 0, dos_date_ = 0;
  std::string out_;
  std::vector<Central> central_;
};

}  // namespace kestrune::zip
