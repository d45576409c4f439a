#pragma once
// A small ZIP writer for tests that must hand readers archives no honest
// writer makes: sizes that lie, duplicate names, links and devices, absolute
// and ".." names, raw name bytes. Each entry is written exactly as described,
// with a local header, its data and a central-directory record.
#include <zlib.h>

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

inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const RawZipEntry& e : entries) {
    const std::string stored = e.deflate ? deflate_bytes(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(raw_zip_crc(e.data));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t method = e.deflate ? 8 : 0;
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, method);
    u16(out, 0);       // time
    u16(out, 0x21);    // date: 1980-01-01
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(stored.size()));
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += stored;

    u32(central, 0x02014b50);
    u16(central, (static_cast<std::uint32_t>(e.made_by_system) << 8) | 20);
    u16(central, 20);
    u16(central, e.flags);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(stored.size()));
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, e.external_attributes);
    u32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = raw_zip(entries);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write_raw_zip");
}

}  // namespace kestrune::testing
