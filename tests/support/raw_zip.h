#pragma once
// A small ZIP writer for tests that must hand readers archives no honest
// writer makes: sizes that lie, duplicate names, links and devices, absolute
// and ".." names, raw name bytes. Each entry is written exactly as described,
// with a local header, its data and a central-directory record.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::testing {

struct RawZipEntry {
  std::string name;  // the name bytes, written unchanged
  std::string data;  // the uncompressed content
  bool deflate = false;
  // What the headers claim; the true values when unset.
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> crc;
  // "Made by" Unix, a regular file of mode 0644.
  std::uint8_t made_by_system = 3;
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t flags = 0;  // 0x0800: the name is UTF-8
};

inline std::uint32_t raw_zip_crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Deflated bytes: raw (window bits -15, as ZIP stores them), zlib (15) or gzip (31).
inline std::string deflate_bytes(const std::string& data, int window_bits = -15) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

inline RawZipEntry raw_zip_link(const std::string& name, const std::string& target) {
  return RawZipEntry{.name = name, .data = target, .external_attributes = 0120777u << 16};
}

inline RawZipEntry raw_zip_directory(const std::string& name) {
  return RawZipEntry{.name = name, .external_attributes = (040755u << 16) | 0x10};
}

namespace raw_zip_detail {

inline void u16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void u32(std::string& s, std::uint32_t v) {
  u16(s, v & 0xffff);
  u16(s, v >> 16);
}

// The local header of an entry and its central-directory record, for data of
// `stored_size` bytes at `offset`.
struct Headers {
  std::string local, central;
};
inline Headers headers(const RawZipEntry& e, std::uint32_t crc, std::uint32_t stored_size, std::uint32_t size,
                       std::uint32_t offset) {
  const std::uint16_t method = e.deflate ? 8 : 0;
  Headers h;
  std::string& out = h.local;
  u32(out, 0x04034b50);
  u16(out, 20);
  u16(out, e.flags);
  u16(out, method);
  u16(out, 0);       // time
  u16(out, 0x21);    // date: 1980-01-01
  u32(out, crc);
  u32(out, stored_size);
  u32(out, size);
  u16(out, static_cast<std::uint32_t>(e.name.size()));
  u16(out, 0);
  out += e.name;

  std::string& central = h.central;
  u32(central, 0x02014b50);
  u16(central, (static_cast<std::uint32_t>(e.made_by_system) << 8) | 20);
  u16(central, 20);
  u16(central, e.flags);
  u16(central, method);
  u16(central, 0);
  u16(central, 0x21);
  u32(central, crc);
  u32(central, stored_size);
  u32(central, size);
  u16(central, static_cast<std::uint32_t>(e.name.size()));
  u16(central, 0);  // extra
  u16(central, 0);  // comment
  u16(central, 0);  // disk
  u16(central, 0);  // internal attributes
  u32(central, e.external_attributes);
  u32(central, offset);
  central += e.name;
  return h;
}

inline std::string end_record(std::size_t count, std::size_t central_size, std::uint64_t central_offset) {
  std::string out;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(count));
  u16(out, static_cast<std::uint32_t>(count));
  u32(out, static_cast<std::uint32_t>(central_size));
  u32(out, static_cast<std::uint32_t>(central_offset));
  u16(out, 0);
  return out;
}

}  // namespace raw_zip_detail

inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out, central;
  for (const RawZipEntry& e : entries) {
    const std::string stored = e.deflate ? deflate_bytes(e.data) : e.data;
    const auto h = raw_zip_detail::headers(e, e.crc.value_or(raw_zip_crc(e.data)),
                                           static_cast<std::uint32_t>(stored.size()),
                                           e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size())),
                                           static_cast<std::uint32_t>(out.size()));
    out += h.local;
    out += stored;
    central += h.central;
  }
  const std::size_t central_offset = out.size();
  out += central;
  out += raw_zip_detail::end_record(entries.size(), central.size(), central_offset);
  return out;
}

// The bytes a stored ZIP adds around its members: a local header and a
// central-directory record per member, and the end record.
inline std::uint64_t raw_zip_overhead(const std::vector<std::string>& names) {
  std::uint64_t n = 22;
  for (const std::string& name : names) n += 30 + 46 + 2 * name.size();
  return n;
}

// A stored ZIP of the small `entries`, then a member `big_name` of `big_size`
// zero bytes that lie in a hole of the file: archives of hundreds of MiB that
// cost next to nothing on disk.
inline void write_sparse_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries,
                             const std::string& big_name, std::uint32_t big_size) {
  std::string head, central;
  for (const RawZipEntry& e : entries) {
    const auto h = raw_zip_detail::headers(e, raw_zip_crc(e.data), static_cast<std::uint32_t>(e.data.size()),
                                           static_cast<std::uint32_t>(e.data.size()),
                                           static_cast<std::uint32_t>(head.size()));
    head += h.local;
    head += e.data;
    central += h.central;
  }
  const std::string zeros(1 << 20, '\0');
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (std::uint32_t left = big_size; left > 0;) {
    const auto n = static_cast<uInt>(std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zeros.size())));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), n);
    left -= n;
  }
  const RawZipEntry big{.name = big_name};
  const auto h = raw_zip_detail::headers(big, static_cast<std::uint32_t>(crc), big_size, big_size,
                                         static_cast<std::uint32_t>(head.size()));
  head += h.local;
  central += h.central;
  const std::uint64_t central_offset = head.size() + std::uint64_t{big_size};
  const std::string tail = central + raw_zip_detail::end_record(entries.size() + 1, central.size(), central_offset);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  f.seekp(static_cast<std::streamoff>(central_offset));
  f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!f) throw std::runtime_error("write_sparse_zip");
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = raw_zip(entries);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write_raw_zip");
}

}  // namespace kestrune::testing
