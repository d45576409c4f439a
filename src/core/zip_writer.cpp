#include "core/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace kestrune::zip {

namespace {

constexpr std::uint64_t MAX_ZIP32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t MADE_BY_UNIX = (3u << 8) | 20u;
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644u << 16;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ArchiveError("deflate: init failed");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw ArchiveError("deflate failed");
  out.resize(written);
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The fields a member's local header and its directory record share, from
// the version needed up to the length of the (empty) extra field.
void MemoryWriter::put_record(const Central& c) {
  put16(out_, VERSION_NEEDED);
  put16(out_, c.flags);
  put16(out_, static_cast<std::uint16_t>(method_));
  put16(out_, dos_time_);
  put16(out_, dos_date_);
  put32(out_, c.crc);
  put32(out_, c.compressed);
  put32(out_, c.size);
  put16(out_, static_cast<std::uint16_t>(c.name.size()));
  put16(out_, 0);
}

MemoryWriter::MemoryWriter(Method method) : method_(method) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900 < 1980 ? 1980 : local.tm_year + 1900;
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

void MemoryWriter::add(std::string_view name, std::string_view data) {
  if (data.size() > MAX_ZIP32 || name.size() > 0xFFFF || central_.size() >= 0xFFFF)
    throw ArchiveLimitError("zip: member too large for this writer");
  Central c;
  c.name = std::string(name);
  c.flags = is_ascii(name) ? 0 : FLAG_UTF8;
  c.crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  c.size = static_cast<std::uint32_t>(data.size());
  std::string deflated;
  std::string_view body = data;
  if (method_ == Method::deflate) {
    deflated = raw_deflate(data);
    body = deflated;
  }
  if (out_.size() + 30 + name.size() + body.size() > MAX_ZIP32)
    throw ArchiveLimitError("zip: archive too large for this writer");
  c.compressed = static_cast<std::uint32_t>(body.size());
  c.offset = static_cast<std::uint32_t>(out_.size());
  put32(out_, 0x04034b50);
  put_record(c);
  out_ += name;
  out_ += body;
  central_.push_back(std::move(c));
}

std::string MemoryWriter::finish() {
  const std::uint64_t directory_at = out_.size();
  for (const Central& c : central_) {
    put32(out_, 0x02014b50);
    put16(out_, MADE_BY_UNIX);
    put_record(c);
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, REGULAR_FILE_0644);
    put32(out_, c.offset);
    out_ += c.name;
  }
  const std::uint64_t directory_size = out_.size() - directory_at;
  if (out_.size() + 22 > MAX_ZIP32) throw ArchiveLimitError("zip: archive too large for this writer");
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put32(out_, static_cast<std::uint32_t>(directory_size));
  put32(out_, static_cast<std::uint32_t>(directory_at));
  put16(out_, 0);
  central_.clear();
  return std::move(out_);
}

}  // namespace kestrune::zip
